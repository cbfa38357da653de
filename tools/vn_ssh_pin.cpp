#include "vn_ssh_pin.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "vn_b64.h"
#include "vn_error.h"
#include "vn_identity.h"
#include "vn_json.h"
#include "vn_scope.h"
#include "vn_thread.h"
#include "vn_tool.h"
#include "vn_unix.h"

namespace {

constexpr const char *SOCKET_PATH = "/var/lib/varnel/manager/socket";
constexpr uint64_t REPLY_WAIT_MS = 5000;

std::string record_path()
{
    return std::string(VN_TOOL_STATE_ROOT) + "/ssh/deployed.json";
}

struct json_ptr {
    vn_json_obj *obj = nullptr;
    ~json_ptr() { vn_json_obj_deit(&obj); }
};

// The whole record; an absent file is an empty one.
int load_record(json_ptr *root)
{
    std::string path = record_path(), text;
    if (!vn_tool_exists(path))
        return vn_json_obj_init(&root->obj);
    if (vn_tool_read_file(path, &text) || vn_tool_json_parse(text, &root->obj)) {
        fprintf(stderr, "Failed to read the record of deployed agents -- %s.\n", path.c_str());
        return 1;
    }
    return 0;
}

int save_record(vn_json_obj *root)
{
    if (vn_tool_json_save(root, record_path(), 0600)) {
        fprintf(stderr, "Failed to write the record of deployed agents -- %s.\n", record_path().c_str());
        return 1;
    }
    return 0;
}

// One request on the coordinator's control socket; the reply into reply.
struct exchange {
    json_ptr reply;
    int replied = 0;
};

int on_reply(int, const char *data, uint64_t length, void *user)
{
    auto *x = static_cast<exchange *>(user);
    if (vn_json_obj_decode(&x->reply.obj, data, length) == 0)
        x->replied = 1;
    return 1;  // one frame is the whole answer
}

int ask_coordinator(vn_json_obj *request, exchange *x)
{
    vn_text_holder text;
    if (vn_json_obj_encode_(request, &text.text, &text.length))
        return syserr("failed to encode control request");
    vn_unix_cfg *cfg = nullptr;
    if (vn_unix_cfg_init(&cfg, on_reply, x))
        return syserr("failed to create unix configuration object");
    vn_unix *client = nullptr;
    int rc = 0;
    if (!vn_ssh_coordinator_online() || vn_unix_init(&client, cfg, SOCKET_PATH, VN_UNIX_CLIENT) ||
        vn_unix_send(client, text.text, text.length) || vn_cond_wait_timed(client->event, REPLY_WAIT_MS))
        rc = 1;
    vn_unix_deit(&client);
    vn_unix_cfg_deit(&cfg);
    if (rc || !x->replied) {
        fprintf(stderr,
                "The coordinator did not answer on %s; it must run (vn_coord start -d) to record the agent's "
                "identity.\n",
                SOCKET_PATH);
        return 1;
    }
    return 0;
}

}  // namespace

int vn_ssh_deployed_get(const std::string &host, vn_ssh_deployed *d)
{
    json_ptr root;
    if (load_record(&root))
        return -1;
    vn_json_obj *entry = nullptr;
    if (vn_json_obj_get_object(root.obj, host.c_str(), &entry))
        return 1;
    json_ptr hold;
    hold.obj = entry;
    d->uuid = vn_tool_json_str(entry, "uuid");
    d->identity = vn_tool_json_str(entry, "identity");
    if (!vn_uuid_is_valid(d->uuid.c_str(), d->uuid.size()) || vn_ssh_fingerprint(d->identity).empty()) {
        fprintf(stderr, "The record of deployed agents holds no usable entry for %s -- %s.\n", host.c_str(),
                record_path().c_str());
        return -1;
    }
    return 0;
}

int vn_ssh_deployed_put(const std::string &host, const vn_ssh_deployed &d)
{
    json_ptr root, entry;
    if (load_record(&root))
        return 1;
    vn_json_obj_remove(root.obj, host.c_str());
    if (vn_json_obj_init(&entry.obj) || vn_json_obj_string(entry.obj, "uuid", d.uuid.c_str(), d.uuid.size()) ||
        vn_json_obj_string(entry.obj, "identity", d.identity.c_str(), d.identity.size()) ||
        vn_json_obj_object(root.obj, host.c_str(), entry.obj)) {
        fprintf(stderr, "Failed to record the deployed agent of %s.\n", host.c_str());
        return 1;
    }
    return save_record(root.obj);
}

int vn_ssh_deployed_drop(const std::string &host)
{
    json_ptr root;
    if (load_record(&root))
        return 1;
    vn_json_obj_remove(root.obj, host.c_str());
    return save_record(root.obj);
}

std::string vn_ssh_new_uuid()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        return {};
    b[6] = (b[6] & 0x0f) | 0x40;  // version 4
    b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
    char text[37];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string vn_ssh_fingerprint(const std::string &identity)
{
    unsigned char *raw = nullptr;
    uint64_t size = 0;
    char text[VN_FINGERPRINT_SIZE] = {};
    bool good = !identity.empty() && vn_b64_decode_new_(identity.data(), identity.size(), &raw, &size) == 0 &&
                size == VN_IDENTITY_PUBLIC_LENGTH && vn_identity_fingerprint(raw, text) == 0;
    free(raw);
    return good ? text : std::string();
}

bool vn_ssh_coordinator_online()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool up = connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    close(s);
    return up;
}

int vn_ssh_pin(const std::string &uuid, const std::string &identity, std::string *other)
{
    json_ptr request;
    exchange x;
    if (vn_json_obj_init(&request.obj) || vn_json_obj_number(request.obj, "opcode", 3) ||
        vn_json_obj_string(request.obj, "uuid", uuid.c_str(), uuid.size()) ||
        vn_json_obj_string(request.obj, "identity", identity.c_str(), identity.size()))
        return syserr("failed to build pin request");
    if (ask_coordinator(request.obj, &x))
        return 1;
    int64_t outcome = 0;
    vn_json_obj_get_number(x.reply.obj, "pinned", &outcome);
    if (outcome == 1 || outcome == 2)
        return 0;
    if (outcome == 3) {
        *other = vn_tool_json_str(x.reply.obj, "identity");
        return 2;
    }
    fprintf(stderr, "The coordinator did not record the agent's identity.\n");
    return 1;
}

int vn_ssh_forget(const std::string &uuid)
{
    json_ptr request;
    exchange x;
    if (vn_json_obj_init(&request.obj) || vn_json_obj_number(request.obj, "opcode", 2) ||
        vn_json_obj_string(request.obj, "uuid", uuid.c_str(), uuid.size()))
        return syserr("failed to build forget request");
    if (ask_coordinator(request.obj, &x))
        return 1;
    int64_t forgotten = -1;
    if (vn_json_obj_get_number(x.reply.obj, "forgotten", &forgotten)) {
        fprintf(stderr, "The coordinator did not forget the agent's identity.\n");
        return 1;
    }
    return 0;
}
