#include "vn_pwd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vn_b64.h"
#include "vn_error.h"
#include "vn_settings.h"

namespace {

constexpr uint64_t BLOCK = 16;

struct cipher_free {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};

// Heap bytes that are wiped before they are freed.
struct secret_free {
    uint64_t size;
    void operator()(unsigned char *p) const
    {
        OPENSSL_cleanse(p, size);
        free(p);
    }
};
using secret_ptr = std::unique_ptr<unsigned char, secret_free>;

secret_ptr secret_alloc(uint64_t size)
{
    return secret_ptr(static_cast<unsigned char *>(calloc(size ? size : 1, 1)), secret_free{size ? size : 1});
}

// key = SHA-256(secret); false when the digest fails.
bool obfuscation_key(const vn_settings *settings, unsigned char key[32])
{
    unsigned int n = 0;
    return EVP_Digest(settings->obfuscation_secret, sizeof settings->obfuscation_secret, key, &n, EVP_sha256(),
                      nullptr) == 1 &&
           n == 32;
}

// A CBC context under the obfuscation key, IV = the secret, no padding.
std::unique_ptr<EVP_CIPHER_CTX, cipher_free> obfuscation_cipher(const vn_settings *settings,
                                                                const unsigned char key[32], int encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, cipher_free> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key, settings->obfuscation_secret, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return nullptr;
    return ctx;
}

bool cbc(EVP_CIPHER_CTX *ctx, const unsigned char *in, uint64_t n, unsigned char *out)
{
    int written = 0;
    return n == 0 || (EVP_CipherUpdate(ctx, out, &written, in, int(n)) == 1 && uint64_t(written) == n);
}

}  // namespace

int vn_pwd_obfuscate(const vn_string *password, vn_string *text)
{
    if (!password || (password->length && !password->text) || !text || text->text)
        return syserr("invalid password or text object");
    const vn_settings *settings = nullptr;
    if (vn_settings_get_(&settings))
        return 1;
    // Stored passwords are short; EVP counts in int.
    if (password->length > uint64_t(INT_MAX) - BLOCK)
        return syserr("out of memory");

    uint64_t n = password->length, r = n % BLOCK, m = n - r;
    uint64_t size = m + (r ? BLOCK : 0);
    secret_ptr cipher = secret_alloc(size);
    if (!cipher)
        return syserr("out of memory");
    unsigned char key[32];
    if (!obfuscation_key(settings, key)) {
        OPENSSL_cleanse(key, sizeof key);
        return syserr("failed to hash secret of obfuscation");
    }
    auto ctx = obfuscation_cipher(settings, key, 1);
    OPENSSL_cleanse(key, sizeof key);
    if (!ctx)
        return syserr("failed to set secret key of encryption");
    const auto *plain = reinterpret_cast<const unsigned char *>(password->text);
    bool ok = cbc(ctx.get(), plain, m, cipher.get());
    if (ok && r) {
        // The tail, zero-filled to a block, continues the same chain.
        unsigned char last[BLOCK] = {};
        memcpy(last, plain + m, r);
        ok = cbc(ctx.get(), last, BLOCK, cipher.get() + m);
        OPENSSL_cleanse(last, sizeof last);
    }
    if (!ok)
        return syserr("failed encrypt secret");

    char *encoded = nullptr;
    uint64_t length = 0;
    static const unsigned char nothing = 0;
    if (vn_b64_encode_new_(size ? cipher.get() : &nothing, size, &encoded, &length))
        return syserr("failed to b64 encrypted secret");
    text->text = encoded;
    text->length = length;
    return 0;
}

int vn_pwd_unobfuscate(const vn_string *text, vn_string *password)
{
    if (!text || (text->length && !text->text) || !password || password->text)
        return syserr("invalid text or password object");
    const vn_settings *settings = nullptr;
    if (vn_settings_get_(&settings))
        return 1;

    unsigned char *decoded = nullptr;
    uint64_t c = 0;
    if (text->length) {
        if (vn_b64_decode_new_(text->text, text->length, &decoded, &c))
            return syserr("failed to b64 encrypted secret");
    }
    secret_ptr cipher(decoded, secret_free{c ? c : 1});
    // Characters outside the alphabet are skipped by the decoder: text that
    // yields nothing at all is not an obfuscated password.
    if (text->length && c == 0)
        return syserr("failed to b64 encrypted secret");
    // Only whole blocks can be decrypted; anything else would be read past.
    if (c % BLOCK != 0 || c > uint64_t(INT_MAX))
        return syserr("failed to decrypt secret for obfuscation");

    // One zero byte after the plain text ends it even when no padding did.
    secret_ptr plain = secret_alloc(c + 1);
    if (!plain)
        return syserr("out of memory");
    unsigned char key[32];
    if (!obfuscation_key(settings, key)) {
        OPENSSL_cleanse(key, sizeof key);
        return syserr("failed to hash obfuscate secret");
    }
    auto ctx = obfuscation_cipher(settings, key, 0);
    OPENSSL_cleanse(key, sizeof key);
    if (!ctx || !cbc(ctx.get(), cipher.get(), c, plain.get()))
        return syserr("failed to decrypt secret for obfuscation");

    uint64_t length = strlen(reinterpret_cast<const char *>(plain.get()));
    auto *out = static_cast<char *>(malloc(length + 1));
    if (!out)
        return syserr("out of memory");
    memcpy(out, plain.get(), length + 1);
    password->text = out;
    password->length = length;
    return 0;
}

int vn_json_obj_pwd(vn_json_obj *object, const char *key, const vn_string *password)
{
    if (syserr_nil(3, object, key, password))
        return 1;
    vn_string text = {};
    if (vn_pwd_obfuscate(password, &text))
        return syserr("failed to obfuscate password");
    int failed = vn_json_obj_string(object, key, text.text, text.length);
    vn_string_free(&text);
    if (failed)
        return syserr("failed to write object");
    return 0;
}

int vn_json_obj_get_pwd(vn_json_obj *object, const char *key, vn_string *password)
{
    if (syserr_nil(3, object, key, password))
        return 1;
    const char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_get_string(object, key, &text, &length))
        return syserr("failed to read object");
    vn_string span = {const_cast<char *>(text), length};
    if (vn_pwd_unobfuscate(&span, password))
        return syserr("failed to unobfuscate password");
    return 0;
}
