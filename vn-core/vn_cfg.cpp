#include "vn_cfg.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vn_crypt.h"
#include "vn_error.h"
#include "vn_identity.h"

int vn_cfg_init(vn_cfg **cfg)
{
    if (!cfg || *cfg)
        return syserr("invalid config slot");
    *cfg = static_cast<vn_cfg *>(calloc(1, sizeof(vn_cfg)));
    if (!*cfg)
        return syserr("out of memory");
    (*cfg)->minimum_protocol = VN_PROTOCOL_1;
    (*cfg)->maximum_protocol = VN_PROTOCOL_2;
    return 0;
}

int vn_cfg_set_protocols(vn_cfg *cfg, int minimum, int maximum)
{
    if (!cfg || minimum < VN_PROTOCOL_1 || maximum > VN_PROTOCOL_2 || minimum > maximum)
        return syserr("invalid protocol versions %d to %d", minimum, maximum);
    cfg->minimum_protocol = minimum;
    cfg->maximum_protocol = maximum;
    return 0;
}

int vn_cfg_set_identity(vn_cfg *cfg, const vn_identity *identity, vn_cfg_identity_check check, void *user)
{
    if (!cfg || !identity)
        return syserr("invalid config or identity");
    vn_identity *copy = nullptr;
    if (vn_identity_copy(&copy, identity))
        return 1;
    if (cfg->identity)
        vn_identity_deit(&cfg->identity);
    cfg->identity = copy;
    cfg->identity_check = check;
    cfg->identity_user = user;
    return 0;
}

int vn_cfg_load_identity(vn_cfg *cfg, const char *path, vn_cfg_identity_check check, void *user)
{
    vn_identity *identity = nullptr;
    if (vn_identity_load(&identity, path))
        return 1;
    int rc = vn_cfg_set_identity(cfg, identity, check, user);
    vn_identity_deit(&identity);
    return rc;
}

int vn_cfg_deit(vn_cfg **cfg)
{
    if (!cfg || !*cfg)
        return 1;
    vn_cfg *c = *cfg;
    free(c->der);
    vn_string_free(&c->prime);
    vn_string_free(&c->base);
    if (c->private_key)
        OPENSSL_cleanse(c->private_key, strlen(c->private_key));
    free(c->private_key);
    free(c->certificate);
    free(c->client_tls_ca);
    free(c->client_source);
    if (c->identity)
        vn_identity_deit(&c->identity);
    OPENSSL_cleanse(c, sizeof *c);
    free(c);
    *cfg = nullptr;
    return 0;
}

int vn_cfg_set_caller(vn_cfg *cfg, vn_core_handler caller, uint64_t stack_size)
{
    if (!cfg || !caller)
        return syserr("invalid config or caller object");
    if (stack_size == 0)
        return syserr("stack size must be non-zero");
    cfg->caller = caller;
    cfg->stack_size = stack_size;
    return 0;
}

int vn_cfg_set_init(vn_cfg *cfg, mg_init_handler handler, void *data)
{
    if (!cfg || !handler)
        return syserr("invalid paramaters");
    cfg->init_handler = handler;
    cfg->init_data = data;
    return 0;
}

int vn_cfg_set_cycler(vn_cfg *cfg, vn_cfg_cycler_handler handler, uint64_t ms)
{
    if (!cfg || !handler)
        return syserr("invalid config or cycler object");
    if (ms < VN_CYCLER_MIN_MS)
        return syserr("cycler time must be atleast 1000 milliseconds");
    cfg->cycler = handler;
    cfg->cycler_ms = ms;
    return 0;
}

int vn_cfg_set_closed(vn_cfg *cfg, vn_cfg_closed_handler handler)
{
    if (!cfg || !handler)
        return syserr("invalid config or closed object");
    cfg->closed = handler;
    return 0;
}

int vn_cfg_set_diffie(vn_cfg *cfg, const char *path)
{
    if (!cfg || !path)
        return syserr("invalid config or path object");
    unsigned char *der = nullptr;
    uint64_t length = 0;
    if (vn_dh_load(path, &der, &length))
        return syserr("failed to load certificate %s", path);
    free(cfg->der);
    cfg->der = der;
    cfg->der_length = length;
    return 0;
}

int vn_cfg_set_diffie_raw(vn_cfg *cfg, const unsigned char *prime, uint64_t prime_length, const unsigned char *base,
                          uint64_t base_length)
{
    if (!cfg || !prime || !base)
        return syserr("invalid config, prime, and base object");
    if (prime_length == 0)
        return syserr("prime buffer is empty");
    if (base_length == 0)
        return syserr("base buffer is empty");
    vn_string p{}, g{};
    if (vn_string_copy(&p, reinterpret_cast<const char *>(prime), prime_length))
        return syserr("failed to copy prime buffer");
    if (vn_string_copy(&g, reinterpret_cast<const char *>(base), base_length)) {
        vn_string_free(&p);
        return syserr("failed to copy base buffer");
    }
    vn_string_free(&cfg->prime);
    vn_string_free(&cfg->base);
    cfg->prime = p;
    cfg->base = g;
    return 0;
}

