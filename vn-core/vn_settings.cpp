#include "vn_settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "vn_error.h"
#include "vn_scope.h"

namespace {

constexpr const char *SETTINGS_DIR = "/etc/varnel";
constexpr const char *CERTIFICATE_NAME = "varnel-coordinator";
constexpr int CERTIFICATE_DAYS = 20 * 365 + 5;  // twenty years

struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};
struct pkey_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct x509_free {
    void operator()(X509 *p) const { X509_free(p); }
};
struct bio_free {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct bn_free {
    void operator()(BIGNUM *p) const { BN_free(p); }
};
struct settings_deleter {
    void operator()(vn_settings *s) const
    {
        vn_settings *p = s;
        vn_settings_deit(&p);
    }
};
using settings_ptr = std::unique_ptr<vn_settings, settings_deleter>;

std::string errno_text(int error)
{
    return std::string(strerror(error));
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Strict base64 of exactly n bytes: canonical length and padding.
bool decode_exact(const char *text, size_t length, unsigned char *out, size_t n)
{
    size_t pad = (3 - n % 3) % 3;
    if (length != 4 * ((n + 2) / 3))
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (i >= length - pad ? c != '=' : !alpha)
            return false;
    }
    std::string decoded(length / 4 * 3, '\0');
    int got = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                              reinterpret_cast<const unsigned char *>(text), int(length));
    if (got < 0 || size_t(got) != n + pad)
        return false;
    memcpy(out, decoded.data(), n);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return true;
}

std::string encode(const unsigned char *data, size_t n)
{
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    int got = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), data, int(n));
    text.resize(got > 0 ? size_t(got) : 0);
    return text;
}

