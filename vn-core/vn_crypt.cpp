#include "vn_crypt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "vn_error.h"

namespace {

struct pkey_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct bn_free {
    void operator()(BIGNUM *p) const { BN_clear_free(p); }
};
struct param_bld_free {
    void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
};
struct params_free {
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
struct cipher_free {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};

using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
using cipher_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_free>;

struct dh_deleter {
    void operator()(vn_dh *dh) const
    {
        vn_dh *p = dh;
        vn_dh_deit(&p);
    }
};
struct aes_deleter {
    void operator()(vn_aes *aes) const
    {
        vn_aes *p = aes;
        vn_aes_deit(&p);
    }
};

// Big-endian bytes of a key's parameter, without leading zeros.
int get_bn_bytes(const EVP_PKEY *key, const char *name, unsigned char *out, uint64_t capacity, uint64_t *length)
{
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        return 1;
    bn_ptr bn(raw);
    int n = BN_num_bytes(bn.get());
    if (n <= 0 || uint64_t(n) > capacity)
        return 1;
    if (BN_bn2bin(bn.get(), out) != n)
        return 1;
    *length = uint64_t(n);
    return 0;
}

// A fresh key pair in the group of params; fills the public value.
int dh_generate(vn_dh *dh, EVP_PKEY *params)
{
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1)
        return 1;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1)
        return 1;
    dh->key = key;
    return get_bn_bytes(key, OSSL_PKEY_PARAM_PUB_KEY, dh->public_key, sizeof dh->public_key, &dh->public_length);
}

// A group from big-endian p and g; its public values must fit 513 bytes.
pkey_ptr dh_group(const unsigned char *p, uint64_t p_length, const unsigned char *g, uint64_t g_length)
{
    bn_ptr bp(BN_bin2bn(p, int(p_length), nullptr));
    bn_ptr bg(BN_bin2bn(g, int(g_length), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, param_bld_free> bld(OSSL_PARAM_BLD_new());
    if (!bp || !bg || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, bp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, bg.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, params_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params.get()) != 1)
        return nullptr;
    return pkey_ptr(key);
}

// A key of the same group holding only the peer's public value.
pkey_ptr dh_peer(const EVP_PKEY *own, const unsigned char *pub, uint64_t length)
{
    BIGNUM *raw_p = nullptr, *raw_g = nullptr;
    if (EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_FFC_P, &raw_p) != 1)
        return nullptr;
    bn_ptr p(raw_p);
    if (EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_FFC_G, &raw_g) != 1)
        return nullptr;
    bn_ptr g(raw_g);
    bn_ptr y(BN_bin2bn(pub, int(length), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, param_bld_free> bld(OSSL_PARAM_BLD_new());
    if (!y || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, params_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return pkey_ptr(key);
}

// Runs whole blocks through one chain; EVP counts in int, so long inputs go
// in slices (the chain carries over between slices as between calls).
int cbc_run(EVP_CIPHER_CTX *ctx, const unsigned char *input, uint64_t length, unsigned char *output)
{
    constexpr uint64_t slice = uint64_t(1) << 30;
    while (length > 0) {
        uint64_t n = length < slice ? length : slice;
        int written = 0;
        if (EVP_CipherUpdate(ctx, output, &written, input, int(n)) != 1 || uint64_t(written) != n)
            return 1;
        input += n;
        output += n;
        length -= n;
    }
    return 0;
}

int cbc_set_iv(EVP_CIPHER_CTX *ctx, const unsigned char *iv)
{
    // Re-initialising with only an IV keeps the key and restarts the chain.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) != 1)
        return 1;
    return EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 ? 0 : 1;
}

cipher_ptr cbc_context(const unsigned char *key, int encrypt)
{
    static const unsigned char zero_iv[VN_AES_BLOCK_LENGTH] = {};
    cipher_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key, zero_iv, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return nullptr;
    return ctx;
}

int aes_check(const char *function, unsigned line, vn_aes *aes, const unsigned char *input, uint64_t length,
              const unsigned char *output, uint64_t capacity)
{
    if (!aes || !aes->encrypt || !aes->decrypt || !input || !output)
        return syserr_msg_log(VN_SOURCE, function, line, "invalid aes object or buffer");
    if (length % VN_AES_BLOCK_LENGTH != 0 || length > capacity)
        return syserr_msg_log(VN_SOURCE, function, line,
                              "invalid length %llu for capacity %llu; must be a multiple of 16",
                              (unsigned long long)length, (unsigned long long)capacity);
    // In place works block by block; a shifted overlap would read bytes the
    // call has already overwritten.
    if (input != output && input < output + length && output < input + length)
        return syserr_msg_log(VN_SOURCE, function, line, "input and output overlap");
    return 0;
}

// New heap text of 2 * length lower-case hex digits.
int hex_text(const unsigned char *data, uint64_t length, vn_string *output)
{
    static const char digits[] = "0123456789abcdef";
    auto *text = static_cast<char *>(malloc(2 * length + 1));
    if (!text)
        return 1;
    for (uint64_t i = 0; i < length; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0f];
    }
    text[2 * length] = '\0';
    output->text = text;
    output->length = 2 * length;
    return 0;
}

}  // namespace

