// Throughput of the protected channel: one client pushes 512 KiB messages
// (compressed, encrypted, tagged, framed) to a server over one loopback
// connection; the server takes each message through its receive core
// (decrypt, decompress) and counts it. A final request and its response mark
// the end, so the time covers every byte delivered.
//
// Two rates per payload kind: bytes per second of wall-clock time, and bytes
// per second of processor time (user and system time of both peers, which
// share this process). The second is comparable with `openssl speed`, which
// divides by the processor time it was given, and stays meaningful on a
// machine whose processors are busy with other work.
//
// Both channel protocol versions are measured in the same run, each over a
// connection of its own to the same server (version 1: AES-256-CBC with a
// random IV per message; version 2: AES-256-GCM records).
//
//   bench_transport [SECONDS]     (default 3 per payload kind and version)
// Prints one line per payload kind and version:
//   "<kind> <version> <wall MB/s> <cpu MB/s> <messages>"
#include <openssl/bn.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peers.h"
#include "vn_cfg.h"
#include "vn_error.h"
#include "vn_web.h"
#include "vn_wire.h"

namespace {

constexpr uint64_t kStack = VN_MESSAGE_SIZE;  // as the programs use
constexpr uint64_t kMessage = 512 * 1024;

std::atomic<uint64_t> received_bytes{0};

int server_caller(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    received_bytes += length;
    if (length == 1 && data[0] == 'S') {  // the final request: answer it
        uint32_t tag = 0;
        vn_web_tag_(web, &tag);
        return vn_web_send_base(web, data, length, nullptr, nullptr, tag, nullptr) ? VN_CORE_FAIL : VN_CORE_DONE;
    }
    return VN_CORE_DONE;
}

int client_caller(mg_connection *, int, unsigned char *, uint64_t, vn_web *web)
{
    vn_task *task = nullptr;
    if (vn_web_task(web, &task) == 0)
        vn_cond_signal(vn_task_cond(task));
    return VN_CORE_DONE;
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<unsigned char> payload(const std::string &kind)
{
    std::vector<unsigned char> p(kMessage, 0);
    if (kind == "random") {
        uint64_t x = 88172645463325252ull;
        for (auto &c : p) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = uint8_t(x);
        }
    }
    return p;
}

int run(vn_web *client, int version, const std::string &kind, double seconds)
{
    std::vector<unsigned char> p = payload(kind);
    received_bytes = 0;
    uint64_t messages = 0;
    double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (vn_web_send_base(client, p.data(), p.size(), nullptr, nullptr, 0, nullptr))
            return 1;
        messages++;
    }
    unsigned char sync = 'S';
    vn_task *task = nullptr;
    if (vn_web_send_base(client, &sync, 1, &task, nullptr, 0, nullptr))
        return 1;
    int waited = vn_cond_wait_timed(vn_task_cond(task), 60000);
    vn_web_task_free(client, &task);
    if (waited)
        return syserr("the server did not answer the final request");
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    uint64_t bytes = received_bytes.load() - 1;
    if (bytes != messages * kMessage)
        return syserr("server received %llu bytes of %llu", static_cast<unsigned long long>(bytes),
                      static_cast<unsigned long long>(messages * kMessage));
    printf("%s v%d %.1f %.1f %llu\n", kind.c_str(), version, double(bytes) / elapsed / 1e6, double(bytes) / cpu / 1e6,
           static_cast<unsigned long long>(messages));
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0)
        seconds = 3.0;
    vn_cfg *scfg = nullptr, *ccfg = nullptr;
    vn_web *server = nullptr, *client = nullptr;
    // The group: the 1024-bit MODP prime of RFC 2409 with generator 2.
    BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
    unsigned char prime[128], base = 2;
    if (!p || BN_bn2binpad(p, prime, sizeof prime) != int(sizeof prime))
        return 1;
    BN_free(p);
    // The server accepts both versions; each client speaks one.
    vn_cfg *first_cfg = nullptr;
    vn_web *first = nullptr;
    int rc = vn_cfg_init(&scfg) || vn_cfg_set_caller(scfg, server_caller, kStack) || vn_cfg_set_settings(scfg, 1) ||
             vn_cfg_set_protocols(scfg, 1, 2) || vt::give_identity(scfg) ||
             vn_cfg_set_diffie_raw(scfg, prime, sizeof prime, &base, 1) || vn_cfg_init(&ccfg) ||
             vn_cfg_set_caller(ccfg, client_caller, kStack) || vn_cfg_set_settings(ccfg, 0) ||
             vn_cfg_set_protocols(ccfg, 2, 2) || vt::give_identity(ccfg) || vn_cfg_init(&first_cfg) ||
             vn_cfg_set_caller(first_cfg, client_caller, kStack) || vn_cfg_set_settings(first_cfg, 0) ||
             vn_cfg_set_protocols(first_cfg, 1, 1) || vn_web_init(&server, VN_WEB_SERVER, ":0/bench", scfg, nullptr);
    int port = 0;
    if (rc == 0)
        rc = vn_web_port_(server, &port);
    if (rc == 0) {
        std::string url = "127.0.0.1:" + std::to_string(port) + "/bench";
        rc = vn_web_init(&client, VN_WEB_CLIENT, url.c_str(), ccfg, nullptr) ||
             vn_web_init(&first, VN_WEB_CLIENT, url.c_str(), first_cfg, nullptr);
    }
    // Versions take turns per payload kind, so a change in the machine's load
    // touches both alike.
    for (const char *kind : {"random", "zeros"}) {
        if (rc == 0)
            rc = run(first, 1, kind, seconds) || run(client, 2, kind, seconds);
    }
    vn_web_deit(&first);
    vn_cfg_deit(&first_cfg);
    vn_web_deit(&client);
    vn_web_deit(&server);
    vn_cfg_deit(&ccfg);
    vn_cfg_deit(&scfg);
    return rc ? 1 : 0;
}