// Fills s from the JSON object; returns the reason it cannot.
std::string parse(json_t *root, vn_settings *s)
{
    if (!json_is_object(root))
        return "not a json object";
    struct Secret {
        const char *key;
        unsigned char *out;
        size_t n;
    } secrets[] = {
        {"channel_key", s->channel_key, sizeof s->channel_key},
        {"verification_block", s->verification_block, sizeof s->verification_block},
        {"obfuscation_secret", s->obfuscation_secret, sizeof s->obfuscation_secret},
    };
    for (const Secret &secret : secrets) {
        json_t *value = json_object_get(root, secret.key);
        if (!json_is_string(value))
            return std::string("\"") + secret.key + "\" is missing or not a string";
        if (!decode_exact(json_string_value(value), json_string_length(value), secret.out, secret.n))
            return std::string("\"") + secret.key + "\" is not base64 of " + std::to_string(secret.n) + " bytes";
    }
    struct Path {
        const char *key;
        char **out;
    } paths[] = {
        {"tls_certificate", &s->tls_certificate},
        {"tls_private_key", &s->tls_private_key},
    };
    for (const Path &path : paths) {
        json_t *value = json_object_get(root, path.key);
        if (!json_is_string(value))
            return std::string("\"") + path.key + "\" is missing or not a string";
        std::string_view text(json_string_value(value), json_string_length(value));
        if (text.empty() || text[0] != '/' || text.find('\0') != std::string_view::npos)
            return std::string("\"") + path.key + "\" is not an absolute path";
        *path.out = strdup(std::string(text).c_str());
        if (!*path.out)
            return "out of memory";
    }
    struct Limit {
        const char *key;
        uint32_t *out;
        uint32_t fallback;
        json_int_t most;
    } limits[] = {
        {"negotiation_timeout", &s->negotiation_timeout, VN_SETTINGS_NEGOTIATION_TIMEOUT, 3600},
        {"coordinator_max_connections", &s->coordinator_max_connections, VN_SETTINGS_COORDINATOR_MAX_CONNECTIONS,
         1000000},
        {"subject_max_connections", &s->subject_max_connections, VN_SETTINGS_SUBJECT_MAX_CONNECTIONS, 1000000},
    };
    for (const Limit &limit : limits) {
        json_t *value = json_object_get(root, limit.key);
        *limit.out = limit.fallback;
        if (!value)
            continue;
        if (!json_is_integer(value) || json_integer_value(value) < 1 || json_integer_value(value) > limit.most)
            return std::string("\"") + limit.key + "\" is not a whole number from 1 to " + std::to_string(limit.most);
        *limit.out = uint32_t(json_integer_value(value));
    }
    json_t *minimum = json_object_get(root, "minimum_protocol");
    s->minimum_protocol = VN_PROTOCOL_1;
    if (minimum) {
        if (!json_is_integer(minimum) || json_integer_value(minimum) < VN_PROTOCOL_1 ||
            json_integer_value(minimum) > VN_PROTOCOL_2)
            return "\"minimum_protocol\" is not 1 or 2";
        s->minimum_protocol = int(json_integer_value(minimum));
    }
    s->read_timeout = VN_READ_TIMEOUT_DEFAULT;
    if (json_t *value = json_object_get(root, "read_timeout")) {
        json_int_t seconds = json_is_integer(value) ? json_integer_value(value) : 0;
        if (seconds < 1 || uint64_t(seconds) > VN_READ_TIMEOUT_MAX)
            return "\"read_timeout\" is not a whole number of seconds from 1 to " + std::to_string(VN_READ_TIMEOUT_MAX);
        s->read_timeout = uint64_t(seconds);
    }
    s->read_memory = VN_READ_MEMORY_DEFAULT;
    if (json_t *value = json_object_get(root, "read_memory")) {
        json_int_t mib = json_is_integer(value) ? json_integer_value(value) : 0;
        if (mib < json_int_t(VN_READ_MEMORY_MIN) || uint64_t(mib) > VN_READ_MEMORY_MAX)
            return "\"read_memory\" is not a whole number of MiB from " + std::to_string(VN_READ_MEMORY_MIN) + " to " +
                   std::to_string(VN_READ_MEMORY_MAX);
        s->read_memory = uint64_t(mib);
    }
    s->read_ahead = VN_READ_AHEAD_DEFAULT;
    if (json_t *value = json_object_get(root, "read_ahead")) {
        json_int_t mib = json_is_integer(value) ? json_integer_value(value) : 0;
        if (mib < 1 || uint64_t(mib) > VN_READ_AHEAD_MAX)
            return "\"read_ahead\" is not a whole number of MiB from 1 to " + std::to_string(VN_READ_AHEAD_MAX);
        s->read_ahead = uint64_t(mib);
    }
    s->reconnect = VN_RECONNECT_DEFAULT;
    if (json_t *value = json_object_get(root, "reconnect")) {
        json_int_t seconds = json_is_integer(value) ? json_integer_value(value) : -1;
        if (seconds < 0 || uint64_t(seconds) > VN_RECONNECT_MAX)
            return "\"reconnect\" is not a whole number of seconds from 0 to " + std::to_string(VN_RECONNECT_MAX);
        s->reconnect = uint64_t(seconds);
    }
    s->read_connections = 0;
    if (json_t *value = json_object_get(root, "read_connections")) {
        json_int_t n = json_is_integer(value) ? json_integer_value(value) : 0;
        if (n < 1 || uint64_t(n) > VN_READ_CONNECTIONS_MAX)
            return "\"read_connections\" is not a whole number from 1 to " + std::to_string(VN_READ_CONNECTIONS_MAX);
        s->read_connections = uint64_t(n);
    }
    return {};
}

