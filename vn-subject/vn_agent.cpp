#include "vn_agent.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vn_buffer.h"
#include "vn_crypt.h"
#include "vn_db.h"
#include "vn_dispatch.h"
#include "vn_error.h"
#include "vn_misc.h"
#include "vn_msg.h"
#include "vn_protocol.h"
#include "vn_read_pool.h"
#include "vn_target_hash.h"
#include "vn_thread.h"
#include "vn_verifier.h"
#include "vn_web_key2.h"

struct vn_agent {
    std::mutex lock;  // guards uuid, digest and the verifiers; the rest is fixed once serving starts
    std::vector<vn_target *> targets;
    std::string hostname, platform, version, path;
    int port = 0;
    std::string uuid;
    std::string digest;  // lower-case hex, empty when unknown
    // The verifier the coordinator gave for verifier_uuid, when it gave one.
    bool has_verifier = false;
    std::string verifier_uuid;
    std::array<unsigned char, VN_VERIFIER_LENGTH> verifier{};
    // The installation's channel key, which salts the master, and the
    // master derived from the digest (once: each verifier is then an HMAC).
    bool has_installation = false;
    std::array<unsigned char, VN_VERIFIER_INSTALLATION_LENGTH> installation{};
    bool has_master = false;
    std::array<unsigned char, VN_VERIFIER_MASTER_LENGTH> master{};
    // A login that arrives before the coordinator's answer waits this long
    // for it (0: not at all); set_digest and set_verifier signal it.
    uint64_t await_ms = 0;
    std::condition_variable credentials_known;
    uint64_t fragment = 0;
    unsigned read_workers = 0;
    const vn_agent_fault *fault = nullptr;
    vn_syslog *log = nullptr;
    vn_agent_notify_cb notify = nullptr;
    void *notify_user = nullptr;
    vn_agent_shutdown_cb shutdown = nullptr;
    void *shutdown_user = nullptr;
    vn_agent_login_cb login_check = nullptr;
    void *login_user = nullptr;
    std::string username;  // the configured examiner, empty when only a digest or verifier names it

    ~vn_agent()
    {
        for (auto *&t : targets)
            vn_target_deit(&t);
        OPENSSL_cleanse(digest.data(), digest.size());
        OPENSSL_cleanse(verifier.data(), verifier.size());
        OPENSSL_cleanse(master.data(), master.size());
    }
};

// The connection's target hash: one at a time, on a thread of its own, so
// the connection's other requests are served meanwhile. Ending the
// connection cancels it: the hash stops before its next block.
struct hash_worker {
    std::thread thread;
    std::atomic<bool> cancel{false};
    std::atomic<bool> running{true};

    ~hash_worker()
    {
        cancel.store(true);
        if (thread.joinable())
            thread.join();
    }
};

struct vn_peer {
    vn_agent *agent = nullptr;
    std::string remote;  // the examiner's address
    std::string local;   // the agent's address on this connection
    bool logged_in = false;
    std::string username;
    std::set<uint64_t> targets;           // logged in on this connection
    vn_buffer *message = nullptr;         // JSON responses
    std::vector<unsigned char> fragment;  // read responses of the request's thread
    std::mutex read_lock;                 // guards data_sent and dropped for the workers
    uint64_t data_sent = 0;               // read data bytes, for the injected drop
    bool dropped = false;                 // a worker ended the connection
    std::atomic<int> in_flight{0};        // reads handed to the workers and not yet answered
    std::unique_ptr<vn_read_pool> reads;  // started at the first read; stopped first
    std::unique_ptr<hash_worker> hash;    // the last target hash; cancelled and joined first
    // Second-version channel: logins prove the verifier over this binding.
    bool proof_login = false;
    unsigned char binding[VN_KEY2_BINDING_LENGTH] = {0};

    ~vn_peer()
    {
        hash.reset();
        reads.reset();
        vn_buffer_deit(&message);
    }
};

namespace {

constexpr int LOGIN_FAILURE_DELAY_MS = 200;

// Audit event: a line for the operator and a notification for the coordinator.
void audit(vn_agent *agent, unsigned level, const std::string &text)
{
    if (agent->log)
        vn_syslog_log(agent->log, level, "%s.\n", text.c_str());
    if (agent->notify)
        agent->notify(agent->notify_user, level, text.c_str());
}

// Texts from peers go into log lines only in printable form.
std::string printable(const char *text, uint64_t length)
{
    std::string out;
    for (uint64_t i = 0; i < length && i < 256; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7f && c != '\'') ? char(c) : '?';
    }
    return out;
}

vn_target *find_target(vn_agent *agent, uint64_t id)
{
    for (auto *t : agent->targets)
        if (t->id == id)
            return t;
    return nullptr;
}

const char *error_text(uint32_t code)
{
    switch (code) {
    case VN_ES_E_DECODE: return "failed to decode the request object";
    case VN_ES_E_AUTH: return "failed to authenticate";
    case VN_ES_E_LOGIN: return "not logged in";
    case VN_ES_E_TARGET: return "no such target";
    case VN_ES_E_TARGET_LOGIN: return "target is not logged in";
    case VN_ES_E_IO: return "failed to read target";
    case VN_ES_E_RANGE: return "range is beyond the target";
    case VN_ES_E_CHUNKS: return "too many chunks for one answer";
    case VN_ES_E_BUSY: return "a hash is already running on this connection";
    default: return "failed on general exception";
    }
}

struct sender {
    vn_peer *peer;
    vn_agent_send_cb send;
    vn_agent_drop_cb drop;
    void *ctx;
    uint32_t tag;

    int raw(const unsigned char *data, uint64_t length) const
    {
        if (send(ctx, tag, data, length))
            return syserr("failed to send response to %s", peer->remote.c_str());
        return 0;
    }

    int status(uint8_t opcode) const
    {
        vn_ptc_msg msg{};
        if (vn_ptc_res_header(peer->message, opcode, 0, &msg))
            return 1;
        return raw(msg.data, msg.length);
    }

