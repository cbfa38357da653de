#include "vn_register.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vn_cfg.h"
#include "vn_core.h"
#include "vn_dispatch.h"
#include "vn_error.h"
#include "vn_msg.h"
#include "vn_pin.h"
#include "vn_protocol.h"
#include "vn_state.h"
#include "vn_task.h"
#include "vn_thread.h"
#include "vn_web.h"
#include "vn_wire.h"

namespace {

// A coordinator answers in milliseconds; half a minute without an answer
// means it is stuck, and the connection is tried again.
constexpr uint64_t RESPONSE_WAIT_MS = 30000;
// The stop on shutdown is a courtesy: the agent does not linger for it.
constexpr uint64_t STOP_WAIT_MS = 5000;
// Reconnection back-off: from one second, doubling, at most a minute, so a
// restarted coordinator sees its agents back quickly without a storm.
constexpr uint64_t BACKOFF_MIN_MS = 1000;
constexpr uint64_t BACKOFF_MAX_MS = 60000;
constexpr size_t NOTIFY_QUEUE_MAX = 1024;

// What the handler learned from a response, for the waiting requester.
struct reply {
    std::atomic<int> done{0};
    uint8_t opcode = 0;
    uint32_t error = 0;
    std::string error_text;
    std::string uuid;
    std::string hash;
    std::string verifier;
};

}  // namespace

struct vn_register {
    vn_agent *agent = nullptr;
    vn_cfg *cfg = nullptr;
    std::string url;
    uint64_t announce_ms = 0;
    std::string state_path;
    vn_syslog *log = nullptr;
    vn_pin *pin = nullptr;

    std::thread thread;
    std::mutex lock;  // guards stopping, queue, web
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> abort{false};  // set with stopping: waits for responses give up
    std::deque<std::pair<unsigned, std::string>> queue;
    vn_web *web = nullptr;   // the current connection, owned by the thread
    bool announced = false;  // the last start request succeeded
};

namespace {

bool disconnected(vn_web *web)
{
    return __atomic_load_n(&web->disconnected, __ATOMIC_ACQUIRE) != 0;
}

// A member the response carried; an absent one leaves out as it was.
void copy_string(const char *text, uint64_t length, std::string *out)
{
    if (text)
        out->assign(text, length);
}

// Takes a response into the reply its requester waits on. An undecodable
// one still answers: the requester sees it refused with 16.
void take_reply(reply *r, uint8_t opcode, unsigned char *data, uint64_t length)
{
    vn_ptc_req req{};
    r->opcode = opcode;
    if (vn_ptc_req_init(&req, data, length)) {
        r->error = VN_MGR_E_DECODE;
        r->error_text = "undecodable response";
        return;
    }
    vn_msg_coord_res res{};
    vn_msg_coord_res_parse(&req, &res);
    r->error = res.error;
    copy_string(res.error_text, res.error_length, &r->error_text);
    copy_string(res.uuid, res.uuid_length, &r->uuid);
    copy_string(res.hash, res.hash_length, &r->hash);
    copy_string(res.verifier, res.verifier_length, &r->verifier);
    vn_ptc_req_deit(&req);
}

struct reg_rule {
    uint8_t opcode;
    void (*handler)(reply *r, uint8_t opcode, unsigned char *data, uint64_t length);
};

// What the registration client takes from the coordinator: the answers to
// its requests. Anything else is ignored, and so is an answer nobody waits
// for any more.
// clang-format off
constexpr reg_rule REG_RESPONSES[] = {
    // response          handler
    {VN_MGR_START_RES,   take_reply},
    {VN_MGR_STOP_RES,    take_reply},
    {VN_MGR_SECRET_RES,  take_reply},
};
// clang-format on

// One message of the coordinator through REG_RESPONSES (vn_dispatch.h).
struct reg_conversation {
    vn_web *web;
    unsigned char *data;
    uint64_t length;
    vn_task *task = nullptr;
    reply *r = nullptr;