// Writes content to a complete temporary file beside path, then links it
// to path. link() never replaces: *won is false when the path already
// existed. Returns the reason on failure.
std::string publish(const std::string &path, const std::string &content, bool *won)
{
    std::string temp = dir_of(path) + "/.vn-settings-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return "cannot create a temporary file in " + dir_of(path) + ": " + errno_text(errno);
    std::string error;
    {
        vn_fd_guard guard(fd);
        size_t done = 0;
        if (fchmod(fd, 0600) != 0)
            error = "cannot set mode of " + temp + ": " + errno_text(errno);
        while (error.empty() && done < content.size()) {
            ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                error = "cannot write " + temp + ": " + errno_text(n < 0 ? errno : EIO);
            else
                done += size_t(n);
        }
        if (error.empty() && fsync(fd) != 0)
            error = "cannot write " + temp + ": " + errno_text(errno);
    }
    *won = false;
    if (error.empty()) {
        if (link(temp.c_str(), path.c_str()) == 0)
            *won = true;
        else if (errno != EEXIST)
            error = "cannot link " + path + ": " + errno_text(errno);
    }
    unlink(temp.c_str());
    return error;
}

std::string new_settings_text()
{
    unsigned char secrets[VN_CHANNEL_KEY_LENGTH + VN_VERIFICATION_BLOCK_LENGTH + VN_OBFUSCATION_SECRET_LENGTH];
    if (RAND_bytes(secrets, sizeof secrets) != 1)
        return {};
    const unsigned char *p = secrets;
    vn_jansson_ptr root(json_object());
    bool ok = root != nullptr;
    auto put = [&](const char *key, const std::string &value) {
        ok = ok && json_object_set_new(root.get(), key, json_stringn(value.data(), value.size())) == 0;
    };
    put("channel_key", encode(p, VN_CHANNEL_KEY_LENGTH));
    p += VN_CHANNEL_KEY_LENGTH;
    put("verification_block", encode(p, VN_VERIFICATION_BLOCK_LENGTH));
    p += VN_VERIFICATION_BLOCK_LENGTH;
    put("obfuscation_secret", encode(p, VN_OBFUSCATION_SECRET_LENGTH));
    put("tls_certificate", VN_SETTINGS_TLS_CERTIFICATE);
    put("tls_private_key", VN_SETTINGS_TLS_PRIVATE_KEY);
    ok = ok && json_object_set_new(root.get(), "minimum_protocol", json_integer(VN_PROTOCOL_2)) == 0;
    OPENSSL_cleanse(secrets, sizeof secrets);
    if (!ok)
        return {};
    char *text = json_dumps(root.get(), JSON_INDENT(4) | JSON_SORT_KEYS);
    if (!text)
        return {};
    std::string out = std::string(text) + "\n";
    OPENSSL_cleanse(text, strlen(text));
    free(text);
    return out;
}

bool add_extension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 && data ? std::string(data, size_t(n)) : std::string();
}

// A self-signed certificate and its key, both as PEM texts.
bool new_certificate(std::string *cert_pem, std::string *key_pem)
{
    std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_RSA_gen(2048));
    std::unique_ptr<X509, x509_free> cert(X509_new());
    if (!key || !cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
        return false;
    // Positive random 127-bit serial.
    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1)
        return false;
    serial_bytes[0] &= 0x7f;
    std::unique_ptr<BIGNUM, bn_free> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return false;
    // A day of slack for peers whose clocks run behind.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), CERTIFICATE_DAYS, 0, nullptr))
        return false;
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(CERTIFICATE_NAME),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
        return false;
    if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !add_extension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(cert.get(), NID_subject_key_identifier, "hash"))
        return false;
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return false;

    std::unique_ptr<BIO, bio_free> cert_bio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, bio_free> key_bio(BIO_new(BIO_s_secmem()));
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    *cert_pem = bio_text(cert_bio.get());
    *key_pem = bio_text(key_bio.get());
    return !cert_pem->empty() && !key_pem->empty();
}

// Creates the certificate and key when both are missing. Existing files
// are left alone; one without the other is refused rather than guessed at.
std::string ensure_tls(const vn_settings *s)
{
    std::string cert_path = s->tls_certificate, key_path = s->tls_private_key;
    bool have_cert = exists(cert_path), have_key = exists(key_path);
    if (have_cert && have_key)
        return {};
    if (have_cert != have_key)
        return "tls certificate '" + cert_path + "' and private key '" + key_path +
               "' must both exist or both be missing";
    for (const std::string &dir : {dir_of(cert_path), dir_of(key_path)})
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create directory '" + dir + "': " + errno_text(errno);
    std::string cert_pem, key_pem;
    if (!new_certificate(&cert_pem, &key_pem))
        return "failed to create a self-signed certificate";
    bool won = false;
    std::string error = publish(key_path, key_pem, &won);
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (!error.empty())
        return error;
    if (!won)
        return "private key '" + key_path + "' appeared while its certificate was being created";
    return publish(cert_path, cert_pem, &won);
}