    int json(uint8_t opcode, vn_json_obj *obj) const
    {
        vn_ptc_msg msg{};
        if (vn_ptc_res_json(peer->message, obj, opcode, 0, &msg))
            return 1;
        return raw(msg.data, msg.length);
    }

    int error(uint8_t opcode, uint32_t code) const
    {
        vn_ptc_msg msg{};
        if (vn_msg_error_build(peer->message, opcode, code, error_text(code), &msg))
            return syserr("failed to compose error response %u", code);
        return raw(msg.data, msg.length);
    }

    // A read response in the read form: data (already after the header in
    // the fragment buffer) or, for a failure, {"error": text} as its data.
    int read_response(uint32_t target, uint32_t code, uint64_t offset, uint64_t length, bool last) const
    {
        return read_response(peer->fragment, target, code, offset, length, last);
    }

    int read_response(std::vector<unsigned char> &f, uint32_t target, uint32_t code, uint64_t offset, uint64_t length,
                      bool last) const
    {
        if (code != 0) {
            std::string body = std::string("{\"error\": \"") + error_text(code) + "\"}";
            length = body.size() + 1;
            if (f.size() < VN_PTC_HEADER_LENGTH + length)
                f.resize(VN_PTC_HEADER_LENGTH + length);
            memcpy(f.data() + VN_PTC_HEADER_LENGTH, body.c_str(), length);
        }
        vn_msg_read_res res{target, code, offset, length, last ? VN_READ_LAST : 0, nullptr};
        if (vn_msg_read_res_header(f.data(), &res))
            return 1;
        return raw(f.data(), VN_PTC_HEADER_LENGTH + length);
    }
};

// ---------------------------------------------------------------- requests

// What a request's target must be before its handler runs.
enum class target_rule {
    none,       // no target
    exists,     // the target named by "id" exists
    logged_in,  // ... and is logged in on this connection
};

// What the body must be, parsed by its codec (vn_msg.h) before the handler
// runs.
enum class body_rule {
    none,    // not read: any JSON body, or none
    login,   // {"username", "password"}; {"username", "uuid", "proof"} on a second-version channel
    target,  // {"id": n}
    read,    // the read form of the header
    hash,    // {"id", "offset", "length", "algorithms", "chunk"}
};

// Which channel versions know the request. On a first-version channel a
// second-version request is an unknown opcode of that version.
enum class channel_rule {
    any,
    second,
};

// A request that passed validation: what its handler may rely on.
struct es_request {
    vn_msg_login login{};         // logins
    uint64_t id = 0;              // the target id (requests with a target)
    vn_target *target = nullptr;  // that target (requests with a target)
    vn_msg_read_req read{};       // reads
    vn_msg_hash_req hash{};       // target hashes
};

// What a handler did: answered the request itself (result: 0 keeps the
// connection, 1 drops it), or refused it with a status, which the driver
// answers from its one refusal point.
struct es_outcome {
    int result = 0;
    uint32_t refusal = 0;
};
es_outcome answered(int result)
{
    return {result, 0};
}
es_outcome refused(uint32_t status)
{
    return {0, status};
}

typedef es_outcome (*es_handler)(vn_peer *peer, const sender &out, const es_request &req);

es_outcome handle_login(vn_peer *peer, const sender &out, const es_request &req);
es_outcome handle_info(vn_peer *peer, const sender &out, const es_request &req);
es_outcome handle_target_list(vn_peer *peer, const sender &out, const es_request &req);
es_outcome handle_target_login(vn_peer *peer, const sender &out, const es_request &req);
es_outcome handle_target_logout(vn_peer *peer, const sender &out, const es_request &req);
es_outcome handle_read(vn_peer *peer, const sender &out, const es_request &req);
es_outcome handle_shutdown(vn_peer *peer, const sender &out, const es_request &req);
es_outcome handle_echo(vn_peer *peer, const sender &out, const es_request &req);
es_outcome handle_hash(vn_peer *peer, const sender &out, const es_request &req);

struct es_rule {
    uint8_t opcode;
    uint8_t response;
    bool needs_login;
    target_rule target;
    body_rule body;
    channel_rule channel;
    es_handler handler;
};

// Every request an examiner may send, and what it needs first.
// clang-format off
constexpr es_rule ES_RULES[] = {
    // request            response                 login  target                  body               channel              handler
    {VN_ES_SUBJECT_LOGIN, VN_ES_SUBJECT_LOGIN_RES, false, target_rule::none,      body_rule::login,  channel_rule::any,    handle_login},
    {VN_ES_SUBJECT_INFO,  VN_ES_SUBJECT_INFO_RES,  true,  target_rule::none,      body_rule::none,   channel_rule::any,    handle_info},
    {VN_ES_TARGET_LIST,   VN_ES_TARGET_LIST_RES,   true,  target_rule::none,      body_rule::none,   channel_rule::any,    handle_target_list},
    {VN_ES_TARGET_LOGIN,  VN_ES_TARGET_LOGIN_RES,  true,  target_rule::exists,    body_rule::target, channel_rule::any,    handle_target_login},
    {VN_ES_TARGET_LOGOUT, VN_ES_TARGET_LOGOUT_RES, true,  target_rule::logged_in, body_rule::target, channel_rule::any,    handle_target_logout},
    {VN_ES_TARGET_READ,   VN_ES_TARGET_READ_RES,   true,  target_rule::logged_in, body_rule::read,   channel_rule::any,    handle_read},
    {VN_ES_SHUTDOWN,      VN_ES_SHUTDOWN_RES,      true,  target_rule::none,      body_rule::none,   channel_rule::any,    handle_shutdown},
    {VN_ES_ECHO,          VN_ES_ECHO_RES,          true,  target_rule::none,      body_rule::none,   channel_rule::any,    handle_echo},
    {VN_ES_TARGET_HASH,   VN_ES_TARGET_HASH_RES,   true,  target_rule::logged_in, body_rule::hash,   channel_rule::second, handle_hash},
};
// clang-format on

// The one refusal point: the rule's response with the status, in the rule's
// wire format. 0 keeps the connection.
int refuse_request(const sender &out, const es_rule &rule, const es_request &req, uint32_t code)
{
    if (rule.body == body_rule::read)
        return out.read_response(req.read.target, code, req.read.offset, 0, true);
    return out.error(rule.response, code);
}