    int unknown(uint8_t) { return VN_CORE_DONE; }
    uint32_t validate(const reg_rule &)
    {
        void *user = nullptr;
        if (vn_web_task(web, &task) || vn_task_get_user_data_(task, &user) || !user)
            return 1;
        r = static_cast<reply *>(user);
        return 0;
    }
    uint32_t handle(const reg_rule &rule, int *result)
    {
        rule.handler(r, rule.opcode, data, length);
        r->done.store(1, std::memory_order_release);
        vn_cond_signal(vn_task_cond(task));
        *result = VN_CORE_DONE;
        return 0;
    }
    int refuse(const reg_rule &, uint32_t) { return VN_CORE_DONE; }
};

// Responses of the coordinator, on the connection's reader thread.
int register_protocol(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    if (!data || length < VN_PTC_HEADER_LENGTH) {
        syserr("message of %llu bytes from the coordinator is shorter than a header",
               static_cast<unsigned long long>(length));
        return VN_CORE_FAIL;
    }
    reg_conversation conversation{web, data, length};
    return vn_dispatch(REG_RESPONSES, data[0], conversation);
}

// Sends a request and waits for its response. 0 when a response with status
// 0 and the expected opcode arrived.
int request(vn_web *web, uint8_t opcode, vn_json_obj *body, uint8_t expected, reply *r, uint64_t wait_ms,
            const std::atomic<bool> *abort = nullptr)
{
    vn_buffer *buffer = nullptr;
    vn_ptc_msg msg{};
    if (vn_buffer_init(&buffer, 0))
        return syserr("failed to create request buffer");
    int rc = body ? vn_ptc_res_json(buffer, body, opcode, 0, &msg) : vn_ptc_res_header(buffer, opcode, 0, &msg);
    vn_task *task = nullptr;
    if (rc == 0)
        rc = vn_web_send_base(web, msg.data, msg.length, &task, nullptr, 0, r);
    vn_buffer_deit(&buffer);
    if (rc)
        return syserr("failed to send request %u to the coordinator", unsigned(opcode));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!r->done.load(std::memory_order_acquire) && !disconnected(web) &&
           std::chrono::steady_clock::now() < deadline && !(abort && abort->load()))
        vn_cond_wait_timed(vn_task_cond(task), 1000);
    vn_web_task_free(web, &task);  // waits for a handler still holding it
    if (!r->done.load(std::memory_order_acquire))
        return syserr("no response to request %u from the coordinator", unsigned(opcode));
    if (r->opcode != expected)
        return syserr("coordinator answered request %u with opcode %u", unsigned(opcode), unsigned(r->opcode));
    if (r->error)
        return syserr("coordinator refused request %u with %x; %s", unsigned(opcode), r->error, r->error_text.c_str());
    return 0;
}

std::string local_address(vn_web *web)
{
    char text[128] = {0};
    if (!web->unique || mg_getlocaladdr(web->unique->conn, text, sizeof text))
        return std::string();
    return text;
}

int subject_object(vn_register *reg, vn_json_obj **obj)
{
    std::string address = local_address(reg->web);
    return vn_agent_subject(reg->agent, address.empty() ? nullptr : address.c_str(), obj);
}

int send_start(vn_register *reg)
{
    vn_json_obj *body = nullptr;
    vn_msg_coord_req start{};
    int rc = subject_object(reg, &start.subject) || vn_agent_targets(reg->agent, &start.targets) ||
             vn_msg_coord_req_build(&start, &body);
    vn_msg_coord_req_deit(&start);
    reply r;
    if (rc == 0)
        rc = request(reg->web, VN_MGR_START, body, VN_MGR_START_RES, &r, RESPONSE_WAIT_MS, &reg->abort);
    vn_json_obj_deit(&body);
    if (rc)
        return 1;
    if (!vn_uuid_is_valid(r.uuid.c_str(), r.uuid.size()))
        return syserr("coordinator assigned no valid uuid");
    char known[VN_UUID_LENGTH + 1] = {0};
    bool had = vn_agent_uuid_(reg->agent, known, sizeof known) == 0;
    if (!had || r.uuid != known) {
        if (vn_agent_set_uuid(reg->agent, r.uuid.c_str(), r.uuid.size()))
            return 1;
        if (vn_state_save(reg->state_path.c_str(), r.uuid))
            vn_syslog_log(reg->log, VN_LOG_DIAGNOSTIC, "Failed to keep the uuid in %s.\n", reg->state_path.c_str());
    }
    return 0;
}

