#include "vn_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn_agent.h"
#include "vn_b64.h"
#include "vn_crypt.h"
#include "vn_error.h"
#include "vn_identity.h"
#include "vn_json.h"
#include "vn_misc.h"

namespace {

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Whole content of an open file, at most limit bytes.
int read_all(int fd, const char *path, uint64_t limit, std::vector<char> *out)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return syserr_win("failed to read %s", path);
        }
        if (n == 0)
            return 0;
        if (out->size() + uint64_t(n) > limit)
            return syserr("file is too large -- %s", path);
        out->insert(out->end(), chunk, chunk + n);
    }
}

int decode(const std::vector<char> &text, const char *path, vn_json_obj **obj)
{
    std::vector<char> z(text);
    z.push_back('\0');
    if (vn_json_obj_decode(obj, z.data(), z.size())) {
        OPENSSL_cleanse(z.data(), z.size());
        return syserr("failed to decode %s", path);
    }
    OPENSSL_cleanse(z.data(), z.size());
    return 0;
}

int make_dirs(const std::string &dir)
{
    if (dir.empty())
        return 0;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : syserr("state path is not a directory -- %s", dir.c_str());
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && make_dirs(dir.substr(0, slash)))
        return 1;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return syserr_win("failed to create directory -- %s", dir.c_str());
    return 0;
}

// The state file's members: the uuid (empty when null or the file is
// absent) and the pinned workstation key (raw, empty when absent).
int read_state(const char *path, std::string *uuid, std::string *workstation)
{
    uuid->clear();
    workstation->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        return syserr_win("failed to open state file -- %s", path);
    }
    fd_guard guard{fd};
    std::vector<char> text;
    if (read_all(fd, path, 65536, &text))
        return 1;
    vn_json_obj *obj = nullptr;
    if (decode(text, path, &obj))
        return 1;
    const char *value = nullptr;
    uint64_t length = 0;
    int rc = 0;
    if (vn_json_obj_is_null(obj, "uuid") == 0) {
        rc = 0;
    } else if (vn_json_obj_get_string(obj, "uuid", &value, &length) || !vn_uuid_is_valid(value, length)) {
        rc = syserr("state file holds no valid uuid -- %s", path);
    } else {
        uuid->assign(value, length);
    }
    if (rc == 0 && vn_json_obj_get_string(obj, "workstation_identity", &value, &length) == 0 &&
        vn_state_decode_key(value, length, workstation))
        rc = syserr("state file holds no valid workstation identity -- %s", path);
    vn_json_obj_deit(&obj);
    return rc;
}

int write_state(const char *path, const std::string &uuid, const std::string &workstation)
{
    std::string target(path);
    size_t slash = target.rfind('/');
    if (slash != std::string::npos && make_dirs(target.substr(0, slash)))
        return 1;
    std::string text = "{\n    \"uuid\": " + (uuid.empty() ? std::string("null") : "\"" + uuid + "\"");
    if (!workstation.empty()) {
        char *b64 = nullptr;
        uint64_t length = 0;
        if (vn_b64_encode_new_(workstation.data(), workstation.size(), &b64, &length))
            return syserr("out of memory");
        text += ",\n    \"workstation_identity\": \"" + std::string(b64, length) + "\"";
        free(b64);
    }
    text += "\n}\n";
    if (vn_write_file_atomic(path, text.data(), text.size(), 0600))
        return syserr_win("failed to write state file -- %s", path);
    return 0;
}

}  // namespace

int vn_state_decode_key(const char *text, uint64_t length, std::string *key)
{
    unsigned char *raw = nullptr;
    uint64_t size = 0;
    if (!text || !key || vn_b64_decode_new_(text, length, &raw, &size))
        return 1;
    int rc = size == VN_IDENTITY_PUBLIC_LENGTH ? 0 : 1;
    if (rc == 0)
        key->assign(reinterpret_cast<char *>(raw), size);
    free(raw);
    return rc;
}

int vn_state_load(const char *path, std::string *uuid)
{
    if (!path || !uuid)
        return syserr("invalid state path or uuid");
    std::string workstation;
    return read_state(path, uuid, &workstation);
}

int vn_state_load_workstation(const char *path, std::string *key)
{
    if (!path || !key)
        return syserr("invalid state path or key");
    std::string uuid;
    return read_state(path, &uuid, key);
}

int vn_state_save(const char *path, const std::string &uuid)
{
    if (!path || !*path || !vn_uuid_is_valid(uuid.c_str(), uuid.size()))
        return syserr("invalid state path or uuid");
    std::string old_uuid, workstation;
    if (read_state(path, &old_uuid, &workstation))
        workstation.clear();  // an unreadable file is replaced with what is known
    return write_state(path, uuid, workstation);
}

int vn_state_save_workstation(const char *path, const std::string &key)
{
    if (!path || !*path || key.size() != VN_IDENTITY_PUBLIC_LENGTH)
        return syserr("invalid state path or workstation key");
    std::string uuid, old_key;
    if (read_state(path, &uuid, &old_key))
        return 1;  // never overwrite a uuid that cannot be read
    return write_state(path, uuid, key);
}

int vn_credentials_load(const char *path, std::string *digest, std::string *username)
{
    if (!path || !digest)
        return syserr("invalid credentials path or digest");
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return syserr_win("failed to open credentials file -- %s", path);
    fd_guard guard{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return syserr_win("failed to query credentials file -- %s", path);
    if (!S_ISREG(st.st_mode))
        return syserr("credentials file is not a regular file -- %s", path);
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 077))
        return syserr("credentials file must be owned by root and readable by its owner only (mode 0600) -- %s", path);
    std::vector<char> text;
    if (read_all(fd, path, 65536, &text))
        return 1;
    vn_json_obj *obj = nullptr;
    int rc = decode(text, path, &obj);
    OPENSSL_cleanse(text.data(), text.size());
    if (rc)
        return 1;
    const char *hash = nullptr, *user = nullptr, *pass = nullptr;
    uint64_t hash_length = 0, user_length = 0, pass_length = 0;
    if (vn_json_obj_get_string(obj, "hash", &hash, &hash_length) == 0) {
        bool hex = hash_length == VN_DIGEST_LENGTH;
        for (uint64_t i = 0; hex && i < hash_length; i++)
            hex = isxdigit(static_cast<unsigned char>(hash[i])) != 0;
        if (!hex)
            rc = syserr("credentials file has no 128-digit hexadecimal hash -- %s", path);
        else
            digest->assign(hash, hash_length);
    } else if (vn_json_obj_get_string(obj, "username", &user, &user_length) == 0 &&
               vn_json_obj_get_string(obj, "password", &pass, &pass_length) == 0 && user_length > 0 &&
               pass_length > 0) {
        std::string secret = std::string(user, user_length) + ":" + std::string(pass, pass_length);
        vn_string input{secret.data(), secret.size()};
        vn_string hex{};
        rc = vn_sha512_hexify(&input, &hex);
        OPENSSL_cleanse(secret.data(), secret.size());
        OPENSSL_cleanse(const_cast<char *>(pass), pass_length);
        if (rc == 0)
            digest->assign(hex.text, hex.length);
        if (rc == 0 && username)
            username->assign(user, user_length);
        if (hex.text)
            OPENSSL_cleanse(hex.text, hex.length);
        vn_string_free(&hex);
    } else {
        rc = syserr("credentials file needs \"hash\" or \"username\" and \"password\" -- %s", path);
    }
    vn_json_obj_deit(&obj);
    return rc;
}
