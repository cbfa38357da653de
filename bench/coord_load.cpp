// Registration load on the coordinator, as real agents register: N simulated
// agents, each with an identity key of its own and its own loopback source
// address (127.10.0.0/16 and up, so the coordinator sees N machines),
// connect to a real vn_coord, negotiate the second channel version (the
// identity proofs included), send a start request with a new subject, then
// the secret request for the uuid they were given, and stay connected. An
// agent whose connection fails or whose request is refused drops it and
// tries again after 1 s, doubling up to 60 s, as vn_subject does.
//
// An agent is loggable once it holds its verifier: that is what it checks
// an examiner's login proof against. For a sample of agents the bench
// derives the verifier an examiner would prove (vn_verifier, from the
// bench's own credentials and the uuid) and compares it with the one the
// coordinator gave: a login through that agent succeeds exactly when the
// two are equal.
//
//   bench_coord_load VN_COORD AGENTS [PARALLEL] [tls] [start-only]
//
// start-only measures the engine alone: the agents register and stay
// connected but never ask for their secret, so none becomes loggable (the
// figures of connections held: memory, threads, time until all started).
//
// PARALLEL: agents connecting at a time (default 16; "all" starts every
// agent at once, as after a coordinator restart). Prints one "coord_load"
// line per figure. An agent gives up after VN_COORD_LOAD_DEADLINE_S seconds
// from the start (default 600). Run it inside tests/isolate.sh: it writes the
// configuration, DH parameters and subject cache under the real state paths.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "vn_misc.h"
#include "vn_settings.h"
#include "vn_verifier.h"
#include "vn_web.h"
#include "vn_wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char *USER = "bench";
constexpr const char *PASSWORD = "bench password";
constexpr auto RESPONSE_WAIT = std::chrono::seconds(30);  // as vn_subject waits
constexpr unsigned SAMPLES = 32;
bool start_only = false;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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

// ---------------------------------------------------------------- limits

// Raises a limit to what the system allows (a root process may raise the
// hard limit too) and says what it got.
void raise_limit(int resource, const char *name, rlim_t wanted)
{
    rlimit l{};
    getrlimit(resource, &l);
    rlimit up{wanted, wanted};
    if (setrlimit(resource, &up) != 0) {
        up = {l.rlim_max, l.rlim_max};
        setrlimit(resource, &up);
    }
    getrlimit(resource, &l);
    auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
    printf("coord_load limit %s=%s%s\n", name, text(l.rlim_cur).c_str(),
           l.rlim_cur < wanted ? " (could not raise further)" : "");
}

long read_long(const char *path)
{
    return atol(read_file(path).c_str());
}

void raise_limits(unsigned agents)
{
    // Descriptors: the bench holds one per agent, the coordinator (which
    // inherits the limits) one per agent and its own.
    long nr_open = read_long("/proc/sys/fs/nr_open");
    rlim_t files = rlim_t(std::max<long>(nr_open, 1024));
    raise_limit(RLIMIT_NOFILE, "open_files", files);
    raise_limit(RLIMIT_NPROC, "processes", RLIM_INFINITY);
    printf("coord_load system pid_max=%ld threads_max=%ld file_max=%ld local_ports=%s",
           read_long("/proc/sys/kernel/pid_max"), read_long("/proc/sys/kernel/threads-max"),
           read_long("/proc/sys/fs/file-max"), read_file("/proc/sys/net/ipv4/ip_local_port_range").c_str());
    // Every agent has a reader thread here; with the coordinator's own
    // threads and everything else running they share the process ids.
    if (long(agents) * 1.05 > read_long("/proc/sys/kernel/pid_max"))
        printf("coord_load warning: %u agents need more process ids than pid_max allows\n", agents);
}

// ---------------------------------------------------------------- the coordinator's figures

struct figures {
    long rss_kb = 0, peak_kb = 0, threads = 0, peak_threads = 0;
    double cpu_s = 0;
};