// A message released with its decoded JSON body.
struct decoded {
    vn_ptc_req req{};
    ~decoded() { vn_ptc_req_deit(&req); }
};

// The body's members, by the rule's codec.
int parse_body(vn_peer *peer, const es_rule &rule, vn_json_obj *json, es_request &req)
{
    vn_msg_target target{};
    switch (rule.body) {
    case body_rule::login: return vn_msg_login_parse(json, peer->proof_login, &req.login);
    case body_rule::target:
        if (vn_msg_target_parse(json, &target))
            return 1;
        req.id = target.id;
        return 0;
    case body_rule::hash:
        if (vn_msg_hash_req_parse(json, &req.hash))
            return 1;
        req.id = req.hash.id;
        return 0;
    case body_rule::none:
    case body_rule::read: return 0;
    }
    return 1;
}

// The one validation point: decodes the message in the rule's format, then
// checks, in this order, the login, the body's members and the target.
// Returns 0 with req filled when the handler may run, else the status to
// refuse the request with.
uint32_t validate_request(vn_peer *peer, const es_rule &rule, unsigned char *data, uint64_t length, decoded &body,
                          es_request &req)
{
    if (rule.body == body_rule::read) {
        if (vn_msg_read_req_parse(data, length, &req.read))
            return VN_ES_E_DECODE;
        req.id = req.read.target;
    } else if (vn_ptc_req_init(&body.req, data, length)) {
        return VN_ES_E_DECODE;
    }
    if (rule.needs_login && !peer->logged_in)
        return VN_ES_E_LOGIN;
    if (parse_body(peer, rule, body.req.json, req))
        return VN_ES_E_DECODE;
    if (rule.target == target_rule::none)
        return 0;
    req.target = find_target(peer->agent, req.id);
    if (!req.target)
        return VN_ES_E_TARGET;
    if (rule.target == target_rule::logged_in && !peer->targets.count(req.id))
        return VN_ES_E_TARGET_LOGIN;
    return 0;
}

// One request of the connection through ES_RULES (vn_dispatch.h). Results:
// 0 keeps the connection, 1 drops it.
struct es_conversation {
    vn_peer *peer;
    const sender &out;
    unsigned char *data;
    uint64_t length;
    decoded body;
    es_request req;

    int unknown(uint8_t opcode)
    {
        // Not a request of this protocol: ignored, like the coordinator does.
        syserr("ignoring opcode %u from %s", unsigned(opcode), peer->remote.c_str());
        return 0;
    }
    uint32_t validate(const es_rule &rule) { return validate_request(peer, rule, data, length, body, req); }
    uint32_t handle(const es_rule &rule, int *result)
    {
        es_outcome outcome = rule.handler(peer, out, req);
        *result = outcome.result;
        return outcome.refusal;
    }
    int refuse(const es_rule &rule, uint32_t code) { return refuse_request(out, rule, req, code); }
};

// ---------------------------------------------------------------- handlers

// Whether the login request proves the credentials: the password on a
// first-version channel, the proof of the verifier on a second-version one
// (the password never travels there).
bool login_valid(vn_peer *peer, const vn_msg_login &login)
{
    if (!peer->proof_login)
        return vn_agent_check_login(peer->agent, login.username, login.username_length, login.password,
                                    login.password_length) == 0;
    unsigned char given[VN_LOGIN_PROOF_LENGTH];
    if (vn_hex_decode(login.proof, login.proof_length, given, sizeof given))
        return false;
    return vn_agent_check_proof(peer->agent, login.uuid, login.uuid_length, peer->binding, given) == 0;
}

// A proof covers the credentials, not the name the login gives: with a
// configured user, a login naming another is refused.
bool name_valid(vn_agent *agent, const vn_msg_login &login)
{
    std::lock_guard<std::mutex> hold(agent->lock);
    return agent->username.empty() ||
           (login.username && std::string(login.username, login.username_length) == agent->username);
}

es_outcome handle_login(vn_peer *peer, const sender &out, const es_request &req)
{
    vn_agent *agent = peer->agent;
    std::string name = printable(req.login.username, req.login.username_length);
    if (!name_valid(agent, req.login)) {
        peer->logged_in = false;
        audit(agent, VN_LOG_DIAGNOSTIC,
              "login refused for '" + name + "' from " + peer->remote + ": not the configured user");
        std::this_thread::sleep_for(std::chrono::milliseconds(LOGIN_FAILURE_DELAY_MS));
        return refused(VN_ES_E_AUTH);
    }
    if (!login_valid(peer, req.login) || (agent->login_check && agent->login_check(agent->login_user, out.ctx))) {
        peer->logged_in = false;
        audit(agent, VN_LOG_DIAGNOSTIC, "login refused for '" + name + "' from " + peer->remote);
        // Slows guessing on one connection; other connections are not held up.
        std::this_thread::sleep_for(std::chrono::milliseconds(LOGIN_FAILURE_DELAY_MS));
        return refused(VN_ES_E_AUTH);
    }
    peer->logged_in = true;
    peer->username = name;
    audit(agent, VN_LOG_PROGRESS, "examiner '" + name + "' logged in from " + peer->remote);
    return answered(out.status(VN_ES_SUBJECT_LOGIN_RES));
}

int send_json_response(const sender &out, uint8_t opcode, vn_json_obj *obj)
{
    int rc = out.json(opcode, obj);
    vn_json_obj_deit(&obj);
    return rc;
}

es_outcome handle_info(vn_peer *peer, const sender &out, const es_request &)
{
    vn_json_obj *obj = nullptr;
    if (vn_agent_subject(peer->agent, peer->local.empty() ? nullptr : peer->local.c_str(), &obj))
        return refused(VN_ES_E_GENERAL);
    return answered(send_json_response(out, VN_ES_SUBJECT_INFO_RES, obj));
}

