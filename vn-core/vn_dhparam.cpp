#include "vn_dhparam.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "vn_error.h"
#include "vn_misc.h"

namespace {

struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct bn_free {
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

struct progress_bridge {
    vn_dhparam_cb progress;
    void *argument;
};

int on_progress(EVP_PKEY_CTX *ctx)
{
    auto *bridge = static_cast<progress_bridge *>(EVP_PKEY_CTX_get_app_data(ctx));
    if (bridge && bridge->progress)
        bridge->progress(EVP_PKEY_CTX_get_keygen_info(ctx, 0), EVP_PKEY_CTX_get_keygen_info(ctx, 1), bridge->argument);
    return 1;
}

// The check's verdicts on a group, as opposed to a check that could not run.
bool is_check_verdict(unsigned long error)
{
    if (ERR_GET_LIB(error) != ERR_LIB_DH)
        return false;
    switch (ERR_GET_REASON(error)) {
    case DH_R_CHECK_P_NOT_PRIME:
    case DH_R_CHECK_P_NOT_SAFE_PRIME:
    case DH_R_UNABLE_TO_CHECK_GENERATOR:
    case DH_R_NOT_SUITABLE_GENERATOR: return true;
    default: return false;
    }
}

int get_bytes(const vn_dhparam *params, const char *name, vn_string *output, const char *function, unsigned line,
              char which)
{
    BIGNUM *raw = nullptr;
    if (!params || !params->dh || EVP_PKEY_get_bn_param(params->dh, name, &raw) != 1 || !raw)
        return syserr_msg_log(VN_SOURCE, function, line, "%c is empty", which);
    std::unique_ptr<BIGNUM, bn_free> bn(raw);
    if (!output || output->text)
        return syserr_msg_log(VN_SOURCE, function, line, "failed to get %c", which);
    int n = BN_num_bytes(bn.get());
    if (n <= 0)
        return syserr_msg_log(VN_SOURCE, function, line, "%c is empty", which);
    auto *text = static_cast<char *>(malloc(size_t(n) + 1));
    if (!text)
        return syserr_msg_log(VN_SOURCE, function, line, "out of memory");
    if (BN_bn2bin(bn.get(), reinterpret_cast<unsigned char *>(text)) != n) {
        free(text);
        return syserr_msg_log(VN_SOURCE, function, line, "failed to get %c", which);
    }
    text[n] = '\0';
    output->text = text;
    output->length = uint64_t(n);
    return 0;
}

}  // namespace

int vn_dhparam_init(vn_dhparam **params, int key_size, int generator, vn_dhparam_cb progress, void *argument)
{
    if (!params || *params)
        return syserr("failed to create dhparam object");
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    if (!ctx)
        return syserr("failed to create dhparam object");

    progress_bridge bridge{progress, argument};
    EVP_PKEY *raw = nullptr;
    // A safe prime p = 2q + 1 with the given generator (PKCS #3 style), not
    // a FIPS 186 group: only p and g travel in the DER form.
    char type[] = "generator";
    size_t bits = size_t(key_size);
    int g = generator;
    OSSL_PARAM settings[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
        OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &bits),
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_GENERATOR, &g),
        OSSL_PARAM_construct_end(),
    };
    if (key_size <= 0 || EVP_PKEY_paramgen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), settings) != 1)
        return syserr("failed to generate dhparam with '%d' key size and '%d' generator", key_size, generator);
    EVP_PKEY_CTX_set_app_data(ctx.get(), &bridge);
    EVP_PKEY_CTX_set_cb(ctx.get(), on_progress);
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1 || !raw)
        return syserr("failed to generate dhparam with '%d' key size and '%d' generator", key_size, generator);
    auto *obj = new (std::nothrow) vn_dhparam{raw};
    if (!obj) {
        EVP_PKEY_free(raw);
        return syserr("failed to create dhparam object");
    }

    // Full check: p prime and safe, g suitable.
    pkey_ctx_ptr check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
    ERR_clear_error();
    int verdict = check ? EVP_PKEY_param_check(check.get()) : -1;
    if (verdict != 1) {
        bool invalid = verdict == 0 && is_check_verdict(ERR_peek_last_error());
        ERR_clear_error();
        vn_dhparam_deit(&obj);
        if (invalid)
            return syserr("invalid dhparam generated from '%d' key size and '%d' generator", key_size, generator);
        return syserr("failed to verify dhparam with '%d' key size and '%d' generator", key_size, generator);
    }
    *params = obj;
    return 0;
}

int vn_dhparam_deit(vn_dhparam **params)
{
    if (!params || !*params)
        return 1;
    EVP_PKEY_free((*params)->dh);
    delete *params;
    *params = nullptr;
    return 0;
}

int vn_dhparam_get_p(const vn_dhparam *params, vn_string *output)
{
    return get_bytes(params, OSSL_PKEY_PARAM_FFC_P, output, __func__, __LINE__, 'p');
}

int vn_dhparam_get_g(const vn_dhparam *params, vn_string *output)
{
    return get_bytes(params, OSSL_PKEY_PARAM_FFC_G, output, __func__, __LINE__, 'g');
}

int vn_dhparam_write_der(const vn_dhparam *params, const char *path)
{
    if (!params || !params->dh || !path)
        return syserr("failed to write to %d %s", 0, path ? path : "(null)");
    unsigned char *der = nullptr;
    int n = i2d_KeyParams(params->dh, &der);
    if (n <= 0)
        return syserr("failed to write to %d %s", 0, path);
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> hold(der, [](unsigned char *p) { OPENSSL_free(p); });
    if (vn_write_file_atomic(path, der, uint64_t(n), 0600))
        return syserr_win("failed to write to %d %s", 0, path);
    return 0;
}