// ---- Random bytes -------------------------------------------------------

int vn_rng_init(vn_rng **rng)
{
    if (!rng || *rng)
        return syserr("invalid rng slot");
    if (RAND_status() != 1)
        return syserr("failed to initialise random generator; openssl error %lu", ERR_get_error());
    auto *obj = new (std::nothrow) vn_rng{1};
    if (!obj)
        return syserr("out of memory");
    *rng = obj;
    return 0;
}

int vn_rng_deit(vn_rng **rng)
{
    if (!rng || !*rng)
        return 1;
    delete *rng;
    *rng = nullptr;
    return 0;
}

int vn_rng_rand_(vn_rng *rng, unsigned char *buffer, uint64_t length)
{
    if (!buffer || length == 0 || length > INT_MAX)
        return syserr("invalid buffer object");
    if (!rng || !rng->seeded)
        return syserr("invalid rng object");
    if (RAND_bytes(buffer, int(length)) != 1)
        return syserr("failed to generate random bytes");
    return 0;
}

// ---- Diffie-Hellman -----------------------------------------------------

int vn_dh_load(const char *path, unsigned char **buffer, uint64_t *length)
{
    if (!path || !buffer || *buffer || !length)
        return syserr("invalid path %p or certificate (%p, %zu)", static_cast<const void *>(path),
                      buffer ? static_cast<void *>(*buffer) : nullptr, length ? size_t(*length) : size_t(0));
    std::unique_ptr<FILE, file_close> file(fopen(path, "rb"));
    if (!file)
        return syserr_win("failed to load certificate on %s", path);
    auto *data = static_cast<unsigned char *>(malloc(VN_DH_DER_LENGTH));
    if (!data)
        return syserr("out of memory");
    if (fread(data, 1, VN_DH_DER_LENGTH, file.get()) != VN_DH_DER_LENGTH) {
        free(data);
        return syserr("failed to load certificate on %s", path);
    }
    *buffer = data;
    *length = VN_DH_DER_LENGTH;
    return 0;
}

int vn_dh_init(vn_dh **dh, const unsigned char *der, uint64_t length, vn_rng *rng)
{
    if (!dh || *dh || !der || length != VN_DH_DER_LENGTH || !rng)
        return syserr("failed to create dh object");
    std::unique_ptr<vn_dh, dh_deleter> obj(new (std::nothrow) vn_dh{});
    if (!obj)
        return syserr("failed to create dh object");
    const unsigned char *cursor = der;
    pkey_ptr params(d2i_KeyParams(EVP_PKEY_DH, nullptr, &cursor, long(length)));
    if (!params)
        return syserr("failed to set the prime and base from certificate");
    if (dh_generate(obj.get(), params.get()))
        return syserr("failed to generate private or public key");
    *dh = obj.release();
    return 0;
}

int vn_dh_init_raw(vn_dh **dh, const vn_string *prime, const vn_string *base, vn_rng *rng)
{
    if (!dh || *dh || !prime || !base || !rng)
        return syserr("failed to create dh object");
    std::unique_ptr<vn_dh, dh_deleter> obj(new (std::nothrow) vn_dh{});
    if (!obj)
        return syserr("failed to create dh object");
    if (!prime->text || prime->length == 0 || prime->length > VN_DH_PUBLIC_MAX || !base->text || base->length == 0 ||
        base->length > VN_DH_PUBLIC_MAX)
        return syserr("failed to set the prime and base");
    pkey_ptr params = dh_group(reinterpret_cast<const unsigned char *>(prime->text), prime->length,
                               reinterpret_cast<const unsigned char *>(base->text), base->length);
    if (!params)
        return syserr("failed to set the prime and base");
    if (dh_generate(obj.get(), params.get()))
        return syserr("failed to generate private or public key");
    *dh = obj.release();
    return 0;
}