es_outcome handle_target_list(vn_peer *peer, const sender &out, const es_request &)
{
    vn_json_obj *obj = nullptr;
    if (vn_agent_targets(peer->agent, &obj))
        return refused(VN_ES_E_GENERAL);
    return answered(send_json_response(out, VN_ES_TARGET_LIST_RES, obj));
}

void audit_target(vn_peer *peer, const vn_target *t, const char *how)
{
    audit(peer->agent, VN_LOG_PROGRESS,
          std::string("target '") + t->name + "' logged " + how + " by '" + peer->username + "' from " + peer->remote);
}

es_outcome handle_target_login(vn_peer *peer, const sender &out, const es_request &req)
{
    peer->targets.insert(req.id);
    audit_target(peer, req.target, "into");
    return answered(out.status(VN_ES_TARGET_LOGIN_RES));
}

es_outcome handle_target_logout(vn_peer *peer, const sender &out, const es_request &req)
{
    peer->targets.erase(req.id);
    audit_target(peer, req.target, "out of");
    return answered(out.status(VN_ES_TARGET_LOGOUT_RES));
}

es_outcome handle_echo(vn_peer *, const sender &out, const es_request &)
{
    return answered(out.status(VN_ES_ECHO_RES));
}

es_outcome handle_shutdown(vn_peer *peer, const sender &out, const es_request &)
{
    vn_agent *agent = peer->agent;
    audit(agent, VN_LOG_PROGRESS, "shutdown requested by '" + peer->username + "' from " + peer->remote);
    int rc = out.status(VN_ES_SHUTDOWN_RES);
    if (agent->shutdown)
        agent->shutdown(agent->shutdown_user);
    return answered(rc);
}

// The fault filter's word on the next n bytes at offset (vn_agent_fault).
int fragment_fault(vn_peer *peer, uint64_t offset, uint64_t *n)
{
    const vn_agent_fault *f = peer->agent->fault;
    if (!f || !f->fragment)
        return VN_AGENT_FAULT_NONE;
    uint64_t sent = 0, asked = *n;
    {
        std::lock_guard<std::mutex> hold(peer->read_lock);
        sent = peer->data_sent;
    }
    int fault = f->fragment(f->user, offset, sent, n);
    *n = std::min(*n, asked);
    return fault;
}

void count_sent(vn_peer *peer, uint64_t n)
{
    std::lock_guard<std::mutex> hold(peer->read_lock);
    peer->data_sent += n;
}

// Serves one read into buffer: fragments of at most the request's limit
// (and the agent's own), the last flagged. An I/O error ends that read with
// 768; the connection stays. Returns 1 only when the connection must be
// dropped.
int serve_read(vn_peer *peer, const sender &out, vn_target *t, const vn_msg_read_req &h,
               std::vector<unsigned char> &buffer)
{
    vn_agent *agent = peer->agent;
    if (agent->fault && agent->fault->before_read)
        agent->fault->before_read(agent->fault->user);

    uint64_t limit = h.limit == 0 || h.limit > VN_READ_MAX_FRAGMENT ? VN_READ_MAX_FRAGMENT : h.limit;
    if (agent->fragment && agent->fragment < limit)
        limit = agent->fragment;
    // A read reaching past the end gets the bytes that exist; one at or
    // past the end gets a single empty, final fragment.
    uint64_t available = h.offset >= t->size ? 0 : t->size - h.offset;
    uint64_t end = h.offset + std::min(h.size, available);
    uint64_t offset = h.offset;
    try {
        if (buffer.size() < VN_PTC_HEADER_LENGTH + limit)
            buffer.resize(VN_PTC_HEADER_LENGTH + limit);
    } catch (const std::bad_alloc &) {
        return syserr("out of memory");
    }
    do {
        uint64_t n = end - offset < limit ? end - offset : limit;
        int fault = fragment_fault(peer, offset, &n);
        bool drop = fault == VN_AGENT_FAULT_DROP;
        if (fault == VN_AGENT_FAULT_FAIL)
            return out.read_response(buffer, h.target, VN_ES_E_IO, offset, 0, true);
        uint64_t got = 0;
        if (n > 0 && vn_target_read_(t, offset, buffer.data() + VN_PTC_HEADER_LENGTH, n, &got))
            return out.read_response(buffer, h.target, VN_ES_E_IO, offset, 0, true);
        bool last = !drop && (got < n || offset + got >= end);
        if (out.read_response(buffer, h.target, 0, offset, got, last))
            return 1;
        count_sent(peer, got);
        offset += got;
        if (drop) {
            std::lock_guard<std::mutex> hold(peer->read_lock);
            syserr("dropping connection to %s after %llu bytes of read data", peer->remote.c_str(),
                   static_cast<unsigned long long>(peer->data_sent));
            return 1;
        }
        if (last)
            return 0;
    } while (true);
}

// Ends the connection from a worker thread, once.
void end_connection(vn_peer *peer, const sender &out)
{
    {
        std::lock_guard<std::mutex> hold(peer->read_lock);
        if (peer->dropped)
            return;
        peer->dropped = true;
    }
    if (out.drop)
        out.drop(out.ctx);
}

// A worker's read. Once one read ended the connection, the reads still
// queued are not served: nothing more goes out on it.
void worker_read(vn_peer *peer, const sender &out, vn_target *t, const vn_msg_read_req &h,
                 std::vector<unsigned char> &buffer)
{
    {
        std::lock_guard<std::mutex> hold(peer->read_lock);
        if (peer->dropped)
            return;
    }
    if (serve_read(peer, out, t, h, buffer) == 0)
        return;
    end_connection(peer, out);
}

// Reads up to this size are served by the receiving thread itself while no
// other read of the connection is in flight: a reader at depth 1 then pays
// no hand-off to a worker.
constexpr uint64_t INLINE_READ_MAX = 128 * 1024;

