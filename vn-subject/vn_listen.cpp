#include "vn_listen.h"

#include <map>
#include <mutex>
#include <new>

#include "vn_buffer.h"
#include "vn_cfg.h"
#include "vn_core.h"
#include "vn_error.h"
#include "vn_sockbuf.h"
#include "vn_web.h"
#include "vn_web_key2.h"

struct vn_listen {
    vn_agent *agent = nullptr;
    vn_web *web = nullptr;
    std::mutex lock;                      // guards peers
    std::map<vn_web *, vn_peer *> peers;  // by per-connection web object
};

namespace {

// The compression buffer of one sending thread.
struct frame_buffer {
    vn_buffer *buffer = nullptr;
    ~frame_buffer() { vn_buffer_deit(&buffer); }
};

// Every sending thread (a connection's receiving thread, its read workers)
// compresses its own answers (or, on a second-version channel, stores what
// would not shrink); only encryption and the write wait for the
// connection's lock.
int send_response(void *ctx, uint32_t tag, const unsigned char *data, uint64_t length)
{
    thread_local frame_buffer frame;
    if (!frame.buffer && vn_buffer_init(&frame.buffer, 0))
        return syserr("out of memory");
    auto *web = static_cast<vn_web *>(ctx);
    if (vn_channel_frame(web, data, length, frame.buffer))
        return 1;
    return vn_web_send_framed(web, frame.buffer, tag);
}

void drop_connection(void *ctx)
{
    vn_web_close(static_cast<vn_web *>(ctx));
}

// The session of a connection, made at its first message after the keys.
vn_peer *peer_of(vn_listen *l, vn_web *web)
{
    {
        std::lock_guard<std::mutex> hold(l->lock);
        auto it = l->peers.find(web);
        if (it != l->peers.end())
            return it->second;
    }
    char *remote = nullptr;
    uint64_t remote_length = 0;
    char local[128] = {0};
    if (vn_web_addr_remote_(web, &remote, &remote_length))
        return nullptr;
    if (mg_getlocaladdr(web->unique ? web->unique->conn : nullptr, local, sizeof local))
        local[0] = '\0';
    vn_peer *peer = nullptr;
    int rc = vn_peer_init(&peer, l->agent, remote, local);
    free(remote);
    if (rc)
        return nullptr;
    if (web->unique && web->unique->version == 2) {
        unsigned char binding[VN_KEY2_BINDING_LENGTH];
        if (vn_key2_binding_(web, binding) || vn_peer_set_binding(peer, binding)) {
            vn_peer_deit(&peer);
            return nullptr;
        }
    }
    try {
        std::lock_guard<std::mutex> hold(l->lock);
        l->peers[web] = peer;
    } catch (const std::bad_alloc &) {
        vn_peer_deit(&peer);
        syserr("out of memory");
        return nullptr;
    }
    return peer;
}

int listen_protocol(mg_connection *conn, int, unsigned char *data, uint64_t length, vn_web *web)
{
    void *user = nullptr;
    if (vn_web_user_data_(web, &user) || !user) {
        syserr("failed to get agent endpoint");
        return VN_CORE_FAIL;
    }
    auto *l = static_cast<vn_listen *>(user);
    vn_peer *peer = peer_of(l, web);
    if (!peer)
        return VN_CORE_FAIL;
    uint32_t tag = 0;
    if (vn_web_tag_(web, &tag))
        return VN_CORE_FAIL;
    if (vn_agent_request(peer, tag, data, length, send_response, drop_connection, web))
        return VN_CORE_FAIL;
    // An examiner logged into a target reads next: its requests come close
    // together, and this reader spins for them rather than sleep.
    if (vn_peer_reads_targets(peer))
        mg_set_receive_spin(conn, vn_sockbuf_receive_spin());
    return VN_CORE_DONE;
}

int listen_closed(void *user, vn_web *web)
{
    auto *l = static_cast<vn_listen *>(user);
    if (!l)
        return 1;
    vn_peer *peer = nullptr;
    {
        std::lock_guard<std::mutex> hold(l->lock);
        auto it = l->peers.find(web);
        if (it == l->peers.end())
            return 0;
        peer = it->second;
        l->peers.erase(it);
    }
    return vn_peer_deit(&peer);
}

}  // namespace

int vn_listen_init(vn_listen **listen, vn_agent *agent, vn_cfg *cfg, const char *url)
{
    if (!listen || *listen || !agent || !cfg || !url)
        return syserr("invalid endpoint slot, agent, config or url");
    if (vn_cfg_set_caller(cfg, listen_protocol, VN_AGENT_STACK_SIZE) || vn_cfg_set_closed(cfg, listen_closed))
        return 1;
    auto *l = new (std::nothrow) vn_listen;
    if (!l)
        return syserr("out of memory");
    l->agent = agent;
    if (vn_web_init(&l->web, VN_WEB_SERVER, url, cfg, l)) {
        delete l;
        return syserr("failed to listen on %s", url);
    }
    *listen = l;
    return 0;
}

int vn_listen_deit(vn_listen **listen)
{
    if (!listen || !*listen)
        return 1;
    vn_listen *l = *listen;
    vn_web_deit(&l->web);  // ends every connection; each closes its session
    for (auto &entry : l->peers)
        vn_peer_deit(&entry.second);
    delete l;
    *listen = nullptr;
    return 0;
}

int vn_listen_port_(vn_listen *listen, int *port)
{
    if (!listen || !port)
        return syserr("invalid endpoint or port");
    return vn_web_port_(listen->web, port);
}
