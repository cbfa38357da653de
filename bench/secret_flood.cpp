// A key holder's flood of secret requests: CONNECTIONS connections from
// FLOOD_HOST each register a subject of their own (the only uuid whose
// secret the coordinator gives this key) and then ask for its secret back
// to back for SECONDS, opening a new connection at once after every
// refusal. Then, from PROBE_HOST, one new connection's registration and
// secret request are timed: what is left queued behind the flood.
//
//   bench_secret_flood PORT CONNECTIONS SECONDS FLOOD_HOST PROBE_HOST
//
// Prints one line:
//   answered N refused N code C after_s S
// Run it inside tests/isolate.sh next to the coordinator: it reads the
// installation's settings.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "vn_bytes.h"
#include "vn_cfg.h"
#include "vn_misc.h"
#include "vn_web.h"
#include "vn_wire.h"

namespace {

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t error = 0;
    std::string body;
};

int caller(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_task *task = nullptr;
    if (vn_web_task(web, &task))
        return VN_CORE_DONE;
    void *user = nullptr;
    vn_task_get_user_data_(task, &user);
    if (auto *w = static_cast<Waiter *>(user)) {
        std::lock_guard<std::mutex> g(w->m);
        w->error = length >= 48 ? vn_load_be32(data + 1) : VN_MGR_E_DECODE;
        if (length > 48)
            w->body.assign(reinterpret_cast<char *>(data) + 48, length - 48);
        w->done = true;
        w->cv.notify_all();
    }
    vn_cond_signal(vn_task_cond(task));
    return VN_CORE_DONE;
}

bool disconnected(vn_web *web)
{
    return __atomic_load_n(&web->disconnected, __ATOMIC_ACQUIRE) != 0;
}

// One request: 1 when no answer came (connection lost), else 0 with the
// answer's error code and body.
int ask(vn_web *web, const std::string &msg, uint32_t *error, std::string *body)
{
    Waiter w;
    vn_task *task = nullptr;
    if (vn_web_send_base(web, msg.data(), msg.size(), &task, nullptr, 0, &w))
        return 1;
    bool done = false;
    {
        std::unique_lock<std::mutex> l(w.m);
        done = w.cv.wait_for(l, std::chrono::seconds(30), [&] { return w.done || disconnected(web); }) && w.done;
    }
    vn_web_task_free(web, &task);
    *error = w.error;
    *body = w.body;
    return done ? 0 : 1;
}

// The uuid of a new subject registered on this connection ("" on failure).
std::string register_subject(vn_web *web, const std::string &host)
{
    uint64_t now = 0;
    vn_get_system_time(&now);
    std::string msg = vt::request_message(
        VN_MGR_START, "{\"subject\": " + vt::subject_json("", host, now) +
                          ", \"targets\": {\"targets\": [{\"name\": \"disk0\", \"id\": 1, \"type\": 1, "
                          "\"block_size\": 512, \"block_count\": \"AAAAAAAAEAA=\"}]}}");
    uint32_t error = 0;
    std::string body;
    if (ask(web, msg, &error, &body) || error)
        return "";
    size_t at = body.find("\"uuid\"");
    at = at == std::string::npos ? at : body.find('"', body.find(':', at + 6));
    size_t end = at == std::string::npos ? at : body.find('"', at + 1);
    return end == std::string::npos ? "" : body.substr(at + 1, end - at - 1);
}

// One secret request for a registered uuid.
int secret(vn_web *web, const std::string &uuid, const std::string &host, uint32_t *error)
{
    uint64_t now = 0;
    vn_get_system_time(&now);
    std::string msg = vt::request_message(VN_MGR_SECRET, "{\"subject\": " + vt::subject_json(uuid, host, now) + "}");
    std::string body;
    return ask(web, msg, error, &body);
}

std::string url_of(const std::string &host, const char *port)
{
    return host + ":" + port + "/coord";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s PORT CONNECTIONS SECONDS FLOOD_HOST PROBE_HOST\n", argv[0]);
        return 2;
    }
    const char *port = argv[1];
    int connections = atoi(argv[2]), seconds = atoi(argv[3]);
    std::string flood_host = argv[4], probe_host = argv[5];
    if (connections <= 0 || seconds <= 0)
        return 2;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    signal(SIGPIPE, SIG_IGN);
    vn_cfg *cfg = nullptr;
    if (vn_cfg_init(&cfg) || vn_cfg_set_caller(cfg, caller, VN_MESSAGE_SIZE) || vn_cfg_set_settings(cfg, 0) ||
        vt::give_identity(cfg)) {
        fprintf(stderr, "failed to configure the connections\n");
        return 1;
    }
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> answered{0}, refused{0};
    std::atomic<uint32_t> code{0};
    std::string flood_url = url_of(flood_host, port);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; i++)
        threads.emplace_back([&] {
            while (!stopping) {
                vn_web *web = nullptr;
                if (vn_web_init(&web, VN_WEB_CLIENT, flood_url.c_str(), cfg, nullptr)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                uint32_t error = 0;
                std::string uuid = register_subject(web, flood_host);
                while (!stopping && !uuid.empty() && secret(web, uuid, flood_host, &error) == 0) {
                    if (error) {
                        refused++;
                        code = error;
                        break;  // the coordinator ends a refused connection
                    }
                    answered++;
                }
                vn_web_deit(&web);
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stopping = true;
    for (auto &t : threads)
        t.join();

    auto begin = std::chrono::steady_clock::now();
    vn_web *probe = nullptr;
    uint32_t error = 0;
    std::string probe_url = url_of(probe_host, port);
    bool probed = vn_web_init(&probe, VN_WEB_CLIENT, probe_url.c_str(), cfg, nullptr) == 0;
    std::string uuid = probed ? register_subject(probe, probe_host) : "";
    probed = !uuid.empty() && secret(probe, uuid, probe_host, &error) == 0 && error == 0;
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    vn_web_deit(&probe);
    vn_cfg_deit(&cfg);
    printf("answered %llu refused %llu code %u after_s %.2f%s\n", static_cast<unsigned long long>(answered.load()),
           static_cast<unsigned long long>(refused.load()), code.load(), after, probed ? "" : " (probe failed)");
    return probed ? 0 : 1;
}