// A read: served by the connection's workers when the agent has them (any
// number in flight, answered in any order), else here and now.
es_outcome handle_read(vn_peer *peer, const sender &out, const es_request &req)
{
    vn_agent *agent = peer->agent;
    if (agent->read_workers == 0 || !out.drop ||
        (req.read.size <= INLINE_READ_MAX && peer->in_flight.load(std::memory_order_acquire) == 0))
        return answered(serve_read(peer, out, req.target, req.read, peer->fragment));
    if (!peer->reads) {
        try {
            peer->reads = std::make_unique<vn_read_pool>(agent->read_workers, 4 * agent->read_workers);
        } catch (const std::bad_alloc &) {
            return answered(syserr("out of memory"));
        }
    }
    vn_target *t = req.target;
    vn_msg_read_req h = req.read;
    sender copy = out;
    bool queued = false;
    peer->in_flight.fetch_add(1, std::memory_order_acq_rel);
    try {
        queued = peer->reads->submit([peer, copy, t, h](std::vector<unsigned char> &buffer) {
            worker_read(peer, copy, t, h, buffer);
            peer->in_flight.fetch_sub(1, std::memory_order_acq_rel);
        });
    } catch (const std::bad_alloc &) {
        queued = false;
    }
    if (!queued)
        peer->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    // No worker could start: this thread serves the read itself.
    return answered(queued ? 0 : serve_read(peer, out, req.target, req.read, peer->fragment));
}

// ---------------------------------------------------------------- target hash

// How often a hash tells its examiner how far it got.
constexpr auto HASH_PROGRESS_EVERY = std::chrono::milliseconds(500);

// What a hash's thread works with: its own message buffer (the request
// thread keeps the peer's), and the progress last sent.
struct hash_run {
    vn_peer *peer;
    hash_worker *worker;
    sender out;
    vn_target *target;
    uint64_t length;
    std::string what;  // for the log; the peer's names may change meanwhile
    vn_buffer *message = nullptr;
    std::chrono::steady_clock::time_point started, reported;
    bool lost = false;  // a send failed: the connection is ending

    ~hash_run() { vn_buffer_deit(&message); }

    int send(const vn_ptc_msg &msg)
    {
        if (out.raw(msg.data, msg.length)) {
            lost = true;
            return 1;
        }
        return 0;
    }
};

uint64_t bytes_per_second(uint64_t done, std::chrono::steady_clock::duration elapsed)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return us > 0 ? uint64_t(double(done) * 1e6 / double(us)) : 0;
}

// The fault filter's word on a block, as on a read's fragment; the test
// build's delay slows every block.
int hash_check_read(void *user, uint64_t offset, uint64_t n)
{
    auto *run = static_cast<hash_run *>(user);
    const vn_agent_fault *f = run->peer->agent->fault;
    if (f && f->before_read)
        f->before_read(f->user);
    uint64_t probe = n;  // a cut is a read's matter, not a hash's
    return fragment_fault(run->peer, offset, &probe) == VN_AGENT_FAULT_FAIL;
}

int hash_tick(void *user, uint64_t done)
{
    auto *run = static_cast<hash_run *>(user);
    if (run->worker->cancel.load())
        return 1;
    auto now = std::chrono::steady_clock::now();
    if (now - run->reported < HASH_PROGRESS_EVERY)
        return 0;
    run->reported = now;
    vn_msg_hash_progress p{done, run->length, bytes_per_second(done, now - run->started)};
    vn_ptc_msg msg{};
    if (vn_msg_hash_progress_build(run->message, &p, &msg))
        return 0;  // a progress line lost is no reason to stop
    return run->send(msg);
}

int send_hash_result(hash_run &run, const vn_msg_hash_req &h, uint64_t offset, const vn_target_hash_result &r)
{
    vn_msg_hash_res res{};
    res.algorithms = h.algorithms;
    auto copy = [](char *slot, const std::string &hex) { memcpy(slot, hex.c_str(), hex.size() + 1); };
    if (h.algorithms & VN_HASH_MD5)
        copy(res.md5, r.md5);
    if (h.algorithms & VN_HASH_SHA1)
        copy(res.sha1, r.sha1);
    if (h.algorithms & VN_HASH_SHA256)
        copy(res.sha256, r.sha256);
    res.offset = offset;
    res.length = run.length;
    vn_ptc_msg msg{};
    if (vn_msg_hash_res_build(run.message, &res, r.chunks.data(), r.chunk_count, &msg))
        return syserr("failed to compose the hash response");
    return run.send(msg);
}

int send_hash_failure(hash_run &run, uint32_t code, bool has_offset, uint64_t offset)
{
    vn_ptc_msg msg{};
    if (vn_msg_hash_fail_build(run.message, code, error_text(code), has_offset, offset, &msg))
        return syserr("failed to compose the hash failure");
    return run.send(msg);
}

void hash_main(hash_run *run_ptr, vn_msg_hash_req h, uint64_t offset)
{
    std::unique_ptr<hash_run> run(run_ptr);
    vn_agent *agent = run->peer->agent;
    vn_target_hash_job job{offset, run->length, h.algorithms, h.chunk, run.get(), hash_check_read, hash_tick};
    vn_target_hash_result result{};
    run->started = run->reported = std::chrono::steady_clock::now();
    int rc = vn_target_hash(run->target, &job, &result);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run->started).count();
    const std::string &what = run->what;
    if (rc == VN_TARGET_HASH_DONE) {
        send_hash_result(*run, h, offset, result);
        if (agent->log)
            vn_syslog_log(agent->log, VN_LOG_PROGRESS, "%s: %llu bytes in %.1f seconds.\n", what.c_str(),
                          static_cast<unsigned long long>(run->length), seconds);
    } else if (rc == VN_TARGET_HASH_READ_ERROR) {
        send_hash_failure(*run, VN_ES_E_IO, true, result.error_offset);
        if (agent->log)
            vn_syslog_log(agent->log, VN_LOG_DIAGNOSTIC, "%s failed to read at offset %llu.\n", what.c_str(),
                          static_cast<unsigned long long>(result.error_offset));
    } else if (rc == VN_TARGET_HASH_STOPPED) {
        if (agent->log && !run->lost)
            vn_syslog_log(agent->log, VN_LOG_PROGRESS, "%s cancelled (connection closed).\n", what.c_str());
    } else {
        send_hash_failure(*run, VN_ES_E_GENERAL, false, 0);
    }
    if (run->lost)
        end_connection(run->peer, run->out);
    run->worker->running.store(false);
}

