// Registration load on the coordinator: N simulated agents connect to a real
// vn_coord on loopback, agree keys, send a start request with a new subject
// and stay connected. Prints registrations per second (start requests
// answered), the time until every subject is online (its online line
// logged, its files written), and the coordinator's peak resident memory
// and thread count.
//
//   bench_coord_load VN_COORD AGENTS [PARALLEL]
//
// Run it inside tests/isolate.sh: it writes the configuration, DH parameters
// and subject cache under the real state paths.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "process.h"
#include "test_codec.h"
#include "vn_cfg.h"
#include "vn_db.h"
#include "vn_json.h"
#include "vn_misc.h"
#include "vn_web.h"
#include "vn_wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run_command(const std::vector<std::string> &args)
{
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return vt::run_program(args[0], rest).status;
}

bool seed_dhparam()
{
    BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
    std::string prime(size_t(BN_num_bytes(p)), '\0');
    BN_bn2bin(p, reinterpret_cast<unsigned char *>(prime.data()));
    BN_free(p);
    std::string der = std::string("\x30\x81\x87\x02\x81\x81\x00", 7) + prime + std::string("\x02\x01\x02", 3);
    FILE *f = fopen("/var/lib/varnel/dh.der", "wb");
    if (!f)
        return false;
    bool ok = fwrite(der.data(), 1, der.size(), f) == der.size();
    return fclose(f) == 0 && ok;
}

// Resident-memory peak (kB) and thread count of a process.
void sample(pid_t pid, long &peak_kb, long &peak_threads)
{
    std::istringstream s(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(s, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            peak_kb = std::max(peak_kb, atol(line.c_str() + 6));
        else if (line.rfind("Threads:", 0) == 0)
            peak_threads = std::max(peak_threads, atol(line.c_str() + 8));
    }
}

size_t count_lines(const std::string &path, const char *part)
{
    std::string text = read_file(path);
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

std::string start_request(unsigned index, uint64_t now)
{
    std::string subject = vt::subject_json("", "127.0.0.1", now, "agent" + std::to_string(index), "/subject");
    return vt::request_message(vt::op::start,
                               "{\"subject\": " + subject +
                                   ", \"targets\": {\"targets\": [{\"name\": \"disk0\", \"id\": 1, \"type\": 1, "
                                   "\"block_size\": 512, \"block_count\": \"AAAAAAAAEAA=\"}]}}");
}

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
};

int caller(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_task *task = nullptr;
    if (vn_web_task(web, &task))
        return VN_CORE_DONE;
    void *user = nullptr;
    vn_task_get_user_data_(task, &user);
    auto *w = static_cast<Waiter *>(user);
    if (w) {
        std::lock_guard<std::mutex> g(w->m);
        vt::Header h;
        w->ok = vt::parse_header(data, length, &h) && h.opcode == vt::op::start_response && h.status == vt::status::ok;
        w->done = true;
        w->cv.notify_all();
    }
    vn_cond_signal(vn_task_cond(task));
    return VN_CORE_DONE;
}

// One agent: connects, agrees keys, registers; the connection stays open.
bool register_agent(vn_cfg *cfg, const std::string &url, unsigned index, vn_web **web)
{
    if (vn_web_init(web, VN_WEB_CLIENT, url.c_str(), cfg, nullptr))
        return false;
    uint64_t now = 0;
    vn_get_system_time(&now);
    std::string msg = start_request(index, now);
    Waiter w;
    vn_task *task = nullptr;
    if (vn_web_send_base(*web, msg.data(), msg.size(), &task, nullptr, 0, &w))
        return false;
    {
        std::unique_lock<std::mutex> l(w.m);
        w.cv.wait_for(l, std::chrono::seconds(60), [&] { return w.done; });
    }
    vn_web_task_free(*web, &task);
    return w.ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s VN_COORD AGENTS [PARALLEL]\n", argv[0]);
        return 2;
    }
    std::string coord = argv[1];
    unsigned agents = unsigned(atoi(argv[2]));
    unsigned parallel = argc > 3 ? unsigned(atoi(argv[3])) : 16;
    if (agents == 0 || parallel == 0)
        return 2;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    signal(SIGPIPE, SIG_IGN);

    int port = vt::free_port();
    if (run_command({coord, "-f", "set", "-u", "bench", "-p", "bench", "-t", std::to_string(port)}) != 0 ||
        !seed_dhparam()) {
        fprintf(stderr, "failed to configure the coordinator\n");
        return 1;
    }
    std::string out_path = "/tmp/vn-coord-load-" + std::to_string(getpid()) + ".out";
    pid_t pid = vt::spawn_program({coord, "-f", "start"}, out_path);
    auto ready_deadline = clock_type::now() + std::chrono::seconds(60);
    while (count_lines(out_path, "running in  the foreground") == 0 && clock_type::now() < ready_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long peak_kb = 0, peak_threads = 0, idle_kb = 0, idle_threads = 0;
    sample(pid, idle_kb, idle_threads);

    vn_cfg *cfg = nullptr;
    if (vn_cfg_init(&cfg) || vn_cfg_set_caller(cfg, caller, VN_MESSAGE_SIZE) || vn_cfg_set_settings(cfg, 0) ||
        vt::give_identity(cfg)) {
        fprintf(stderr, "failed to configure the agents\n");
        kill(pid, SIGTERM);
        return 1;
    }
    std::string url = "127.0.0.1:" + std::to_string(port) + "/coord";
    std::vector<vn_web *> webs(agents, nullptr);
    std::atomic<unsigned> next{0}, registered{0}, failed{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            sample(pid, peak_kb, peak_threads);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto begin = clock_type::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < parallel; t++)
        workers.emplace_back([&] {
            for (unsigned i; (i = next++) < agents;) {
                if (register_agent(cfg, url, i, &webs[i]))
                    registered++;
                else
                    failed++;
            }
        });
    for (auto &w : workers)
        w.join();
    auto answered = clock_type::now();
    // Online: every online line logged (written after the files).
    auto online_deadline = answered + std::chrono::seconds(120);
    while (count_lines(out_path, "is online.") < registered && clock_type::now() < online_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto online = clock_type::now();
    size_t online_count = count_lines(out_path, "is online.");
    sampling = false;
    sampler.join();
    sample(pid, peak_kb, peak_threads);

    double answer_s = std::chrono::duration<double>(answered - begin).count();
    double online_s = std::chrono::duration<double>(online - begin).count();
    printf("coord_load agents=%u parallel=%u registered=%u failed=%u online=%zu\n", agents, parallel, registered.load(),
           failed.load(), online_count);
    printf("coord_load registrations_per_s=%.1f all_answered_s=%.3f all_online_s=%.3f\n",
           answer_s > 0 ? registered / answer_s : 0.0, answer_s, online_s);
    printf("coord_load coordinator_idle_rss_kb=%ld peak_rss_kb=%ld idle_threads=%ld peak_threads=%ld\n", idle_kb,
           peak_kb, idle_threads, peak_threads);

    for (auto *&w : webs)
        vn_web_deit(&w);
    vn_cfg_deit(&cfg);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(out_path.c_str());
    bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean_exit)
        printf("coord_load coordinator did not end cleanly (wait status %d)\n", status);
    return failed == 0 && online_count == registered && clean_exit ? 0 : 1;
}