void sample(pid_t pid, figures &f)
{
    std::istringstream s(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(s, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            f.rss_kb = atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            f.peak_kb = std::max(f.peak_kb, atol(line.c_str() + 6));
        else if (line.rfind("Threads:", 0) == 0) {
            f.threads = atol(line.c_str() + 8);
            f.peak_threads = std::max(f.peak_threads, f.threads);
        }
    }
    // utime and stime: fields 14 and 15, after the parenthesised name.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = strtoull(field.c_str(), nullptr, 10);
        else if (i == 15)
            stime = strtoull(field.c_str(), nullptr, 10);
    }
    f.cpu_s = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

size_t count_lines(const std::string &path, const char *part)
{
    std::string text = read_file(path);
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// ---------------------------------------------------------------- one agent

// The text value of a JSON member in an answer's body ("" when absent).
std::string member(const std::string &body, const std::string &name)
{
    std::string key = "\"" + name + "\"";
    size_t at = body.find(key);
    if (at == std::string::npos)
        return "";
    at = body.find('"', body.find(':', at + key.size()));
    size_t end = at == std::string::npos ? at : body.find('"', at + 1);
    return end == std::string::npos ? "" : body.substr(at + 1, end - at - 1);
}

struct answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint8_t opcode = 0;
    uint32_t status = 0;
    std::string body;
};

int caller(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_task *task = nullptr;
    if (vn_web_task(web, &task))
        return VN_CORE_DONE;
    void *user = nullptr;
    vn_task_get_user_data_(task, &user);
    if (auto *a = static_cast<answer *>(user)) {
        std::lock_guard<std::mutex> g(a->m);
        vt::Header h;
        if (vt::parse_header(data, length, &h)) {
            a->opcode = h.opcode;
            a->status = h.status;
            if (length > 48)
                a->body.assign(reinterpret_cast<char *>(data) + 48, length - 48);
        }
        a->done = true;
        a->cv.notify_all();
    }
    vn_cond_signal(vn_task_cond(task));
    return VN_CORE_DONE;
}

struct agent {
    unsigned index = 0;
    std::string source;  // its own loopback address
    vn_cfg *cfg = nullptr;
    vn_web *web = nullptr;
    std::string uuid, verifier;
    unsigned attempts = 0;
    unsigned timeouts = 0;
    clock_type::time_point started{};  // its first start answered
    clock_type::time_point loggable{};
    bool ok = false;
};

// One request; true when answered with `expected` and status 0.
bool request(agent &a, const std::string &msg, uint8_t expected, std::string &body, bool &timed_out)
{
    answer r;
    vn_task *task = nullptr;
    if (vn_web_send_base(a.web, msg.data(), msg.size(), &task, nullptr, 0, &r))
        return false;
    bool done;
    {
        std::unique_lock<std::mutex> l(r.m);
        done = r.cv.wait_for(l, RESPONSE_WAIT,
                             [&] { return r.done || __atomic_load_n(&a.web->disconnected, __ATOMIC_ACQUIRE) != 0; });
        done = done && r.done;
    }
    vn_web_task_free(a.web, &task);
    timed_out = !done && __atomic_load_n(&a.web->disconnected, __ATOMIC_ACQUIRE) == 0;
    body = r.body;
    return done && r.opcode == expected && r.status == 0;
}

std::string start_request(const agent &a, uint64_t now)
{
    std::string subject = vt::subject_json(a.uuid, a.source, now, "agent" + std::to_string(a.index), "/subject");
    return vt::request_message(vt::op::start,
                               "{\"subject\": " + subject +
                                   ", \"targets\": {\"targets\": [{\"name\": \"disk0\", \"id\": 1, \"type\": 1, "
                                   "\"block_size\": 512, \"block_count\": \"AAAAAAAAEAA=\"}]}}");
}

// Connect, start, secret: one attempt.
bool attempt(agent &a, const std::string &url)
{
    a.attempts++;
    if (vn_web_init(&a.web, VN_WEB_CLIENT, url.c_str(), a.cfg, nullptr))
        return false;
    uint64_t now = 0;
    vn_get_system_time(&now);
    std::string body;
    bool timed_out = false;
    if (!request(a, start_request(a, now), vt::op::start_response, body, timed_out)) {
        a.timeouts += timed_out;
        return false;
    }
    a.uuid = member(body, "uuid");
    if (a.started == clock_type::time_point{})
        a.started = clock_type::now();
    if (start_only)
        return a.uuid.size() == 36;
    std::string secret = vt::request_message(
        vt::op::secret,
        "{\"subject\": " + vt::subject_json(a.uuid, a.source, now, "agent" + std::to_string(a.index), "/subject") +
            "}");
    if (!request(a, secret, vt::op::secret_response, body, timed_out)) {
        a.timeouts += timed_out;
        return false;
    }
    a.verifier = member(body, "verifier");
    OPENSSL_cleanse(body.data(), body.size());
    return a.uuid.size() == 36 && a.verifier.size() == 2 * VN_VERIFIER_LENGTH;
}

// Registers with back-off until it succeeds or the deadline passes.
void run_agent(agent &a, const std::string &url, clock_type::time_point deadline)
{
    auto wait = std::chrono::seconds(1);
    while (true) {
        if (attempt(a, url)) {
            a.ok = true;
            a.loggable = clock_type::now();
            return;
        }
        vn_web_deit(&a.web);
        if (clock_type::now() + wait > deadline)
            return;
        std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::seconds(60)));
    }
}

