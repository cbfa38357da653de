#include "peers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "test_codec.h"
#include "vn_cfg.h"
#include "vn_db.h"
#include "vn_identity.h"
#include "vn_json.h"

namespace vt {

int give_identity(vn_cfg *cfg)
{
    vn_identity *identity = nullptr;
    if (vn_identity_generate(&identity))
        return 1;
    int rc = vn_cfg_set_identity(cfg, identity, nullptr, nullptr);
    vn_identity_deit(&identity);
    return rc;
}

std::string fingerprint_at(const std::string &path)
{
    vn_identity *identity = nullptr;
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    char text[VN_FINGERPRINT_SIZE] = {};
    bool ok = vn_identity_load(&identity, path.c_str()) == 0 && vn_identity_public_(identity, key) == 0 &&
              vn_identity_fingerprint(key, text) == 0;
    if (identity)
        vn_identity_deit(&identity);
    return ok ? text : "";
}

int free_port()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t length = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
        port = ntohs(a.sin6_port);
    close(fd);
    return port;
}

std::string request_message(uint8_t opcode, const std::string &json)
{
    return message(opcode, status::ok, json);
}

std::string subject_json(const std::string &uuid, const std::string &address, uint64_t seconds,
                         const std::string &hostname, const std::string &path)
{
    vn_db_subject rec{};
    auto set = [](vn_string &s, const std::string &v) {
        s.text = const_cast<char *>(v.c_str());
        s.length = v.size();
    };
    const std::string platform = "6.1.0:Linux-x86_64", version = "1.0", port = "5682";
    set(rec.hostname, hostname);
    set(rec.address, address);
    set(rec.platform, platform);
    set(rec.version, version);
    set(rec.uuid, uuid);
    set(rec.port, port);
    set(rec.path, path);
    rec.seconds = seconds;
    rec.subject_type = 6;
    vn_json_obj *obj = nullptr;
    if (vn_db_subject_dump(&rec, &obj))
        return "";
    char *text = nullptr;
    uint64_t length = 0;
    std::string r;
    if (vn_json_obj_encode_(obj, &text, &length) == 0)
        r.assign(text, length ? length - 1 : 0);
    free(text);
    vn_json_obj_deit(&obj);
    return r;
}

}  // namespace vt
