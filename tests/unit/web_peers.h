// Helpers for the channel tests: a captured error log, a Diffie-Hellman
// group, an echoing server owner, a client owner that completes tasks, a
// TLS tunnel in front of the server port, and raw engine peers that send
// hand-made negotiation bytes.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "civetweb.h"
#include "log_capture.h"
#include "peers.h"
#include "test_codec.h"
#include "vn_bytes.h"
#include "vn_cfg.h"
#include "vn_crypt.h"
#include "vn_error.h"
#include "vn_settings.h"
#include "vn_syslog.h"
#include "vn_web.h"
#include "vn_web_key.h"
#include "vn_wire.h"

namespace vt {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

constexpr uint64_t STACK = VN_MESSAGE_SIZE;  // as the programs use

// ---- error log capture ---------------------------------------------------

using Log = LogCapture;

inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

inline Bytes random_bytes(size_t n, unsigned seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = uint8_t(x);
    }
    return b;
}

// ---- the Diffie-Hellman group of RFC 2409 (1024-bit MODP, generator 2) ----

inline Bytes group_prime()
{
    BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
    Bytes b(size_t(BN_num_bytes(p)));
    BN_bn2bin(p, b.data());
    BN_free(p);
    return b;
}

// PKCS #3 DHParameter: SEQUENCE { INTEGER p, INTEGER 2 }, 138 bytes.
// Sized once and filled by copies: growing a short vector with insert()
// makes GCC 12 at -O3 report a false -Warray-bounds inside std::vector.
inline Bytes group_der()
{
    static constexpr uint8_t head[] = {0x30, 0x81, 0x87, 0x02, 0x81, 0x81, 0x00};
    static constexpr uint8_t tail[] = {0x02, 0x01, 0x02};
    Bytes p = group_prime();
    Bytes der(sizeof head + p.size() + sizeof tail);
    auto out = std::copy(std::begin(head), std::end(head), der.begin());
    out = std::copy(p.begin(), p.end(), out);
    std::copy(std::begin(tail), std::end(tail), out);
    return der;
}

enum class Group { None, Der, Raw, Both };

// A configuration with the installation's secrets and the chosen group,
// speaking only the given channel protocol version (the first by default:
// the tests written against its exact bytes).
inline vn_cfg *make_cfg(vn_core_handler caller, Group group, bool tls, uint64_t stack = STACK, int version = 1)
{
    vn_cfg *cfg = nullptr;
    EXPECT_EQ(vn_cfg_init(&cfg), 0);
    EXPECT_EQ(vn_cfg_set_caller(cfg, caller, stack), 0);
    EXPECT_EQ(vn_cfg_set_settings(cfg, tls ? 1 : 0), 0);
    EXPECT_EQ(vn_cfg_set_protocols(cfg, version, version), 0);
    EXPECT_EQ(give_identity(cfg), 0);
    if (group == Group::Der || group == Group::Both) {
        Bytes der = group_der();
        cfg->der = static_cast<unsigned char *>(malloc(der.size()));
        memcpy(cfg->der, der.data(), der.size());
        cfg->der_length = der.size();
    }
    if (group == Group::Raw || group == Group::Both) {
        Bytes p = group_prime();
        unsigned char g = 2;
        EXPECT_EQ(vn_cfg_set_diffie_raw(cfg, p.data(), p.size(), &g, 1), 0);
    }
    return cfg;
}

// ---- the server owner: echoes, or holds requests until released ----------
//
// First payload byte: 'H' holds the request unanswered; 'R' answers itself
// and then every held request, newest first; 'X' makes the handler fail;
// 'B' is answered with the largest incompressible message; anything else
// (and an empty payload) is echoed at once. With serialise set, every
// handler runs under one lock shared by all connections, as an owner that
// guards its own state does.

struct Server {
    std::mutex m;
    std::vector<uint32_t> tags;
    std::vector<Bytes> received;
    struct Held {
        vn_web *web;
        uint32_t tag;
        Bytes payload;
    };
    std::vector<Held> held;
    std::atomic<int> closed{0};
    std::string remote;  // the peer address of the first message
    bool serialise = false;
    std::mutex all;

    static int caller(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web)
    {
        void *ud = nullptr;
        if (vn_web_user_data_(web, &ud))
            return VN_CORE_FAIL;
        auto *s = static_cast<Server *>(ud);
        if (s->serialise) {
            std::lock_guard<std::mutex> g(s->all);
            return handle(s, conn, flags, data, length, web);
        }
        return handle(s, conn, flags, data, length, web);
    }