int vn_dh_public_key_(vn_dh *dh, unsigned char **data, uint64_t *length)
{
    if (!dh || !dh->key || dh->public_length == 0 || !data || !length)
        return syserr("invalid dh object or output");
    *data = dh->public_key;
    *length = dh->public_length;
    return 0;
}

int vn_dh_agree_(vn_dh *dh, const unsigned char *peer_public, uint64_t peer_length)
{
    if (!dh || !dh->key || !peer_public || peer_length == 0 || peer_length > VN_DH_PUBLIC_MAX)
        return syserr("failed to generate secret key");
    dh->secret_length = 0;
    dh->aes_length = 0;
    pkey_ptr peer = dh_peer(dh->key, peer_public, peer_length);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, dh->key, nullptr));
    size_t size = 0;
    // Unpadded: the secret is the big-endian value without leading zeros,
    // as every peer hashes it.
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 0) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 || EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1)
        return syserr("failed to generate secret key");
    auto scratch = std::make_unique<unsigned char[]>(size ? size : 1);
    if (size == 0 || EVP_PKEY_derive(ctx.get(), scratch.get(), &size) != 1 || size == 0 || size > VN_DH_SECRET_MAX) {
        OPENSSL_cleanse(scratch.get(), size);
        return syserr("failed to generate secret key");
    }
    memcpy(dh->secret, scratch.get(), size);
    OPENSSL_cleanse(scratch.get(), size);
    dh->secret_length = size;
    unsigned int digest = 0;
    if (EVP_Digest(dh->secret, size, dh->aes_key, &digest, EVP_sha256(), nullptr) != 1 || digest != VN_AES_KEY_LENGTH)
        return syserr("failed to generate aes key");
    dh->aes_length = VN_AES_KEY_LENGTH;
    return 0;
}

int vn_dh_aes_key_(vn_dh *dh, unsigned char **key, uint64_t *length)
{
    if (!dh || dh->aes_length != VN_AES_KEY_LENGTH || !key || !length)
        return syserr("invalid dh object or aes key not agreed");
    *key = dh->aes_key;
    *length = dh->aes_length;
    return 0;
}

int vn_dh_deit(vn_dh **dh)
{
    if (!dh || !*dh)
        return 1;
    EVP_PKEY_free((*dh)->key);
    OPENSSL_cleanse(*dh, sizeof **dh);
    delete *dh;
    *dh = nullptr;
    return 0;
}

// ---- AES-256-CBC --------------------------------------------------------

int vn_aes_init_(vn_aes **aes, const unsigned char *key, uint64_t length)
{
    if (!key || length != VN_AES_KEY_LENGTH)
        return syserr("invalid key buffer");
    if (!aes || *aes)
        return syserr("failed to create aes object");
    std::unique_ptr<vn_aes, aes_deleter> obj(new (std::nothrow) vn_aes{});
    if (!obj)
        return syserr("failed to create aes object");
    obj->encrypt = cbc_context(key, 1).release();
    obj->decrypt = cbc_context(key, 0).release();
    if (!obj->encrypt || !obj->decrypt)
        return syserr("failed to create aes object");
    *aes = obj.release();
    return 0;
}

int vn_aes_set_encrypt_iv_(vn_aes *aes, const unsigned char *iv)
{
    if (!aes || !aes->encrypt || !iv)
        return syserr("invalid aes object or iv");
    if (cbc_set_iv(aes->encrypt, iv))
        return syserr("failed to set encryption iv");
    return 0;
}

int vn_aes_set_decrypt_iv_(vn_aes *aes, const unsigned char *iv)
{
    if (!aes || !aes->decrypt || !iv)
        return syserr("invalid aes object or iv");
    if (cbc_set_iv(aes->decrypt, iv))
        return syserr("failed to set decryption iv");
    return 0;
}

