#include "vn_verifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstring>
#include <string>

#include "vn_crypt.h"
#include "vn_error.h"
#include "vn_settings.h"
#include "vn_wire.h"

static_assert(VN_VERIFIER_INSTALLATION_LENGTH == VN_CHANNEL_KEY_LENGTH);

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

void vn_hex_encode(const unsigned char *bytes, uint64_t length, char *text)
{
    static const char digits[] = "0123456789abcdef";
    for (uint64_t i = 0; i < length; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * length] = '\0';
}

int vn_hex_decode(const char *text, uint64_t text_length, unsigned char *bytes, uint64_t length)
{
    if (!text || !bytes || text_length != 2 * length)
        return 1;
    for (uint64_t i = 0; i < length; i++) {
        int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return 1;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return 0;
}

int vn_verifier_master(const char *digest, uint64_t digest_length, const unsigned char *installation,
                       unsigned char *master)
{
    if (!digest || digest_length != VN_DIGEST_LENGTH || !installation || !master)
        return syserr("invalid credential digest or installation key");
    char lower[VN_DIGEST_LENGTH];
    for (uint64_t i = 0; i < VN_DIGEST_LENGTH; i++) {
        if (!isxdigit(static_cast<unsigned char>(digest[i]))) {
            OPENSSL_cleanse(lower, sizeof lower);
            return syserr("credential digest is not hexadecimal");
        }
        lower[i] = char(tolower(static_cast<unsigned char>(digest[i])));
    }
    // The label, its zero byte, the channel key.
    const size_t label = strlen(VN_VERIFIER_MASTER_LABEL);
    unsigned char salt[64];
    static_assert(sizeof salt >= 22 + 1 + VN_VERIFIER_INSTALLATION_LENGTH);
    memcpy(salt, VN_VERIFIER_MASTER_LABEL, label);
    salt[label] = 0;
    memcpy(salt + label + 1, installation, VN_VERIFIER_INSTALLATION_LENGTH);
    int ok = PKCS5_PBKDF2_HMAC(lower, int(sizeof lower), salt, int(label + 1 + VN_VERIFIER_INSTALLATION_LENGTH),
                               int(VN_VERIFIER_ITERATIONS), EVP_sha512(), int(VN_VERIFIER_MASTER_LENGTH), master);
    OPENSSL_cleanse(lower, sizeof lower);
    OPENSSL_cleanse(salt, sizeof salt);
    if (ok != 1)
        return syserr("failed to derive the verifier master");
    return 0;
}

int vn_verifier_from_master(const unsigned char *master, const char *uuid, uint64_t uuid_length,
                            unsigned char *verifier)
{
    if (!master || !verifier || (uuid_length && !uuid) || (uuid_length != 0 && uuid_length != VN_UUID_LENGTH))
        return syserr("invalid verifier master or uuid");
    const size_t prefix = strlen(VN_VERIFIER_SALT_PREFIX);
    unsigned char input[64];
    static_assert(sizeof input >= 16 + VN_UUID_LENGTH);
    memcpy(input, VN_VERIFIER_SALT_PREFIX, prefix);
    if (uuid_length)
        memcpy(input + prefix, uuid, uuid_length);
    unsigned int written = 0;
    if (!HMAC(EVP_sha256(), master, int(VN_VERIFIER_MASTER_LENGTH), input, prefix + uuid_length, verifier, &written) ||
        written != VN_VERIFIER_LENGTH)
        return syserr("failed to derive the verifier");
    return 0;
}

int vn_verifier_from_digest(const char *digest, uint64_t digest_length, const unsigned char *installation,
                            const char *uuid, uint64_t uuid_length, unsigned char *verifier)
{
    unsigned char master[VN_VERIFIER_MASTER_LENGTH];
    int rc = vn_verifier_master(digest, digest_length, installation, master) ||
             vn_verifier_from_master(master, uuid, uuid_length, verifier);
    OPENSSL_cleanse(master, sizeof master);
    return rc;
}

int vn_credential_digest(const char *username, uint64_t username_length, const char *password, uint64_t password_length,
                         vn_string *digest)
{
    if (!username || !password || !digest)
        return syserr("invalid credentials");
    std::string secret;
    secret.reserve(username_length + 1 + password_length);
    secret.append(username, username_length).append(1, ':').append(password, password_length);
    vn_string input{secret.data(), secret.size()};
    int rc = vn_sha512_hexify(&input, digest);
    OPENSSL_cleanse(secret.data(), secret.size());
    return rc;
}

int vn_verifier_master_from_credentials(const char *username, uint64_t username_length, const char *password,
                                        uint64_t password_length, const unsigned char *installation,
                                        unsigned char *master)
{
    vn_string digest{};
    if (vn_credential_digest(username, username_length, password, password_length, &digest))
        return 1;
    int rc = vn_verifier_master(digest.text, digest.length, installation, master);
    OPENSSL_cleanse(digest.text, digest.length);
    vn_string_free(&digest);
    return rc;
}

int vn_login_proof(const unsigned char *verifier, const unsigned char *binding, unsigned char *proof)
{
    if (!verifier || !binding || !proof)
        return syserr("invalid verifier, binding or proof");
    const size_t label = strlen(VN_LOGIN_PROOF_LABEL);
    unsigned char input[64];
    static_assert(sizeof input >= 23 + 32);
    memcpy(input, VN_LOGIN_PROOF_LABEL, label);
    memcpy(input + label, binding, 32);
    unsigned int written = 0;
    if (!HMAC(EVP_sha256(), verifier, int(VN_VERIFIER_LENGTH), input, label + 32, proof, &written) ||
        written != VN_LOGIN_PROOF_LENGTH)
        return syserr("failed to compute the login proof");
    return 0;
}