// A target hash: checked against the target here, computed on the
// connection's hash thread, answered from there (progress, then the
// digests or the failure).
es_outcome handle_hash(vn_peer *peer, const sender &out, const es_request &req)
{
    const vn_msg_hash_req &h = req.hash;
    vn_target *t = req.target;
    if (h.offset > t->size || (!h.whole && h.length > t->size - h.offset))
        return refused(VN_ES_E_RANGE);
    uint64_t length = h.whole ? t->size - h.offset : h.length;
    if (h.chunk && length / h.chunk + (length % h.chunk ? 1 : 0) > VN_HASH_CHUNKS_MAX)
        return refused(VN_ES_E_CHUNKS);
    if (peer->hash && peer->hash->running.load())
        return refused(VN_ES_E_BUSY);
    peer->hash.reset();  // the last one has ended: its thread is joined
    auto *run = new (std::nothrow) hash_run{peer, nullptr, out, t, length, {}, nullptr, {}, {}, false};
    if (!run || vn_buffer_init(&run->message, 0)) {
        delete run;
        return refused(VN_ES_E_GENERAL);
    }
    try {
        run->what = std::string("hash of target '") + t->name + "' for '" + peer->username + "' from " + peer->remote;
        peer->hash = std::make_unique<hash_worker>();
        run->worker = peer->hash.get();
        peer->hash->thread = std::thread(hash_main, run, h, h.offset);
    } catch (const std::exception &) {
        peer->hash.reset();
        delete run;
        return refused(VN_ES_E_GENERAL);
    }
    audit(peer->agent, VN_LOG_PROGRESS,
          std::string("target '") + t->name + "' hashed (" + std::to_string(length) + " bytes at offset " +
              std::to_string(h.offset) + ") by '" + peer->username + "' from " + peer->remote);
    return answered(0);
}

}  // namespace

// ---------------------------------------------------------------- agent

int vn_agent_init(vn_agent **agent, const vn_agent_cfg *cfg)
{
    if (!agent || *agent || !cfg || !cfg->hostname || !cfg->platform || !cfg->version || !cfg->path)
        return syserr("invalid agent slot or configuration");
    auto *a = new (std::nothrow) vn_agent;
    if (!a)
        return syserr("out of memory");
    try {
        a->hostname = cfg->hostname;
        a->platform = cfg->platform;
        a->version = cfg->version;
        a->path = cfg->path;
    } catch (const std::bad_alloc &) {
        delete a;
        return syserr("out of memory");
    }
    a->fragment = cfg->fragment;
    a->read_workers = cfg->read_workers;
    a->fault = cfg->fault;
    a->log = cfg->log;
    if (cfg->installation) {
        memcpy(a->installation.data(), cfg->installation, a->installation.size());
        a->has_installation = true;
    }
    *agent = a;
    return 0;
}

int vn_agent_deit(vn_agent **agent)
{
    if (!agent || !*agent)
        return 1;
    delete *agent;
    *agent = nullptr;
    return 0;
}

int vn_agent_add_target(vn_agent *agent, vn_target **target)
{
    if (!agent || !target || !*target) {
        vn_target_deit(target);
        return syserr("invalid agent or target");
    }
    for (auto *t : agent->targets)
        if (strcmp(t->name, (*target)->name) == 0) {
            syserr("two targets are named %s", t->name);
            vn_target_deit(target);
            return 1;
        }
    try {
        agent->targets.push_back(*target);
    } catch (const std::bad_alloc &) {
        vn_target_deit(target);
        return syserr("out of memory");
    }
    *target = nullptr;
    return 0;
}

uint64_t vn_agent_target_count(vn_agent *agent)
{
    return agent ? agent->targets.size() : 0;
}

vn_target *vn_agent_target_at(vn_agent *agent, uint64_t index)
{
    return agent && index < agent->targets.size() ? agent->targets[index] : nullptr;
}

int vn_agent_set_port(vn_agent *agent, int port)
{
    if (!agent || port <= 0 || port > 65535)
        return syserr("invalid agent or port %d", port);
    agent->port = port;
    return 0;
}

int vn_agent_set_notify(vn_agent *agent, vn_agent_notify_cb notify, void *user)
{
    if (!agent)
        return syserr("invalid agent");
    agent->notify = notify;
    agent->notify_user = user;
    return 0;
}

int vn_agent_set_shutdown(vn_agent *agent, vn_agent_shutdown_cb shutdown, void *user)
{
    if (!agent)
        return syserr("invalid agent");
    agent->shutdown = shutdown;
    agent->shutdown_user = user;
    return 0;
}

int vn_agent_set_digest(vn_agent *agent, const char *digest, uint64_t length)
{
    if (!agent || !digest || length != VN_DIGEST_LENGTH)
        return syserr("invalid agent or credential digest of %llu characters", static_cast<unsigned long long>(length));
    std::string text(digest, length);
    for (char &c : text) {
        if (!isxdigit(static_cast<unsigned char>(c))) {
            OPENSSL_cleanse(text.data(), text.size());
            return syserr("credential digest is not hexadecimal");
        }
        c = char(tolower(static_cast<unsigned char>(c)));
    }
    std::lock_guard<std::mutex> hold(agent->lock);
    OPENSSL_cleanse(agent->digest.data(), agent->digest.size());
    agent->digest.swap(text);
    OPENSSL_cleanse(text.data(), text.size());
    agent->has_verifier = false;
    OPENSSL_cleanse(agent->verifier.data(), agent->verifier.size());
    agent->has_master = false;
    OPENSSL_cleanse(agent->master.data(), agent->master.size());
    agent->credentials_known.notify_all();
    return 0;
}