    static int handle(Server *s, mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
    {
        uint32_t tag = 0;
        vn_web_tag_(web, &tag);
        Bytes payload(data, data + length);
        {
            std::lock_guard<std::mutex> g(s->m);
            if (s->remote.empty()) {
                char *text = nullptr;
                uint64_t n = 0;
                if (vn_web_addr_remote_(web, &text, &n) == 0)
                    s->remote.assign(text, n);
                free(text);
            }
            s->tags.push_back(tag);
            s->received.push_back(payload);
        }
        char kind = length ? char(data[0]) : 'E';
        if (kind == 'X')
            return VN_CORE_FAIL;
        if (kind == 'H') {
            std::lock_guard<std::mutex> g(s->m);
            s->held.push_back({web, tag, payload});
            return VN_CORE_DONE;
        }
        if (kind == 'B') {
            static const Bytes big = random_bytes(STACK - 64, 99);
            return vn_web_send_base(web, big.data(), big.size(), nullptr, nullptr, tag, nullptr) ? VN_CORE_FAIL
                                                                                                 : VN_CORE_DONE;
        }
        if (vn_web_send_base(web, data, length, nullptr, nullptr, tag, nullptr))
            return VN_CORE_FAIL;
        if (kind == 'R') {
            std::vector<Held> held;
            {
                std::lock_guard<std::mutex> g(s->m);
                held.swap(s->held);
            }
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                if (vn_web_send_base(it->web, it->payload.data(), it->payload.size(), nullptr, nullptr, it->tag,
                                     nullptr))
                    return VN_CORE_FAIL;
        }
        return VN_CORE_DONE;
    }

    static int on_closed(void *ud, vn_web *)
    {
        static_cast<Server *>(ud)->closed++;
        return 0;
    }
};

// ---- the client owner: completes tasks, records responses without one ----

struct Client {
    std::mutex m;
    std::vector<Bytes> orphans;   // responses that found no task
    std::atomic<int> slow_ms{0};  // time the handler lingers after signalling
    std::atomic<bool> handler_done{true};
    std::atomic<bool> stalled{false};  // while set, the handler (and so the reader) stops