int vn_cfg_set_channel_key(vn_cfg *cfg, const unsigned char *key, uint64_t length)
{
    if (!cfg || !key || length != VN_CHANNEL_KEY_LENGTH)
        return syserr("invalid config or channel key of %llu bytes", static_cast<unsigned long long>(length));
    memcpy(cfg->channel_key, key, VN_CHANNEL_KEY_LENGTH);
    cfg->has_channel_key = 1;
    return 0;
}

int vn_cfg_set_verification(vn_cfg *cfg, const unsigned char *block, uint64_t length)
{
    if (!cfg || !block || length != VN_VERIFICATION_BLOCK_LENGTH)
        return syserr("invalid config or verification block of %llu bytes", static_cast<unsigned long long>(length));
    memcpy(cfg->verification, block, VN_VERIFICATION_BLOCK_LENGTH);
    cfg->has_verification = 1;
    return 0;
}

int vn_cfg_set_tls(vn_cfg *cfg, const char *certificate, const char *private_key)
{
    if (!cfg || !certificate || !private_key || !*certificate || !*private_key)
        return syserr("invalid config, certificate or private key");
    char *c = nullptr, *k = nullptr;
    if (str_copy(&c, certificate, strlen(certificate)) || str_copy(&k, private_key, strlen(private_key))) {
        free(c);
        return syserr("out of memory");
    }
    free(cfg->certificate);
    if (cfg->private_key)
        OPENSSL_cleanse(cfg->private_key, strlen(cfg->private_key));
    free(cfg->private_key);
    cfg->certificate = c;
    cfg->private_key = k;
    return 0;
}

int vn_cfg_set_client_tls(vn_cfg *cfg, int tls, const char *ca_file)
{
    if (!cfg || (ca_file && !*ca_file))
        return syserr("invalid config or certificate file");
    char *copy = nullptr;
    if (ca_file && str_copy(&copy, ca_file, strlen(ca_file)))
        return syserr("out of memory");
    free(cfg->client_tls_ca);
    cfg->client_tls_ca = copy;
    cfg->client_tls = tls != 0;
    return 0;
}

int vn_cfg_set_client_source(vn_cfg *cfg, const char *address)
{
    if (!cfg || (address && !*address))
        return syserr("invalid config or source address");
    char *copy = nullptr;
    if (address && str_copy(&copy, address, strlen(address)))
        return syserr("out of memory");
    free(cfg->client_source);
    cfg->client_source = copy;
    return 0;
}

// Reads a whole PEM file into a new text.
static int read_text(const char *path, char **text)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path, "rb"), fclose);
    if (!file)
        return syserr_win("failed to open %s", path);
    std::string content;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file.get())) > 0)
        content.append(chunk, n);
    if (ferror(file.get()) || content.empty())
        return syserr("failed to read %s", path);
    int rc = str_copy(text, content.data(), content.size());
    OPENSSL_cleanse(content.data(), content.size());
    return rc ? syserr("out of memory") : 0;
}

int vn_cfg_set_settings(vn_cfg *cfg, int tls)
{
    if (syserr_nil(1, cfg))
        return 1;
    const vn_settings *settings = nullptr;
    if (vn_settings_get_(&settings))
        return 1;
    if (tls) {
        char *certificate = nullptr, *private_key = nullptr;
        if (read_text(settings->tls_certificate, &certificate) || read_text(settings->tls_private_key, &private_key)) {
            free(certificate);
            return 1;
        }
        int rc = vn_cfg_set_tls(cfg, certificate, private_key);
        free(certificate);
        OPENSSL_cleanse(private_key, strlen(private_key));
        free(private_key);
        if (rc)
            return 1;
    }
    cfg->negotiation_timeout_ms = uint64_t(settings->negotiation_timeout) * 1000;
    int minimum = settings->minimum_protocol;
    if (vn_cfg_set_protocols(cfg, minimum, cfg->maximum_protocol < minimum ? minimum : cfg->maximum_protocol))
        return 1;
    return vn_cfg_set_channel_key(cfg, settings->channel_key, VN_CHANNEL_KEY_LENGTH) ||
           vn_cfg_set_verification(cfg, settings->verification_block, VN_VERIFICATION_BLOCK_LENGTH);
}