std::mutex installation_mutex;
vn_settings *installation = nullptr;

}  // namespace

int vn_settings_load(vn_settings **settings, const char *path)
{
    if (!settings || *settings || !path)
        return syserr("invalid settings slot or path");
    std::unique_ptr<FILE, file_close> file(fopen(path, "re"));
    if (!file)
        return syserr("invalid settings file '%s'; cannot be read: %s", path, strerror(errno));
    json_error_t error;
    vn_jansson_ptr root(json_loadf(file.get(), 0, &error));
    if (!root)
        return syserr("invalid settings file '%s'; %s (line %d)", path, error.text, error.line);
    settings_ptr s(new (std::nothrow) vn_settings{});
    if (!s)
        return syserr("out of memory");
    std::string reason = parse(root.get(), s.get());
    if (!reason.empty())
        return syserr("invalid settings file '%s'; %s", path, reason.c_str());
    *settings = s.release();
    return 0;
}

int vn_settings_deit(vn_settings **settings)
{
    if (!settings || !*settings)
        return 1;
    free((*settings)->tls_certificate);
    free((*settings)->tls_private_key);
    OPENSSL_cleanse(*settings, sizeof **settings);
    delete *settings;
    *settings = nullptr;
    return 0;
}

int vn_settings_publish(const char *path, const void *data, uint64_t length, int *won)
{
    if (!path || !won || (!data && length > 0))
        return syserr("invalid file to publish");
    bool linked = false;
    std::string content(static_cast<const char *>(data), length);
    std::string error = publish(path, content, &linked);
    OPENSSL_cleanse(content.data(), content.size());
    *won = linked ? 1 : 0;
    return error.empty() ? 0 : syserr("failed to create '%s'; %s", path, error.c_str());
}

int vn_settings_get_(const vn_settings **settings)
{
    if (!settings)
        return syserr("invalid settings output");
    std::lock_guard<std::mutex> hold(installation_mutex);
    if (installation) {
        *settings = installation;
        return 0;
    }

    // Between processes, the directory's lock serialises creation.
    if (mkdir(SETTINGS_DIR, 0755) != 0 && errno != EEXIST)
        return syserr_win("failed to create settings directory '%s'", SETTINGS_DIR);
    int dir = open(SETTINGS_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return syserr_win("failed to open settings directory '%s'", SETTINGS_DIR);
    vn_fd_guard dir_guard(dir);
    while (flock(dir, LOCK_EX) != 0)
        if (errno != EINTR)
            return syserr_win("failed to lock settings directory '%s'", SETTINGS_DIR);

    if (!exists(VN_SETTINGS_PATH)) {
        std::string text = new_settings_text();
        if (text.empty())
            return syserr("failed to create settings file '%s'; no random values", VN_SETTINGS_PATH);
        bool won = false;
        std::string error = publish(VN_SETTINGS_PATH, text, &won);
        OPENSSL_cleanse(text.data(), text.size());
        if (!error.empty())
            return syserr("failed to create settings file '%s'; %s", VN_SETTINGS_PATH, error.c_str());
    }
    vn_settings *loaded = nullptr;
    if (vn_settings_load(&loaded, VN_SETTINGS_PATH))
        return 1;
    settings_ptr hold_loaded(loaded);
    std::string error = ensure_tls(loaded);
    if (!error.empty())
        return syserr("failed to provide tls certificate for settings file '%s'; %s", VN_SETTINGS_PATH, error.c_str());
    installation = hold_loaded.release();
    *settings = installation;
    return 0;
}
