#include "vn_subject_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "vn_cfg.h"
#include "vn_error.h"
#include "vn_subject_settings.h"

namespace {

template <typename T, void (*F)(T *)> struct deleter {
    void operator()(T *p) const { F(p); }
};
using bn_ptr = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using x509_ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;

void bio_free(BIO *b)
{
    BIO_free(b);
}
using bio_ptr = std::unique_ptr<BIO, deleter<BIO, bio_free>>;

std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 && data ? std::string(data, size_t(n)) : std::string();
}

}  // namespace

int vn_subject_cfg_settings(vn_cfg *cfg, const char *path)
{
    if (!cfg || !path)
        return syserr("invalid config or settings path");
    unsigned char key[24], block[32];
    int minimum = 1;
    if (vn_subject_settings_load(path, key, sizeof key, block, sizeof block, &minimum))
        return 1;
    int rc = vn_cfg_set_channel_key(cfg, key, sizeof key) || vn_cfg_set_verification(cfg, block, sizeof block) ||
             vn_cfg_set_protocols(cfg, minimum, cfg->maximum_protocol < minimum ? minimum : cfg->maximum_protocol);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(block, sizeof block);
    if (rc)
        return rc;
    vn_settings *settings = nullptr;
    if (vn_settings_load(&settings, path))
        return 1;
    cfg->negotiation_timeout_ms = uint64_t(settings->negotiation_timeout) * 1000;
    cfg->max_connections = settings->subject_max_connections;
    vn_settings_deit(&settings);
    return 0;
}

int vn_subject_cfg_modp2048(vn_cfg *cfg)
{
    if (!cfg)
        return syserr("invalid config");
    bn_ptr prime(BN_get_rfc3526_prime_2048(nullptr));
    if (!prime)
        return syserr("failed to get the 2048-bit MODP prime");
    std::vector<unsigned char> p(size_t(BN_num_bytes(prime.get())));
    BN_bn2bin(prime.get(), p.data());
    const unsigned char base[1] = {2};
    return vn_cfg_set_diffie_raw(cfg, p.data(), p.size(), base, sizeof base);
}

int vn_subject_cfg_ephemeral_tls(vn_cfg *cfg)
{
    if (!cfg)
        return syserr("invalid config");
    pkey_ptr key(EVP_EC_gen("P-256"));
    x509_ptr cert(X509_new());
    if (!key || !cert)
        return syserr("failed to create a certificate key");
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365) ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("vn_subject"), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return syserr("failed to create a certificate");
    bio_ptr cert_bio(BIO_new(BIO_s_mem()));
    bio_ptr key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return syserr("failed to encode the certificate");
    std::string cert_pem = bio_text(cert_bio.get());
    std::string key_pem = bio_text(key_bio.get());
    int rc = vn_cfg_set_tls(cfg, cert_pem.c_str(), key_pem.c_str());
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    return rc;
}