int vn_agent_set_verifier(vn_agent *agent, const char *verifier, uint64_t length, const char *uuid,
                          uint64_t uuid_length)
{
    std::array<unsigned char, VN_VERIFIER_LENGTH> value{};
    if (!agent || vn_hex_decode(verifier, length, value.data(), value.size()))
        return syserr("invalid agent or verifier of %llu characters", static_cast<unsigned long long>(length));
    if (!vn_uuid_is_valid(uuid, uuid_length))
        return syserr("invalid verifier uuid");
    std::lock_guard<std::mutex> hold(agent->lock);
    agent->verifier = value;
    OPENSSL_cleanse(value.data(), value.size());
    agent->verifier_uuid.assign(uuid, uuid_length);
    agent->has_verifier = true;
    OPENSSL_cleanse(agent->digest.data(), agent->digest.size());
    agent->digest.clear();
    agent->has_master = false;
    OPENSSL_cleanse(agent->master.data(), agent->master.size());
    agent->credentials_known.notify_all();
    return 0;
}

int vn_agent_await_credentials(vn_agent *agent, uint64_t ms)
{
    if (!agent)
        return syserr("invalid agent");
    std::lock_guard<std::mutex> hold(agent->lock);
    agent->await_ms = ms;
    return 0;
}

namespace {

// Whether anything checks a login yet. A subject is listed online as soon
// as its start is answered, a moment before the coordinator's secret
// answer arrives: a login in that moment waits for it instead of failing.
bool credentials_ready(vn_agent *agent)
{
    std::unique_lock<std::mutex> hold(agent->lock);
    auto known = [agent] { return !agent->digest.empty() || agent->has_verifier; };
    return agent->credentials_known.wait_for(hold, std::chrono::milliseconds(agent->await_ms), known);
}

// The verifier that salts with uuid: the coordinator's, or an HMAC of the
// master of the digest (derived at the first need and kept). 1 when the
// agent cannot know it.
int verifier_for(vn_agent *agent, const std::string &uuid, std::array<unsigned char, VN_VERIFIER_LENGTH> *out)
{
    std::string digest;
    std::array<unsigned char, VN_VERIFIER_MASTER_LENGTH> master{};
    std::array<unsigned char, VN_VERIFIER_INSTALLATION_LENGTH> installation{};
    {
        std::lock_guard<std::mutex> hold(agent->lock);
        if (agent->has_verifier && agent->verifier_uuid == uuid) {
            *out = agent->verifier;
            return 0;
        }
        if (agent->has_master) {
            master = agent->master;
        } else {
            if (agent->digest.size() != VN_DIGEST_LENGTH || !agent->has_installation)
                return 1;
            digest = agent->digest;
            installation = agent->installation;
        }
    }
    int rc = 0;
    if (!digest.empty()) {
        // Derived without the lock: it takes a fraction of a second.
        rc = vn_verifier_master(digest.data(), digest.size(), installation.data(), master.data());
        std::lock_guard<std::mutex> hold(agent->lock);
        if (rc == 0 && agent->digest == digest) {
            agent->master = master;
            agent->has_master = true;
        }
        OPENSSL_cleanse(digest.data(), digest.size());
    }
    rc = rc || vn_verifier_from_master(master.data(), uuid.data(), uuid.size(), out->data());
    OPENSSL_cleanse(master.data(), master.size());
    return rc;
}

}  // namespace

int vn_agent_check_login(vn_agent *agent, const char *username, uint64_t username_length, const char *password,
                         uint64_t password_length)
{
    if (!agent || !username || !password || !credentials_ready(agent))
        return 1;
    vn_string hex{};
    if (vn_credential_digest(username, username_length, password, password_length, &hex))
        return 1;
    int match = 0;
    bool by_verifier = false;
    std::string uuid;
    std::array<unsigned char, VN_VERIFIER_INSTALLATION_LENGTH> installation{};
    {
        std::lock_guard<std::mutex> hold(agent->lock);
        match = agent->digest.size() == VN_DIGEST_LENGTH && hex.length == VN_DIGEST_LENGTH &&
                CRYPTO_memcmp(agent->digest.data(), hex.text, VN_DIGEST_LENGTH) == 0;
        by_verifier = agent->digest.empty() && agent->has_verifier && agent->has_installation;
        uuid = agent->verifier_uuid;
        installation = agent->installation;
    }
    if (by_verifier) {
        // Only the verifier is known: derive it from the given password.
        std::array<unsigned char, VN_VERIFIER_LENGTH> known{}, given{};
        if (verifier_for(agent, uuid, &known) == 0 &&
            vn_verifier_from_digest(hex.text, hex.length, installation.data(), uuid.data(), uuid.size(),
                                    given.data()) == 0)
            match = CRYPTO_memcmp(known.data(), given.data(), known.size()) == 0;
        OPENSSL_cleanse(known.data(), known.size());
        OPENSSL_cleanse(given.data(), given.size());
    }
    OPENSSL_cleanse(hex.text, hex.length);
    vn_string_free(&hex);
    return match ? 0 : 1;
}

int vn_agent_check_proof(vn_agent *agent, const char *uuid, uint64_t uuid_length, const unsigned char *binding,
                         const unsigned char *proof)
{
    if (!agent || !binding || !proof || (uuid_length && !vn_uuid_is_valid(uuid, uuid_length)) ||
        !credentials_ready(agent))
        return 1;
    // Only this subject's own uuid (empty until one is assigned): a digest
    // would derive any, and a proof for another subject proves nothing here.
    std::string given(uuid ? uuid : "", uuid_length);
    {
        std::lock_guard<std::mutex> hold(agent->lock);
        const std::string &own = agent->has_verifier ? agent->verifier_uuid : agent->uuid;
        if (given != own)
            return 1;
    }
    std::array<unsigned char, VN_VERIFIER_LENGTH> verifier{};
    unsigned char expected[VN_LOGIN_PROOF_LENGTH];
    int rc = verifier_for(agent, given, &verifier) || vn_login_proof(verifier.data(), binding, expected);
    OPENSSL_cleanse(verifier.data(), verifier.size());
    int match = rc == 0 && CRYPTO_memcmp(expected, proof, sizeof expected) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    return match ? 0 : 1;
}

int vn_agent_set_username(vn_agent *agent, const char *username, uint64_t length)
{
    if (!agent || (length && !username))
        return syserr("invalid agent or user name");
    std::lock_guard<std::mutex> hold(agent->lock);
    agent->username.assign(username ? username : "", length);
    return 0;
}