int vn_aes_encrypt(vn_aes *aes, const unsigned char *input, uint64_t length, unsigned char *output, uint64_t capacity)
{
    if (aes_check(__func__, __LINE__, aes, input, length, output, capacity))
        return 1;
    if (cbc_run(aes->encrypt, input, length, output))
        return syserr("failed to encrypt %llu bytes", (unsigned long long)length);
    return 0;
}

int vn_aes_decrypt(vn_aes *aes, const unsigned char *input, uint64_t length, unsigned char *output, uint64_t capacity)
{
    if (aes_check(__func__, __LINE__, aes, input, length, output, capacity))
        return 1;
    if (cbc_run(aes->decrypt, input, length, output))
        return syserr("failed to decrypt %llu bytes", (unsigned long long)length);
    return 0;
}

int vn_aes_deit(vn_aes **aes)
{
    if (!aes || !*aes)
        return 1;
    EVP_CIPHER_CTX_free((*aes)->encrypt);
    EVP_CIPHER_CTX_free((*aes)->decrypt);
    delete *aes;
    *aes = nullptr;
    return 0;
}

// ---- Hashes -------------------------------------------------------------

int vn_sha256_hmac(const vn_string *key, const vn_string *input, vn_string *output)
{
    if (!key || !key->text || key->length == 0)
        return syserr("invalid or empty key buffer");
    if (!input || !input->text || input->length == 0)
        return syserr("invalid or empty input buffer");
    if (!output || !output->text || output->length < VN_HMAC_LENGTH)
        return syserr("invalid or empty output buffer");
    return vn_sha256_hmac_ex(reinterpret_cast<const unsigned char *>(key->text), key->length,
                             reinterpret_cast<const unsigned char *>(input->text), input->length,
                             reinterpret_cast<unsigned char *>(output->text), output->length);
}

int vn_sha256_hmac_ex(const unsigned char *key, uint64_t key_length, const unsigned char *input, uint64_t input_length,
                      unsigned char *output, uint64_t output_capacity)
{
    if (!key || key_length == 0 || key_length > INT_MAX)
        return syserr("invalid or empty key buffer");
    if (!input || input_length == 0)
        return syserr("invalid or empty input buffer");
    if (!output || output_capacity < VN_HMAC_LENGTH)
        return syserr("invalid or empty output buffer");
    unsigned int written = 0;
    if (!HMAC(EVP_sha256(), key, int(key_length), input, input_length, output, &written) || written != VN_HMAC_LENGTH)
        return syserr("failed to compute hmac");
    return 0;
}

int vn_sha512(const vn_string *input, vn_string *output)
{
    if (!input || !input->text || input->length == 0)
        return syserr("invalid input object");
    if (!output || output->text)
        return syserr("invalid output object");
    auto *digest = static_cast<unsigned char *>(malloc(VN_SHA512_LENGTH + 1));
    if (!digest)
        return syserr("failed to create hash buffer");
    unsigned int written = 0;
    if (EVP_Digest(input->text, input->length, digest, &written, EVP_sha512(), nullptr) != 1 ||
        written != VN_SHA512_LENGTH) {
        free(digest);
        return syserr("failed to hash input buffer");
    }
    digest[VN_SHA512_LENGTH] = 0;
    output->text = reinterpret_cast<char *>(digest);
    output->length = VN_SHA512_LENGTH;
    return 0;
}

int vn_hexify(const vn_string *input, vn_string *output)
{
    if (!input || !input->text || input->length == 0 || input->length > (UINT64_MAX - 1) / 2)
        return syserr("invalid input object");
    if (!output || output->text)
        return syserr("invalid output object");
    if (hex_text(reinterpret_cast<const unsigned char *>(input->text), input->length, output))
        return syserr("failed to create hash buffer");
    return 0;
}

int vn_sha512_hexify(const vn_string *input, vn_string *output)
{
    if (!input || !input->text || input->length == 0)
        return syserr("invalid input object");
    if (!output || output->text)
        return syserr("invalid output object");
    unsigned char digest[VN_SHA512_LENGTH];
    unsigned int written = 0;
    if (EVP_Digest(input->text, input->length, digest, &written, EVP_sha512(), nullptr) != 1 ||
        written != VN_SHA512_LENGTH)
        return syserr("failed to compute sha512 hash");
    if (hex_text(digest, VN_SHA512_LENGTH, output))
        return syserr("failed to create hash buffer");
    return 0;
}