std::string source_address(unsigned i)
{
    return "127." + std::to_string(10 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
}

// The verifier a coordinator built before the two-step formula handed out
// (one PBKDF2 of the digest per subject), so that a baseline build of it is
// measured by the same check.
bool earlier_verifier(const agent &a, unsigned char *out)
{
    vn_string digest{};
    if (vn_credential_digest(USER, strlen(USER), PASSWORD, strlen(PASSWORD), &digest))
        return false;
    std::string salt = std::string(VN_VERIFIER_SALT_PREFIX) + a.uuid;
    bool ok = PKCS5_PBKDF2_HMAC(digest.text, int(digest.length), reinterpret_cast<const unsigned char *>(salt.data()),
                                int(salt.size()), int(VN_VERIFIER_ITERATIONS), EVP_sha512(), int(VN_VERIFIER_LENGTH),
                                out) == 1;
    OPENSSL_cleanse(digest.text, digest.length);
    vn_string_free(&digest);
    return ok;
}

// Whether an examiner with the bench's credentials proves the verifier
// this agent holds (master: the examiner's, derived once).
bool loggable(const agent &a, const unsigned char *master)
{
    unsigned char expected[VN_VERIFIER_LENGTH], held[VN_VERIFIER_LENGTH];
    bool ok = vn_hex_decode(a.verifier.data(), a.verifier.size(), held, sizeof held) == 0;
    bool equal = ok && vn_verifier_from_master(master, a.uuid.data(), a.uuid.size(), expected) == 0 &&
                 CRYPTO_memcmp(expected, held, sizeof held) == 0;
    if (ok && !equal && earlier_verifier(a, expected))
        equal = CRYPTO_memcmp(expected, held, sizeof held) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    OPENSSL_cleanse(held, sizeof held);
    return equal;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s VN_COORD AGENTS [PARALLEL|all] [tls]\n", argv[0]);
        return 2;
    }
    std::string coord = argv[1];
    unsigned agents = unsigned(atoi(argv[2]));
    bool all_at_once = argc > 3 && strcmp(argv[3], "all") == 0;
    unsigned parallel = all_at_once ? agents : argc > 3 ? unsigned(atoi(argv[3])) : 16;
    bool tls = argc > 4 && strcmp(argv[4], "tls") == 0;
    start_only = argc > 5 && strcmp(argv[5], "start-only") == 0;
    if (agents == 0 || parallel == 0)
        return 2;
    raise_limits(agents);
    signal(SIGPIPE, SIG_IGN);

    int port = vt::free_port();
    std::string pw = std::string(PASSWORD) + "\n";
    if (vt::run_program(coord, {"-f", "set", "-u", USER, "-p", "-", "-t", std::to_string(port)}, 60, &pw).status != 0 ||
        !seed_dhparam()) {
        fprintf(stderr, "failed to configure the coordinator\n");
        return 1;
    }
    std::string out_path = "/tmp/vn-coord-load-" + std::to_string(getpid()) + ".out";
    pid_t pid = vt::spawn_program({coord, "-f", "start"}, out_path);
    auto ready_deadline = clock_type::now() + std::chrono::seconds(60);
    while (count_lines(out_path, "running in  the foreground") == 0 && clock_type::now() < ready_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    figures idle, busy;
    sample(pid, idle);

    std::vector<agent> fleet(agents);
    for (unsigned i = 0; i < agents; i++) {
        agent &a = fleet[i];
        a.index = i;
        a.source = source_address(i);
        if (vn_cfg_init(&a.cfg) || vn_cfg_set_caller(a.cfg, caller, VN_MESSAGE_SIZE) ||
            vn_cfg_set_settings(a.cfg, tls) || vn_cfg_set_client_tls(a.cfg, tls, nullptr) || vt::give_identity(a.cfg) ||
            vn_cfg_set_client_source(a.cfg, a.source.c_str())) {
            fprintf(stderr, "failed to configure agent %u\n", i);
            kill(pid, SIGTERM);
            return 1;
        }
    }
    std::string url = "127.0.0.1:" + std::to_string(port) + "/coord";
    std::atomic<unsigned> next{0};
    std::atomic<bool> sampling{true};
    std::mutex figures_lock;
    std::thread sampler([&] {
        while (sampling) {
            {
                std::lock_guard<std::mutex> g(figures_lock);
                sample(pid, busy);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto begin = clock_type::now();
    const char *limit = getenv("VN_COORD_LOAD_DEADLINE_S");
    auto deadline = begin + std::chrono::seconds(limit && atoi(limit) > 0 ? atoi(limit) : 600);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < parallel; t++)
        workers.emplace_back([&] {
            for (unsigned i; (i = next++) < agents;)
                run_agent(fleet[i], url, deadline);
        });
    for (auto &w : workers)
        w.join();
    auto end = clock_type::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the figures settle
    sampling = false;
    sampler.join();
    sample(pid, busy);

    unsigned registered = 0, retried = 0, timeouts = 0, attempts = 0;
    clock_type::time_point last = begin, last_start = begin;
    std::vector<double> times;
    for (auto &a : fleet) {
        attempts += a.attempts;
        timeouts += a.timeouts;
        retried += a.attempts > 1;
        last_start = std::max(last_start, a.started);
        if (a.ok) {
            registered++;
            last = std::max(last, a.loggable);
            times.push_back(std::chrono::duration<double>(a.loggable - begin).count());
        }
    }
    std::sort(times.begin(), times.end());
    unsigned sampled = 0, proven = 0;
    unsigned char master[VN_VERIFIER_LENGTH] = {0};
    const vn_settings *settings = nullptr;
    if (!start_only && (vn_settings_get_(&settings) ||
                        vn_verifier_master_from_credentials(USER, strlen(USER), PASSWORD, strlen(PASSWORD),
                                                            settings->channel_key, master)))
        fprintf(stderr, "failed to derive the examiner's verifier master\n");
    for (unsigned i = 0; i < agents && registered && !start_only; i += std::max(1u, agents / SAMPLES)) {
        if (!fleet[i].ok)
            continue;
        sampled++;
        proven += loggable(fleet[i], master);
    }
    double all_s = std::chrono::duration<double>(last - begin).count();
    auto quantile = [&](double q) { return times.empty() ? 0.0 : times[size_t(q * double(times.size() - 1))]; };
    long per_conn = registered ? (busy.rss_kb - idle.rss_kb) * 1024 / long(registered) : 0;
    printf("coord_load coordinator=%s agents=%u connecting=%s channel=%s%s\n", coord.c_str(), agents,
           all_at_once ? "all" : std::to_string(parallel).c_str(), tls ? "tls" : "plain",
           start_only ? " start-only (never loggable: the time is until registered)" : "");
    printf("coord_load loggable=%u of %u all_loggable_s=%.3f p50_s=%.3f p99_s=%.3f wall_s=%.3f\n", registered, agents,
           all_s, quantile(0.5), quantile(0.99), std::chrono::duration<double>(end - begin).count());
    printf("coord_load attempts=%u agents_retried=%u timeouts=%u all_started_s=%.3f\n", attempts, retried, timeouts,
           std::chrono::duration<double>(last_start - begin).count());
    printf("coord_load sample_logins_proven=%u of %u\n", proven, sampled);
    printf("coord_load coordinator_base_rss_kb=%ld rss_kb=%ld peak_rss_kb=%ld bytes_per_connection=%ld\n", idle.rss_kb,
           busy.rss_kb, busy.peak_kb, per_conn);
    printf("coord_load coordinator_threads_base=%ld peak_threads=%ld cpu_s=%.2f\n", idle.threads, busy.peak_threads,
           busy.cpu_s - idle.cpu_s);
    printf("coord_load online_lines=%zu\n", count_lines(out_path, "is online."));
    {
        std::istringstream log(read_file(out_path));
        for (std::string line; std::getline(log, line);)
            if (line.find("serving at most") != std::string::npos)
                printf("coord_load coordinator_said: %s\n", line.c_str());
    }
    fflush(stdout);

    for (auto &a : fleet) {
        vn_web_deit(&a.web);
        vn_cfg_deit(&a.cfg);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(out_path.c_str());
    bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean_exit)
        printf("coord_load coordinator did not end cleanly (wait status %d)\n", status);
    return registered == agents && proven == sampled && clean_exit ? 0 : 1;
}
