#include "vn_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "vn_error.h"
#include "vn_scope.h"
#include "vn_settings.h"

struct vn_identity {
    EVP_PKEY *key;
};

namespace {

constexpr uint64_t KEY_FILE_MAX = 4096;  // a PKCS #8 Ed25519 PEM is 119 bytes
constexpr const char *FINGERPRINT_PREFIX = "SHA256:";

struct pkey_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct bio_free {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

int wrap(EVP_PKEY *key, vn_identity **identity)
{
    auto *id = new (std::nothrow) vn_identity{key};
    if (!id) {
        EVP_PKEY_free(key);
        return syserr("out of memory");
    }
    *identity = id;
    return 0;
}

// Missing parent directories of path, 0700.
int make_parents(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return 0;
    std::string dir = path.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : syserr("not a directory -- %s", dir.c_str());
    if (make_parents(dir))
        return 1;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return syserr_win("failed to create directory -- %s", dir.c_str());
    return 0;
}

// The whole file; *missing when it does not exist.
int read_key_file(const char *path, std::string *text, bool *missing)
{
    *missing = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return 0;
        }
        return syserr_win("failed to open identity key %s", path);
    }
    vn_fd_guard guard(fd);
    char chunk[1024];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return syserr_win("failed to read identity key %s", path);
        if (n == 0)
            break;
        if (text->size() + size_t(n) > KEY_FILE_MAX)
            return syserr("identity key %s is not a key file: over %llu bytes", path,
                          static_cast<unsigned long long>(KEY_FILE_MAX));
        text->append(chunk, size_t(n));
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return 0;
}

int parse_key(const char *path, const std::string &text, vn_identity **identity)
{
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(text.data(), int(text.size())));
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key)
        return syserr("identity key %s cannot be parsed: not a PEM private key; repair or remove it", path);
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return syserr("identity key %s is not an Ed25519 key; repair or remove it", path);
    }
    return wrap(key, identity);
}

// A fresh key as PKCS #8 PEM text.
int new_key_text(std::string *text)
{
    pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::unique_ptr<BIO, bio_free> bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return syserr("failed to create an ed25519 key");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    if (n <= 0 || !data)
        return syserr("failed to encode an ed25519 key");
    text->assign(data, size_t(n));
    OPENSSL_cleanse(data, size_t(n));
    return 0;
}

// The bytes a signature covers: label, its NUL, the message.
std::vector<unsigned char> signed_bytes(const char *label, const unsigned char *message, uint64_t length)
{
    std::vector<unsigned char> out(label, label + strlen(label) + 1);
    out.insert(out.end(), message, message + length);
    return out;
}

}  // namespace

int vn_identity_load(vn_identity **identity, const char *path)
{
    if (!identity || *identity || !path || !*path)
        return syserr("invalid identity slot or path");
    std::string text;
    bool missing = false;
    if (read_key_file(path, &text, &missing))
        return 1;
    if (missing) {
        // Whoever links first wins; everyone then reads the winner's file.
        std::string fresh;
        int won = 0;
        int rc =
            make_parents(path) || new_key_text(&fresh) || vn_settings_publish(path, fresh.data(), fresh.size(), &won);
        OPENSSL_cleanse(fresh.data(), fresh.size());
        if (rc)
            return syserr("failed to create identity key %s", path);
        if (read_key_file(path, &text, &missing) || missing)
            return syserr("failed to read identity key %s after creating it", path);
    }
    int rc = parse_key(path, text, identity);
    OPENSSL_cleanse(text.data(), text.size());
    return rc;
}

int vn_identity_generate(vn_identity **identity)
{
    if (!identity || *identity)
        return syserr("invalid identity slot");
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key)
        return syserr("failed to create an ed25519 key");
    return wrap(key, identity);
}

int vn_identity_copy(vn_identity **copy, const vn_identity *identity)
{
    if (!copy || *copy || !identity || EVP_PKEY_up_ref(identity->key) != 1)
        return syserr("invalid identity to copy");
    return wrap(identity->key, copy);
}

int vn_identity_deit(vn_identity **identity)
{
    if (!identity || !*identity)
        return 1;
    EVP_PKEY_free((*identity)->key);
    delete *identity;
    *identity = nullptr;
    return 0;
}

int vn_identity_public_(const vn_identity *identity, unsigned char *public_key)
{
    size_t n = VN_IDENTITY_PUBLIC_LENGTH;
    if (!identity || !public_key || EVP_PKEY_get_raw_public_key(identity->key, public_key, &n) != 1 ||
        n != VN_IDENTITY_PUBLIC_LENGTH)
        return syserr("failed to read the identity's public key");
    return 0;
}

int vn_identity_sign(const vn_identity *identity, const char *label, const unsigned char *message, uint64_t length,
                     unsigned char *signature)
{
    if (!identity || !label || (!message && length > 0) || !signature)
        return syserr("invalid identity signature arguments");
    try {
        std::vector<unsigned char> input = signed_bytes(label, message, length);
        std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
        size_t n = VN_IDENTITY_SIGNATURE_LENGTH;
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, identity->key) != 1 ||
            EVP_DigestSign(ctx.get(), signature, &n, input.data(), input.size()) != 1 ||
            n != VN_IDENTITY_SIGNATURE_LENGTH)
            return syserr("failed to sign with the identity key");
        return 0;
    } catch (...) {
        return syserr("out of memory");
    }
}

int vn_identity_verify(const unsigned char *public_key, const char *label, const unsigned char *message,
                       uint64_t length, const unsigned char *signature)
{
    if (!public_key || !label || (!message && length > 0) || !signature)
        return 1;
    try {
        std::vector<unsigned char> input = signed_bytes(label, message, length);
        pkey_ptr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, VN_IDENTITY_PUBLIC_LENGTH));
        std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
        bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature, VN_IDENTITY_SIGNATURE_LENGTH, input.data(), input.size()) == 1;
        return ok ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int vn_identity_fingerprint(const unsigned char *public_key, char *text)
{
    if (!public_key || !text)
        return syserr("invalid fingerprint arguments");
    unsigned char digest[32];
    unsigned int n = 0;
    if (EVP_Digest(public_key, VN_IDENTITY_PUBLIC_LENGTH, digest, &n, EVP_sha256(), nullptr) != 1 || n != 32)
        return syserr("failed to hash a public key");
    size_t prefix = strlen(FINGERPRINT_PREFIX);
    memcpy(text, FINGERPRINT_PREFIX, prefix);
    // 32 bytes encode to 44 characters, the last one "=" padding, dropped.
    unsigned char encoded[45];
    if (EVP_EncodeBlock(encoded, digest, sizeof digest) != 44)
        return syserr("failed to encode a fingerprint");
    memcpy(text + prefix, encoded, VN_FINGERPRINT_LENGTH - prefix);
    text[VN_FINGERPRINT_LENGTH] = '\0';
    return 0;
}