int vn_agent_set_login_check(vn_agent *agent, vn_agent_login_cb check, void *user)
{
    if (!agent)
        return syserr("invalid agent");
    agent->login_check = check;
    agent->login_user = user;
    return 0;
}

int vn_agent_set_uuid(vn_agent *agent, const char *uuid, uint64_t length)
{
    if (!agent || !vn_uuid_is_valid(uuid, length))
        return syserr("invalid agent or uuid");
    std::lock_guard<std::mutex> hold(agent->lock);
    agent->uuid.assign(uuid, length);
    return 0;
}

int vn_agent_uuid_(vn_agent *agent, char *text, uint64_t capacity)
{
    if (!agent || !text || capacity <= VN_UUID_LENGTH)
        return 1;
    std::lock_guard<std::mutex> hold(agent->lock);
    if (agent->uuid.empty())
        return 1;
    memcpy(text, agent->uuid.c_str(), VN_UUID_LENGTH + 1);
    return 0;
}

int vn_agent_subject(vn_agent *agent, const char *address, vn_json_obj **obj)
{
    if (!agent || !obj || *obj)
        return syserr("invalid agent or object slot");
    char uuid[VN_UUID_LENGTH + 1] = {0};
    bool has_uuid = vn_agent_uuid_(agent, uuid, sizeof uuid) == 0;
    char *date = nullptr;
    uint64_t date_length = 0;
    uint64_t seconds = 0;
    if (vn_get_system_time(&seconds) || vn_acquire_system_date(seconds, &date, &date_length))
        return 1;
    std::string port = std::to_string(agent->port);
    auto text = [](const std::string &s) { return vn_string{const_cast<char *>(s.c_str()), s.size()}; };
    vn_db_subject rec{};
    rec.hostname = text(agent->hostname);
    rec.address = address ? vn_string{const_cast<char *>(address), strlen(address)} : vn_string{};
    rec.platform = text(agent->platform);
    rec.version = text(agent->version);
    rec.uuid = has_uuid ? vn_string{uuid, VN_UUID_LENGTH} : vn_string{};
    rec.time = vn_string{date, date_length};
    rec.seconds = seconds;
    rec.port = text(port);
    rec.path = text(agent->path);
    rec.subject_type = 6;  // "lin"
    int rc = vn_db_subject_dump(&rec, obj);
    free(date);
    if (rc)
        return syserr("failed to encode the subject object");
    return 0;
}

int vn_agent_targets(vn_agent *agent, vn_json_obj **obj)
{
    if (!agent || !obj || *obj)
        return syserr("invalid agent or object slot");
    vn_msg_target_list list{};
    int rc = vn_json_arr_init(&list.targets);
    for (auto *t : agent->targets) {
        if (rc)
            break;
        vn_json_obj *item = nullptr;
        rc = vn_target_dump(t, &item) || vn_json_arr_object(list.targets, item);
        vn_json_obj_deit(&item);
    }
    rc = rc || vn_msg_target_list_build(&list, obj);
    vn_msg_target_list_deit(&list);
    if (rc)
        return syserr("failed to encode the target list");
    return 0;
}

// ---------------------------------------------------------------- peers

int vn_peer_init(vn_peer **peer, vn_agent *agent, const char *remote, const char *local)
{
    if (!peer || *peer || !agent)
        return syserr("invalid peer slot or agent");
    auto *p = new (std::nothrow) vn_peer;
    if (!p)
        return syserr("out of memory");
    p->agent = agent;
    try {
        p->remote = remote && *remote ? remote : "unknown address";
        p->local = local ? local : "";
    } catch (const std::bad_alloc &) {
        delete p;
        return syserr("out of memory");
    }
    if (vn_buffer_init(&p->message, 0)) {
        delete p;
        return syserr("failed to create peer buffer");
    }
    *peer = p;
    return 0;
}

int vn_peer_set_binding(vn_peer *peer, const unsigned char *binding)
{
    if (!peer || !binding)
        return syserr("invalid peer or binding");
    memcpy(peer->binding, binding, sizeof peer->binding);
    peer->proof_login = true;
    return 0;
}

int vn_peer_deit(vn_peer **peer)
{
    if (!peer || !*peer)
        return 1;
    vn_peer *p = *peer;
    p->hash.reset();   // a hash in progress stops before its next block
    p->reads.reset();  // reads in progress finish, queued ones are dropped
    for (uint64_t id : p->targets) {
        vn_target *t = find_target(p->agent, id);
        if (t)
            audit(p->agent, VN_LOG_PROGRESS,
                  std::string("target '") + t->name + "' logged out of by '" + p->username + "' from " + p->remote +
                      " (connection closed)");
    }
    delete p;
    *peer = nullptr;
    return 0;
}

int vn_peer_reads_targets(const vn_peer *peer)
{
    return peer && !peer->targets.empty() ? 1 : 0;
}

int vn_agent_request(vn_peer *peer, uint32_t tag, unsigned char *data, uint64_t length, vn_agent_send_cb send,
                     vn_agent_drop_cb drop, void *ctx)
{
    if (!peer || !send)
        return syserr("invalid peer or sender");
    {
        std::lock_guard<std::mutex> hold(peer->read_lock);
        if (peer->dropped)
            return 1;
    }
    if (!data || length < VN_PTC_HEADER_LENGTH)
        return syserr("message of %llu bytes from %s is shorter than a header", static_cast<unsigned long long>(length),
                      peer->remote.c_str());
    uint8_t opcode = data[0];
    if (opcode < VN_PTC_OPCODE_MIN || opcode > VN_PTC_OPCODE_MAX)
        return syserr("invalid opcode %u from %s", unsigned(opcode), peer->remote.c_str());
    sender out{peer, send, drop, ctx, tag};
    es_conversation conversation{peer, out, data, length, {}, {}};
    const es_rule *rule = vn_dispatch_find(ES_RULES, opcode);
    if (rule && rule->channel == channel_rule::second && !peer->proof_login)
        return conversation.unknown(opcode);
    return vn_dispatch(ES_RULES, opcode, conversation);
}