int send_secret(vn_register *reg)
{
    vn_json_obj *body = nullptr;
    vn_msg_coord_req secret{};
    int rc = subject_object(reg, &secret.subject) || vn_msg_coord_req_build(&secret, &body);
    vn_msg_coord_req_deit(&secret);
    reply r;
    if (rc == 0)
        rc = request(reg->web, VN_MGR_SECRET, body, VN_MGR_SECRET_RES, &r, RESPONSE_WAIT_MS, &reg->abort);
    vn_json_obj_deit(&body);
    // A second-version coordinator gives this subject's verifier, never the
    // credential digest; a first-version one gives the digest.
    if (rc == 0 && !r.verifier.empty())
        rc = vn_agent_set_verifier(reg->agent, r.verifier.c_str(), r.verifier.size(), r.uuid.c_str(), r.uuid.size());
    else if (rc == 0)
        rc = vn_agent_set_digest(reg->agent, r.hash.c_str(), r.hash.size());
    OPENSSL_cleanse(r.hash.data(), r.hash.size());
    OPENSSL_cleanse(r.verifier.data(), r.verifier.size());
    return rc;
}

int send_stop(vn_register *reg)
{
    vn_json_obj *subject = nullptr;
    if (subject_object(reg, &subject))
        return 1;
    reply r;
    int rc = request(reg->web, VN_MGR_STOP, subject, VN_MGR_STOP_RES, &r, STOP_WAIT_MS);
    vn_json_obj_deit(&subject);
    return rc;
}

int send_notifications(vn_register *reg, std::deque<std::pair<unsigned, std::string>> &items)
{
    if (items.empty())
        return 0;
    std::vector<vn_msg_note> notes;
    try {
        for (auto &item : items)
            notes.push_back({int64_t(item.first), item.second.c_str(), item.second.size()});
    } catch (const std::bad_alloc &) {
        return syserr("out of memory");
    }
    vn_buffer *buffer = nullptr;
    vn_ptc_msg msg{};
    int rc = vn_buffer_init(&buffer, 0) || vn_msg_notification_build(buffer, notes.data(), notes.size(), &msg) ||
             vn_web_send_base(reg->web, msg.data, msg.length, nullptr, nullptr, 0, nullptr);
    vn_buffer_deit(&buffer);
    if (rc)
        return syserr("failed to send %zu notifications to the coordinator", items.size());
    items.clear();
    return 0;
}

void drop_connection(vn_register *reg)
{
    vn_web *web = nullptr;
    {
        std::lock_guard<std::mutex> hold(reg->lock);
        web = reg->web;
        reg->web = nullptr;
    }
    vn_web_deit(&web);
}

// Over TLS too the engine's own connection reaches the coordinator (the
// configuration carries the TLS setting), so its local address is this
// machine's address on the path to the coordinator.
int connect_coordinator(vn_register *reg)
{
    vn_web *web = nullptr;
    if (vn_web_init(&web, VN_WEB_CLIENT, reg->url.c_str(), reg->cfg, reg))
        return 1;
    std::lock_guard<std::mutex> hold(reg->lock);
    reg->web = web;
    return 0;
}

// Waits until the deadline, a stop or a queued notification; true when stopping.
bool idle(vn_register *reg, std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> hold(reg->lock);
    reg->wake.wait_until(hold, until, [&] { return reg->stopping || (!reg->queue.empty() && reg->web); });
    return reg->stopping;
}