    static int caller(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
    {
        void *ud = nullptr;
        vn_web_user_data_(web, &ud);
        auto *c = static_cast<Client *>(ud);
        while (c->stalled.load())
            std::this_thread::sleep_for(20ms);
        vn_task *task = nullptr;
        if (vn_web_task(web, &task)) {
            std::lock_guard<std::mutex> g(c->m);
            c->orphans.emplace_back(data, data + length);
            return VN_CORE_DONE;
        }
        vn_buffer *result = nullptr;
        vn_task_get_buffer_object(task, &result);
        if (result && length > 0 && vn_task_write(task, data, length))
            return VN_CORE_FAIL;
        void *outcome = nullptr;
        vn_task_get_user_data_(task, &outcome);
        if (outcome)
            static_cast<std::atomic<int> *>(outcome)->store(1);
        int slow = c->slow_ms.load();
        if (slow)
            c->handler_done = false;
        vn_cond_signal(vn_task_cond(task));
        if (slow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(slow));
            c->handler_done = true;
        }
        return VN_CORE_DONE;
    }
};

// Sends a request and waits for its response; returns the response bytes.
inline bool request(vn_web *web, const Bytes &payload, Bytes &response, uint64_t wait_ms = 10000)
{
    vn_buffer *result = nullptr;
    if (vn_buffer_init(&result, 0))
        return false;
    std::atomic<int> outcome{0};
    vn_task *task = nullptr;
    bool ok = vn_web_send_base(web, payload.data(), payload.size(), &task, result, 0, &outcome) == 0;
    if (ok) {
        vn_cond_wait_timed(vn_task_cond(task), wait_ms);
        ok = outcome.load() == 1;
        vn_web_task_free(web, &task);
    }
    if (ok)
        response.assign(result->data, result->data + result->length);
    vn_buffer_deit(&result);
    return ok;
}

inline std::string server_url(vn_web *server, const char *host = "127.0.0.1")
{
    int port = 0;
    EXPECT_EQ(vn_web_port_(server, &port), 0);
    return std::string(host) + ":" + std::to_string(port) + "/coord";
}

// ---- a TLS tunnel: plain on a local port, TLS towards the server ---------

class TlsTunnel {
public:
    TlsTunnel(int server_port, const char *ca_file) : server_port_(server_port)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(ctx_, ca_file, nullptr);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener_, 8);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TlsTunnel()
    {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        for (auto &t : pumps_)
            t.join();
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    int handshakes() const { return handshakes_.load(); }

private:
    void accept_loop()
    {
        while (!stop_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            pumps_.emplace_back([this, fd] { pump(fd); });
        }
    }
    void pump(int plain)
    {
        int up = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(server_port_));
        SSL *ssl = SSL_new(ctx_);
        if (connect(up, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && SSL_set_fd(ssl, up) == 1 &&
            SSL_connect(ssl) == 1) {
            handshakes_++;
            char buf[65536];
            pollfd fds[2] = {{plain, POLLIN, 0}, {up, POLLIN, 0}};
            bool open = true;
            while (open && !stop_) {
                if (SSL_pending(ssl) == 0 && poll(fds, 2, 200) <= 0)
                    continue;
                if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = read(plain, buf, sizeof buf);
                    open = n > 0 && SSL_write(ssl, buf, int(n)) == int(n);
                }
                if (open && (SSL_pending(ssl) > 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    open = n > 0 && write(plain, buf, size_t(n)) == n;
                }
                fds[0].revents = fds[1].revents = 0;
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(up);
        close(plain);
    }

    int server_port_;
    SSL_CTX *ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

// ---- raw engine peers ----------------------------------------------------

// Frames received by a raw peer, and whether its connection ended.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Bytes> frames;
    bool closed = false;
    std::function<void(mg_connection *, const Bytes &)> on_frame;  // runs on the reader thread

    static int data(mg_connection *conn, int, char *d, size_t n, void *cb)
    {
        auto *in = static_cast<Inbox *>(cb);
        Bytes f(d, d + n);
        if (in->on_frame)
            in->on_frame(conn, f);
        std::lock_guard<std::mutex> g(in->m);
        in->frames.push_back(std::move(f));
        in->cv.notify_all();
        return 0;
    }
    static void closing(mg_connection *, void *cb)
    {
        auto *in = static_cast<Inbox *>(cb);
        std::lock_guard<std::mutex> g(in->m);
        in->closed = true;
        in->cv.notify_all();
    }
    bool next(Bytes &frame, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, limit, [&] { return !frames.empty(); }))
            return false;
        frame = std::move(frames.front());
        frames.pop_front();
        return true;
    }
    bool wait_closed(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return closed; });
    }
};

// A tagged frame: 4-byte tag, then the body.
inline Bytes tagged(uint32_t tag, const Bytes &body)
{
    Bytes f(TAG_LENGTH + body.size());
    put_be32(f.data(), tag);
    if (!body.empty())
        memcpy(f.data() + TAG_LENGTH, body.data(), body.size());
    return f;
}

inline bool write_frame(mg_connection *conn, const Bytes &frame)
{
    return mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_BINARY, reinterpret_cast<const char *>(frame.data()),
                              frame.size()) == int64_t(frame.size());
}

inline Bytes hmac(const unsigned char *key, const unsigned char *input, size_t n)
{
    Bytes out(32);
    EXPECT_EQ(vn_sha256_hmac_ex(key, 24, input, n, out.data(), out.size()), 0);
    return out;
}

// A raw websocket client of the engine (no channel on top).
struct RawClient {
    Inbox inbox;
    mg_client client{};
    mg_connection *conn = nullptr;

    bool connect(const std::string &port)
    {
        client.data_handler = Inbox::data;
        client.close_handler = Inbox::closing;
        client.cbdata = &inbox;
        conn = mg_connect_websocket_client("127.0.0.1", port.c_str(), "/coord", &client);
        return conn != nullptr;
    }
    ~RawClient()
    {
        if (conn)
            mg_close_connection(conn);
    }
};

// A channel server and client of this process, their configurations and the
// log every diagnostic goes to; subclasses make the configurations (and may
// start the peers) after ChannelPair::SetUp, TearDown ends everything.
struct ChannelPair : ::testing::Test {
    Log log;
    Server srv;
    Client cli;
    vn_cfg *scfg = nullptr;
    vn_cfg *ccfg = nullptr;
    vn_web *server = nullptr;
    vn_web *client = nullptr;

    void SetUp() override { ASSERT_EQ(log.start(), 0); }
    void TearDown() override
    {
        vn_web_deit(&client);
        vn_web_deit(&server);
        vn_cfg_deit(&scfg);
        vn_cfg_deit(&ccfg);
        log.stop();
    }
};

}  // namespace vt
