#include "vn_web.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vn_bytes.h"
#include "vn_error.h"
#include "vn_text.h"
#include "vn_web_key2.h"
#include "vn_wire.h"

namespace {

// Bound on the client's wait for the key negotiation (each step is one round
// trip and one key pair; a peer that stalls longer is given up).
constexpr uint64_t NEGOTIATION_WAIT_MS = 60000;
// A server's default for a new peer's negotiation and first request.
constexpr uint64_t SERVER_NEGOTIATION_MS = 30000;
// Frames before the keys: the largest negotiation message of either version
// and its tag.
constexpr uint64_t PRE_KEY_FRAME_MAX =
    (VN_KEY_MESSAGE_MAX > VN_KEY2_MESSAGE_MAX ? VN_KEY_MESSAGE_MAX : VN_KEY2_MESSAGE_MAX) + VN_TAG_LENGTH;

int disconnected(vn_web *web)
{
    return __atomic_load_n(&web->disconnected, __ATOMIC_ACQUIRE);
}

// A client's channel failed or its connection ended: flag it and wake the
// waiter (the negotiation wait, the owner's monitor).
void client_fail(vn_web *web)
{
    if (web->kind != VN_WEB_CLIENT)
        return;
    __atomic_store_n(&web->disconnected, 1, __ATOMIC_RELEASE);
    vn_cond_signal(web->cond);
}

// Takes the tag's task out of the client's tree and makes it the current
// task, locked until the pass ends. No task for the tag is no failure.
// Under the web lock the task lock is only tried: the pass holds the task
// while its handler sends under the web lock, so waiting here would take
// the two in the other order. Anyone else holds a task only for a moment
// and without the web lock (vn_web_task_free waiting out a pass), so the
// search lets go and looks again.
int web_task_search(vn_web *web, uint32_t tag)
{
    vn_unique *u = web->unique;
    for (;;) {
        {
            vn_lock_guard guard(web->lock.mutex);
            if (!guard.held())
                return syserr("failed to lock web object");
            vn_task *task = nullptr;
            if (vn_tree_search(u->tree, &task, tag))
                return 0;
            int rc = pthread_mutex_trylock(task->lock.mutex);
            if (rc == 0) {
                __atomic_store_n(&u->current, task, __ATOMIC_RELEASE);
                return 0;
            }
            if (rc != EBUSY)
                return syserr("failed to lock task node");
        }
        sched_yield();
    }
}

int web_task_clear(vn_web *web)
{
    vn_unique *u = web->unique;
    vn_lock_guard guard(web->lock.mutex);
    if (!guard.held())
        return syserr("failed to clear task object");
    if (u->current) {
        vn_task *task = u->current;
        __atomic_store_n(&u->current, nullptr, __ATOMIC_RELEASE);
        if (vn_task_unlock(task))
            return syserr("failed to clear task object");
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- unique

int vn_unique_init(vn_unique **unique, vn_web *web, mg_connection *conn)
{
    if (!unique || *unique || !web || !web->cfg)
        return syserr("invalid unique slot or web object");
    vn_cfg *cfg = web->cfg;
    if (!cfg->caller || cfg->stack_size == 0)
        return syserr("configuration has no caller or stack size");
    auto *u = static_cast<vn_unique *>(calloc(1, sizeof(vn_unique)));
    if (!u)
        return syserr("failed to create unique object");
    u->web = web;
    u->conn = conn;
    u->tag_counter = 1;
    if (vn_buffer_init(&u->message, 0) || vn_buffer_init(&u->held, 0) ||
        vn_core_init(&u->recv, cfg->caller, "vn_protocol", cfg->stack_size) ||
        vn_core_init(&u->send, vn_web_send, "vn_web_send", cfg->stack_size) || vn_rng_init(&u->rng) ||
        (web->kind == VN_WEB_CLIENT && vn_tree_init(&u->tree))) {
        vn_unique_deit(&u);
        return syserr("failed to create unique object");
    }
    *unique = u;
    return 0;
}

int vn_unique_deit(vn_unique **unique)
{
    if (!unique || !*unique)
        return 1;
    vn_unique *u = *unique;
    vn_tree_deit(&u->tree);
    vn_channel_release(u);
    vn_core_deit(&u->recv);
    vn_core_deit(&u->send);
    vn_buffer_deit(&u->message);
    vn_buffer_deit(&u->held);
    vn_rng_deit(&u->rng);
    free(u);
    *unique = nullptr;
    return 0;
}

int vn_web_cores_init(vn_web *web)
{
    if (!web || !web->unique)
        return syserr("invalid web object");
    vn_unique *u = web->unique;
    bool server = web->kind == VN_WEB_SERVER;
    if (vn_core_add(u->send, vn_web_task_send, "vn_web_task_send", VN_TAG_LENGTH, u->send->base, VN_CORE_AFTER) ||
        vn_core_insert(u->send, vn_web_copy_send, "vn_web_copy_send", 0, u->send->base, VN_CORE_AFTER, &u->copy))
        return 1;
    return vn_core_insert(u->recv, vn_channel_negotiate, server ? "vn_key_server" : "vn_key_client", 0, u->recv->base,
                          VN_CORE_AFTER, &u->negotiation) ||
           vn_core_add(u->recv, vn_web_task_recv, "vn_web_task_recv", server ? VN_TAG_LENGTH : 0, u->recv->base,
                       VN_CORE_AFTER);
}

// ---------------------------------------------------------------- handles

int vn_web_send(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    if (web->kind != VN_WEB_CLIENT && web->kind != VN_WEB_SERVER) {
        syserr("invalid websocket type (%d)", web->kind);
        return VN_CORE_FAIL;
    }
    vn_unique *u = web->unique;
    mg_connection *conn = u->conn;
    if (!conn) {
        syserr("websocket connection is not open");
        return VN_CORE_FAIL;
    }
    if (__atomic_load_n(&u->deferring, __ATOMIC_ACQUIRE) && pthread_equal(u->pass_thread, pthread_self())) {
        unsigned char size[8];
        vn_store_be64(size, length);
        return vn_buffer_write(u->held, size, sizeof size) || vn_buffer_write(u->held, data, length) ? VN_CORE_FAIL
                                                                                                     : VN_CORE_DONE;
    }
    int64_t written =
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_BINARY, reinterpret_cast<const char *>(data), length);
    return written >= 0 && uint64_t(written) == length ? VN_CORE_DONE : VN_CORE_FAIL;
}

int vn_web_copy_send(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_core *core = web->unique->send;
    if (core->offset > core->size || length > core->size - core->offset) {
        syserr("message of %llu bytes exceeds the %llu bytes of the protocol stack",
               static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(core->offset > core->size ? 0 : core->size - core->offset));
        return VN_CORE_FAIL;
    }
    if (length > 0)
        memcpy(core->buffer + core->offset, data, length);
    core->data = core->buffer + core->offset;
    return VN_CORE_NEXT;
}

int vn_web_task_send(mg_connection *, int, unsigned char *, uint64_t length, vn_web *web)
{
    vn_core *core = web->unique->send;
    if (core->offset < VN_TAG_LENGTH || core->data != core->buffer + core->offset) {
        syserr("no room for the task tag");
        return VN_CORE_FAIL;
    }
    core->offset -= VN_TAG_LENGTH;
    vn_store_be32(core->buffer + core->offset, core->tag);
    core->data = core->buffer + core->offset;
    core->length = length + VN_TAG_LENGTH;
    return VN_CORE_NEXT;
}

int vn_web_task_recv(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_core *core = web->unique->recv;
    if (length < VN_TAG_LENGTH) {
        syserr("message of %llu bytes has no task tag", static_cast<unsigned long long>(length));
        return VN_CORE_FAIL;
    }
    uint32_t tag = vn_load_be32(data);
    core->data = data + VN_TAG_LENGTH;
    core->length = length - VN_TAG_LENGTH;
    core->offset += VN_TAG_LENGTH;
    core->tag = tag;
    if (web->kind == VN_WEB_CLIENT)
        return web_task_search(web, tag) ? VN_CORE_FAIL : VN_CORE_NEXT;
    if (web->kind == VN_WEB_SERVER)
        return VN_CORE_NEXT;
    syserr("invalid websocket type (%d)", web->kind);
    return VN_CORE_FAIL;
}

// ---------------------------------------------------------------- receiving

namespace {

// Writes the answers a handler sent during its pass, under the connection's
// lock, now that the handler has returned. 0 when all were written.
int flush_held(vn_web *web, mg_connection *conn)
{
    vn_unique *u = web->unique;
    vn_lock_guard guard(web->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock web object");
    int rc = 0;
    uint64_t at = 0;
    while (rc == 0 && at + 8 <= u->held->length) {
        uint64_t size = vn_load_be64(u->held->data + at);
        at += 8;
        if (size > u->held->length - at)
            rc = syserr("held answer is truncated");
        else if (mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_BINARY,
                                    reinterpret_cast<const char *>(u->held->data + at), size) != int64_t(size))
            rc = 1;
        at += size;
    }
    u->held->length = 0;
    return rc;
}

// After each pass: protected messages may be as large as the stack allows
// once the keys are agreed; a server's deadline ends with the first
// protected request it handled.
void track_negotiation(vn_web *web, mg_connection *conn, bool agreed_before)
{
    vn_unique *u = web->unique;
    if (!u->keyed && vn_channel_agreed(u)) {
        u->keyed = 1;
        mg_set_max_frame_size(conn, vn_web_recv_limit(web->cfg->stack_size, web->kind));
    }
    if (web->kind == VN_WEB_SERVER && !u->proven && agreed_before) {
        u->proven = 1;
        mg_set_connection_deadline(conn, 0);
    }
}

}  // namespace

int vn_web_recv(vn_web *web, mg_connection *conn, unsigned char *data, uint64_t length)
{
    vn_unique *u = web->unique;
    vn_core *core = u->recv;
    bool agreed_before = vn_channel_agreed(u);
    bool defer = web->kind == VN_WEB_SERVER && web->cfg->answers_after_handler;
    if (defer) {
        u->pass_thread = pthread_self();
        __atomic_store_n(&u->deferring, 1, __ATOMIC_RELEASE);
    }
    vn_core_iter_reset(core, data, length);
    core->offset = 0;
    int rc;
    while ((rc = vn_core_iter(core, conn, web)) == VN_CORE_NEXT) {
    }
    if (defer)
        __atomic_store_n(&u->deferring, 0, __ATOMIC_RELEASE);
    int failed = rc != VN_CORE_DONE;
    if (failed) {
        syserr("connection disconnected on exception in receiving core");
        __atomic_store_n(&web->refused, 1, __ATOMIC_RELEASE);
        client_fail(web);
    }
    if (web_task_clear(web))
        failed = 1;
    // A refused request's answer still leaves before the connection ends.
    if (defer && flush_held(web, conn))
        failed = 1;
    if (!failed && conn)
        track_negotiation(web, conn, agreed_before);
    return failed;
}

int vn_web_core_recv(mg_connection *conn, int, char *data, size_t length, void *)
{
    auto *web = static_cast<vn_web *>(mg_get_user_connection_data(conn));
    if (!web || !web->unique)
        return syserr("failed to get web object");
    int rc = vn_web_recv(web, conn, reinterpret_cast<unsigned char *>(data), length);
    // An event-loop server holds thousands of idle connections: their
    // buffers are given back after every message (the send core under the
    // web lock, as every send holds it).
    if (web->cfg->event_loop && web->kind == VN_WEB_SERVER) {
        vn_core_rest(web->unique->recv);
        vn_lock_guard guard(web->lock.mutex);
        if (guard.held())
            vn_core_rest(web->unique->send);
    }
    return rc;
}

// ---------------------------------------------------------------- server side

namespace {

// The version a server speaks with a client that offered `offer`.
int server_version(const vn_cfg *cfg, const char *offer)
{
    return cfg->maximum_protocol >= VN_PROTOCOL_2 && vn_protocol_offers_2(offer) ? VN_PROTOCOL_2 : VN_PROTOCOL_1;
}

std::string remote_text(const mg_connection *conn)
{
    char address[1025] = {0};
    if (mg_getremoteaddr(conn, address, sizeof address))
        return "an unknown address";
    return address;
}

}  // namespace

// Answers a second-version offer with exactly the second version's token;
// refuses a first-version client when the installation no longer accepts one.
int vn_server_connect(mg_connection *conn, void *cbdata)
{
    auto *listening = static_cast<vn_web *>(cbdata);
    if (!listening || !listening->cfg)
        return 1;
    int version = server_version(listening->cfg, mg_get_header(conn, "Sec-WebSocket-Protocol"));
    if (version == VN_PROTOCOL_2)
        return mg_set_websocket_protocol(conn, VN_PROTOCOL_TOKEN_2);
    if (listening->cfg->minimum_protocol > VN_PROTOCOL_1) {
        syserr("refusing first-version channel from %s: minimum protocol is %d", remote_text(conn).c_str(),
               listening->cfg->minimum_protocol);
        return 1;
    }
    return 0;
}

void vn_server_ready(mg_connection *conn, void *cbdata)
{
    auto *listening = static_cast<vn_web *>(cbdata);
    if (!listening)
        return;
    // Until the keys are agreed and the first protected request handled:
    // small frames only, and a deadline for the lot (also for a connection
    // whose channel state could not be made: it is dropped at its first
    // frame or at the deadline).
    uint64_t ms =
        listening->cfg->negotiation_timeout_ms ? listening->cfg->negotiation_timeout_ms : SERVER_NEGOTIATION_MS;
    mg_set_max_frame_size(conn, PRE_KEY_FRAME_MAX);
    mg_set_connection_deadline(conn, ms > INT32_MAX ? INT32_MAX : int(ms));
    auto *copy = static_cast<vn_web *>(calloc(1, sizeof(vn_web)));
    if (!copy) {
        syserr("failed to create connection web object");
        return;
    }
    copy->url = listening->url;
    copy->cfg = listening->cfg;
    copy->cond = listening->cond;
    copy->kind = listening->kind;
    copy->role = listening->role;
    copy->user_data = listening->user_data;
    copy->shared = 1;
    if (vn_lock_init(&copy->lock)) {
        syserr("failed to create connection web lock");
        free(copy);
        return;
    }
    const char *offer = mg_get_header(conn, "Sec-WebSocket-Protocol");
    int version = server_version(copy->cfg, offer);
    if (vn_unique_init(&copy->unique, copy, conn) || vn_web_cores_init(copy) ||
        vn_channel_choose(copy, version, offer, version == VN_PROTOCOL_2 ? VN_PROTOCOL_TOKEN_2 : nullptr)) {
        vn_unique_deit(&copy->unique);
        vn_lock_deit(&copy->lock);
        free(copy);
        return;
    }
    mg_set_user_connection_data(conn, copy);
}

void vn_server_close(mg_connection *conn, void *)
{
    auto *web = static_cast<vn_web *>(mg_get_user_connection_data(conn));
    if (!web)
        return;
    void *user_data = nullptr;
    if (web->cfg->closed && vn_web_user_data_(web, &user_data) == 0)
        web->cfg->closed(user_data, web);
    mg_set_user_connection_data(conn, nullptr);
    vn_unique_deit(&web->unique);
    vn_lock_deit(&web->lock);
    free(web);
}

void vn_client_close(mg_connection *conn, void *cbdata)
{
    auto *web = static_cast<vn_web *>(cbdata);
    if (!web)
        web = static_cast<vn_web *>(mg_get_user_data(mg_get_context(conn)));
    if (web)
        client_fail(web);
}

// ---------------------------------------------------------------- web objects

static int web_start_server(vn_web *w)
{
    vn_cfg *cfg = w->cfg;
    if (!cfg->certificate || !cfg->private_key)
        return syserr("server certificate or private key is not configured");
    std::string limit = std::to_string(vn_web_recv_limit(cfg->stack_size, VN_WEB_SERVER));
    std::string cap = std::to_string(cfg->max_connections);
    const char *options[] = {"passive_port",
                             w->url->port,
                             "ssl_certificate_buffer",
                             cfg->certificate,
                             "ssl_private_key_buffer",
                             cfg->private_key,
                             "websocket_max_frame_size",
                             limit.c_str(),
                             "event_loop",
                             cfg->event_loop ? "1" : "0",
                             cfg->max_connections ? "max_connections" : nullptr,
                             cap.c_str(),
                             nullptr,
                             nullptr};
    w->ctx = mg_start(w, options);
    if (!w->ctx)
        return 1;
    return mg_set_websocket_handler(w->ctx, w->url->path, vn_server_connect, vn_server_ready, vn_web_core_recv,
                                    vn_server_close, w);
}

// Settles the version from the server's answer and sends the first key
// message. Only an answer of exactly the second version's token to our offer
// is the second version; an echo of the whole list is a first-version server.
static int client_settle_version(vn_web *w, bool offered)
{
    const char *answer = w->client->protocol_answer;
    int version = offered ? vn_channel_answered(answer) : VN_PROTOCOL_1;
    if (version == VN_PROTOCOL_1 && w->cfg->minimum_protocol > VN_PROTOCOL_1)
        return syserr("refusing first-version channel with %s:%s: minimum protocol is %d", w->url->host, w->url->port,
                      w->cfg->minimum_protocol);
    if (vn_channel_choose(w, version, offered ? VN_PROTOCOL_OFFER : nullptr, answer))
        return 1;
    return vn_channel_start(w);
}

static int web_start_client(vn_web *w)
{
    uint32_t port = 0;
    if (!w->url->host || str_uint32(w->url->port, strlen(w->url->port), &port))
        return syserr("failed to connect to %s:%s", w->url->host ? w->url->host : "", w->url->port);
    // The channel state exists before the reader thread can deliver anything.
    if (vn_unique_init(&w->unique, w, nullptr) || vn_web_cores_init(w))
        return 1;
    w->client = static_cast<mg_client *>(calloc(1, sizeof(mg_client)));
    if (!w->client)
        return syserr("out of memory");
    w->client->data_handler = vn_web_core_recv;
    w->client->close_handler = vn_client_close;
    w->client->cbdata = w;
    w->client->init_handler = w->cfg->init_handler;
    w->client->init_data = w->cfg->init_data;
    // Raised to vn_web_recv_limit once the keys are agreed.
    w->client->max_frame_size = PRE_KEY_FRAME_MAX;
    bool offered = w->cfg->maximum_protocol >= VN_PROTOCOL_2;
    w->client->protocol_offer = offered ? VN_PROTOCOL_OFFER : nullptr;
    w->client->tls = w->cfg->client_tls;
    w->client->tls_ca_file = w->cfg->client_tls_ca;
    w->client->source_address = w->cfg->client_source;
    mg_connection *conn = mg_connect_websocket_client(w->url->host, w->url->port, w->url->path, w->client);
    if (!conn)
        return syserr("failed to connect to %s:%s", w->url->host, w->url->port);
    {
        vn_lock_guard guard(w->lock.mutex);
        if (!guard.held())
            return syserr("failed to lock web object");
        w->unique->conn = conn;
    }
    if (client_settle_version(w, offered))
        return 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(NEGOTIATION_WAIT_MS);
    while (!disconnected(w)) {
        if (vn_channel_agreed(w->unique))
            return 0;
        if (std::chrono::steady_clock::now() >= deadline)
            return syserr("key negotiation with %s:%s did not complete", w->url->host, w->url->port);
        // The reader thread signals each step; the timed wait is only a
        // safety net so a lost signal or a dead peer is noticed within two
        // seconds, well inside the negotiation's deadline.
        vn_cond_wait_timed(w->cond, 2000);
    }
    return syserr("connection to %s:%s closed during key negotiation", w->url->host, w->url->port);
}

int vn_web_init(vn_web **web, int kind, const char *url_text, vn_cfg *cfg, void *user_data)
{
    if (!web || *web || !url_text || !cfg)
        return syserr("invalid web object slot, url or config");
    if (kind != VN_WEB_CLIENT && kind != VN_WEB_SERVER)
        return syserr("%d is invalid websocket type", kind);
    if (!cfg->caller || cfg->stack_size == 0)
        return syserr("configuration has no caller or stack size");
    if (!cfg->has_channel_key || !cfg->has_verification)
        return syserr("channel key or verification block is not configured");
    auto *w = static_cast<vn_web *>(calloc(1, sizeof(vn_web)));
    if (!w)
        return syserr("failed to create web object");
    w->cfg = cfg;
    w->kind = kind;
    w->role = kind == VN_WEB_CLIENT ? "client" : "server";
    w->user_data = user_data;
    int rc = vn_url_init(&w->url, url_text, strlen(url_text));
    if (rc == 0 && (vn_lock_init(&w->lock) || vn_cond_init(&w->cond)))
        rc = syserr("failed to create web lock or event");
    if (rc == 0)
        rc = kind == VN_WEB_SERVER ? web_start_server(w) : web_start_client(w);
    if (rc == 0 && cfg->cycler)
        rc = vn_cycler_init(&w->cycler, w, cfg->cycler, cfg->cycler_ms);
    if (rc) {
        vn_web_deit(&w);
        return 1;
    }
    *web = w;
    return 0;
}

int vn_web_deit(vn_web **web)
{
    if (!web || !*web)
        return 1;
    vn_web *w = *web;
    vn_cycler_deit(&w->cycler);
    if (w->client) {
        if (w->client->conn)
            mg_close_connection(w->client->conn);  // joins the reader thread
        free(w->client);
        w->client = nullptr;
    }
    if (w->ctx) {
        mg_stop(w->ctx);  // ends every connection (each frees its copy)
        w->ctx = nullptr;
    }
    vn_unique_deit(&w->unique);
    if (!w->shared) {
        vn_cond_deit(&w->cond);
        vn_lock_deit(&w->lock);
        vn_url_deit(&w->url);
    }
    free(w);
    *web = nullptr;
    return 0;
}

// ---------------------------------------------------------------- sending

int vn_web_send_base(vn_web *web, const void *data, uint64_t length, vn_task **task, vn_buffer *task_buffer,
                     uint32_t tag, void *task_user_data)
{
    if (!web || !web->unique || (!data && length > 0))
        return syserr("invalid web object or message");
    vn_unique *u = web->unique;
    if (disconnected(web))
        return syserr("%s connection has failed", web->role ? web->role : "web");
    if (vn_lock_acquire(web->lock.mutex))
        return syserr("failed to lock web object");
    static const unsigned char empty[1] = {0};
    auto *message = const_cast<unsigned char *>(data ? static_cast<const unsigned char *>(data) : empty);
    vn_core *core = u->send;
    vn_core_iter_reset(core, message, length);
    vn_task *made = nullptr;
    int rc = 0;
    if (web->kind == VN_WEB_CLIENT) {
        if (++u->tag_counter == 0)
            u->tag_counter = 1;
        if (task) {
            if (*task || vn_task_init(&made, u->tag_counter, task_buffer, task_user_data) ||
                vn_tree_insert(u->tree, made)) {
                vn_task_deit(&made);
                rc = syserr("task node and task tree failed on task tag %u", u->tag_counter);
            }
        }
        core->tag = u->tag_counter;
    } else {
        core->tag = tag;
    }
    if (rc == 0) {
        int step;
        while ((step = vn_core_iter(core, u->conn, web)) == VN_CORE_NEXT) {
        }
        if (step != VN_CORE_DONE) {
            rc = 1;
            if (made) {
                vn_tree_delete(u->tree, made);
                vn_task_deit(&made);
            }
            client_fail(web);
        }
    }
    if (rc == 0 && made)
        *task = made;
    if (vn_lock_release(web->lock.mutex))
        return syserr("failed unlock web object");
    return rc;
}

int vn_web_send_framed(vn_web *web, const vn_buffer *frame, uint32_t tag)
{
    if (!web || !web->unique || web->kind != VN_WEB_SERVER || !frame || frame->length < VN_LZ4_HEADER_LENGTH)
        return syserr("invalid web object or message");
    vn_unique *u = web->unique;
    vn_lock_guard guard(web->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock web object");
    vn_core *core = u->send;
    vn_handle *lz4 = u->framing;
    if (!lz4)
        return syserr("channel keys are not agreed");
    // The state the compression handle leaves behind: the frame right after
    // the reserves of the handles that still run.
    vn_core_iter_reset(core, nullptr, 0);
    if (core->offset < VN_LZ4_HEADER_LENGTH || core->offset > core->size ||
        frame->length > core->size - (core->offset - VN_LZ4_HEADER_LENGTH))
        return syserr("message of %llu bytes exceeds the protocol stack",
                      static_cast<unsigned long long>(frame->length));
    core->offset -= VN_LZ4_HEADER_LENGTH;
    memcpy(core->buffer + core->offset, frame->data, frame->length);
    core->data = core->buffer + core->offset;
    core->length = frame->length;
    core->cursor = lz4->next;
    core->tag = tag;
    int step;
    while ((step = vn_core_iter(core, u->conn, web)) == VN_CORE_NEXT) {
    }
    return step == VN_CORE_DONE ? 0 : 1;
}

// ---------------------------------------------------------------- accessors

int vn_web_user_data_(vn_web *web, void **user_data)
{
    if (!web || !user_data)
        return syserr("invalid paramaters");
    // Set before the connection serves and never changed: no lock, which
    // the receiving thread would otherwise take once more per message.
    *user_data = web->user_data;
    return 0;
}

int vn_web_addr_remote_(vn_web *web, char **text, uint64_t *length)
{
    if (!web || !web->unique || !text || *text || !length)
        return syserr("invalid paramaters");
    char address[1025] = {0};
    if (mg_getremoteaddr(web->unique->conn, address, sizeof address))
        return syserr("failed to get remote address");
    uint64_t n = strnlen(address, sizeof address - 1);
    if (str_copy(text, address, n))
        return syserr("out of memory");
    *length = n;
    return 0;
}

int vn_web_conn_fail(vn_web *web)
{
    if (!web || !web->cond)
        return syserr("invalid paramaters");
    return vn_cond_signal(web->cond);
}

int vn_web_close(vn_web *web)
{
    if (!web || !web->unique)
        return syserr("invalid paramaters");
    vn_lock_guard guard(web->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock web object");
    if (!web->unique->conn)
        return 0;
    static const char empty[1] = {0};
    return mg_websocket_write(web->unique->conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, empty, 0) < 0;
}

int vn_web_task(vn_web *web, vn_task **task)
{
    if (!web || !web->unique || !task)
        return syserr("invalid paramaters");
    // Written by the receiving thread, which also runs the handlers that ask.
    vn_task *current = __atomic_load_n(&web->unique->current, __ATOMIC_ACQUIRE);
    if (!current)
        return syserr("failed to get task node");
    *task = current;
    return 0;
}

int vn_web_task_free(vn_web *web, vn_task **task)
{
    if (!web || !task || !*task)
        return syserr("invalid paramaters");
    vn_task *t = *task;
    {
        vn_lock_guard guard(web->lock.mutex);
        if (!guard.held())
            return syserr("failed to lock web object");
        if (web->unique && web->unique->tree)
            vn_tree_delete(web->unique->tree, t);
    }
    // A receiving thread that still holds the task releases it when the
    // owner's handler returns.
    if (vn_task_lock(t) || vn_task_unlock(t))
        return 1;
    vn_task_deit(task);
    return 0;
}

int vn_web_tag_(vn_web *web, uint32_t *tag)
{
    if (!web || !web->unique || !tag)
        return syserr("invalid paramaters");
    *tag = web->unique->recv->tag;
    return 0;
}

int vn_web_port_(vn_web *web, int *port)
{
    if (!web || !web->ctx || !port)
        return syserr("invalid paramaters");
    int p = mg_get_listening_port(web->ctx);
    if (p < 0)
        return syserr("server is not listening");
    *port = p;
    return 0;
}

int vn_web_message_buffer_(vn_web *web, vn_buffer **buffer)
{
    if (!web || !web->unique || !buffer)
        return syserr("invalid paramaters");
    *buffer = web->unique->message;
    return 0;
}