void run(vn_register *reg)
{
    uint64_t backoff = BACKOFF_MIN_MS;
    bool logged_offline = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(reg->lock);
            if (reg->stopping)
                break;
        }
        // The keys of a coordinator with another identity never count as
        // agreed; one on a first-version channel is refused here once pinned.
        if (connect_coordinator(reg) || vn_pin_contact(reg->pin, reg->web, "coordinator", false) || send_start(reg) ||
            send_secret(reg) || vn_pin_contact(reg->pin, reg->web, "coordinator", true)) {
            // Stopping while the start was under way: the coordinator may
            // count the subject as online already.
            if (reg->abort.load() && reg->web && !disconnected(reg->web))
                send_stop(reg);
            drop_connection(reg);
            if (reg->abort.load())
                break;
            if (!logged_offline)
                vn_syslog_log(reg->log, VN_LOG_DIAGNOSTIC, "Failed to register with the coordinator on %s; retrying.\n",
                              reg->url.c_str());
            logged_offline = true;
            if (idle(reg, std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff)))
                break;
            backoff = backoff * 2 > BACKOFF_MAX_MS ? BACKOFF_MAX_MS : backoff * 2;
            continue;
        }
        backoff = BACKOFF_MIN_MS;
        logged_offline = false;
        vn_syslog_log(reg->log, VN_LOG_PROGRESS, "Registered with the coordinator on %s.\n", reg->url.c_str());
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(reg->announce_ms);
        bool stop = false;
        for (;;) {
            // Wake at least every second to notice a lost connection.
            auto until = std::min(next, std::chrono::steady_clock::now() + std::chrono::seconds(1));
            stop = idle(reg, until);
            if (stop || disconnected(reg->web))
                break;
            std::deque<std::pair<unsigned, std::string>> items;
            {
                std::lock_guard<std::mutex> hold(reg->lock);
                items.swap(reg->queue);
            }
            if (send_notifications(reg, items)) {
                std::lock_guard<std::mutex> hold(reg->lock);
                for (auto it = items.rbegin(); it != items.rend(); ++it)
                    reg->queue.push_front(std::move(*it));
                break;
            }
            if (std::chrono::steady_clock::now() >= next) {
                if (send_start(reg) || send_secret(reg))
                    break;
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(reg->announce_ms);
            }
        }
        if (reg->abort.load())
            stop = true;  // the stop interrupted a request
        if (stop) {
            std::deque<std::pair<unsigned, std::string>> items;
            {
                std::lock_guard<std::mutex> hold(reg->lock);
                items.swap(reg->queue);
            }
            if (!disconnected(reg->web))
                send_notifications(reg, items);
            if (disconnected(reg->web) || send_stop(reg))
                vn_syslog_log(reg->log, VN_LOG_DIAGNOSTIC,
                              "Failed to tell the coordinator on %s that the subject stops.\n", reg->url.c_str());
            drop_connection(reg);
            break;
        }
        vn_syslog_log(reg->log, VN_LOG_DIAGNOSTIC, "Lost the connection to the coordinator on %s.\n", reg->url.c_str());
        drop_connection(reg);
    }
}

}  // namespace

int vn_register_init(vn_register **reg, vn_agent *agent, vn_cfg *cfg, const vn_register_cfg *rcfg)
{
    if (!reg || *reg || !agent || !cfg || !rcfg || !rcfg->url || !rcfg->state_path || !rcfg->pin ||
        rcfg->announce_s == 0)
        return syserr("invalid registration slot, agent or configuration");
    if (vn_cfg_set_caller(cfg, register_protocol, VN_AGENT_STACK_SIZE) ||
        vn_cfg_set_client_tls(cfg, rcfg->tls, rcfg->tls ? rcfg->tls_ca : nullptr))
        return 1;
    std::string uuid;
    if (vn_state_load(rcfg->state_path, &uuid))
        return 1;
    if (!uuid.empty() && vn_agent_set_uuid(agent, uuid.c_str(), uuid.size()))
        return 1;
    auto *r = new (std::nothrow) vn_register;
    if (!r)
        return syserr("out of memory");
    r->agent = agent;
    r->cfg = cfg;
    r->url = rcfg->url;
    r->announce_ms = rcfg->announce_s * 1000;
    r->state_path = rcfg->state_path;
    r->log = rcfg->log;
    r->pin = rcfg->pin;
    *reg = r;
    return 0;
}

int vn_register_start(vn_register *reg)
{
    if (!reg || reg->thread.joinable())
        return syserr("invalid or running registration");
    try {
        reg->thread = std::thread(run, reg);
    } catch (const std::system_error &) {
        return syserr("failed to start the registration thread");
    }
    return 0;
}

int vn_register_deit(vn_register **reg)
{
    if (!reg || !*reg)
        return 1;
    vn_register *r = *reg;
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->stopping = true;
    }
    r->abort.store(true);
    r->wake.notify_all();
    if (r->thread.joinable())
        r->thread.join();
    drop_connection(r);
    delete r;
    *reg = nullptr;
    return 0;
}

void vn_register_notify(void *user, unsigned level, const char *text)
{
    auto *reg = static_cast<vn_register *>(user);
    if (!reg || !text)
        return;
    {
        std::lock_guard<std::mutex> hold(reg->lock);
        try {
            if (reg->queue.size() >= NOTIFY_QUEUE_MAX)
                reg->queue.pop_front();
            reg->queue.emplace_back(level, text);
        } catch (const std::bad_alloc &) {
            return;
        }
    }
    reg->wake.notify_all();
}
