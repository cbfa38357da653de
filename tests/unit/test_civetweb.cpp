// The websocket engine over real loopback sockets: HTTP answers, routing,
// handshake, frames in both directions, TLS on the same port and from the
// client, limits and time-outs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "civetweb.h"
#include "vn_error.h"
#include "wait.h"

using namespace std::chrono_literals;
using vt::eventually;

namespace {

// ------------------------------------------------------------- certificate

struct Pem {
    std::string certificate;
    std::string key;
};

std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(n));
}

// A fresh self-signed certificate for "localhost", P-256 or RSA.
Pem make_certificate(bool rsa = false)
{
    Pem pem;
    EVP_PKEY *key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509 *x = X509_new();
    if (!key || !x)
        return pem;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    if (X509_sign(x, key, EVP_sha256()) > 0) {
        BIO *c = BIO_new(BIO_s_mem());
        BIO *k = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(c, x);
        PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
        pem.certificate = bio_text(c);
        pem.key = bio_text(k);
        BIO_free(c);
        BIO_free(k);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

const Pem &test_pem()
{
    static const Pem pem = make_certificate();
    return pem;
}

// ------------------------------------------------------------- recorder

struct Frame {
    int opcode;
    std::string payload;
};

// What the handlers saw, shared with the test thread.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Frame> frames;
    int connects = 0;
    int readies = 0;
    int closes = 0;
    int inits = 0;
    bool init_before_data = true;
    std::string remote;
    int connect_result = 0;
    std::thread flood;  // started by "flood:N"; joined by the test

    template <class Pred> bool wait(Pred pred, std::chrono::seconds limit = 10s)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return pred(); });
    }
    void note(auto &&change)
    {
        {
            std::lock_guard lock(m);
            change();
        }
        cv.notify_all();
    }
};

int on_connect(mg_connection *conn, void *cbdata)
{
    auto *r = static_cast<Recorder *>(cbdata);
    char addr[128] = {};
    mg_getremoteaddr(conn, addr, sizeof addr);
    r->note([&] {
        r->connects++;
        r->remote = addr;
    });
    return r->connect_result;
}

void on_ready(mg_connection *, void *cbdata)
{
    auto *r = static_cast<Recorder *>(cbdata);
    r->note([&] { r->readies++; });
}

// The i-th frame a "flood:N" request gets: sizes from 1 byte to 40 KB,
// never beginning with "echo".
std::string flood_payload(int i)
{
    return std::string(size_t(1 + (i * 7919) % 40000), char('A' + i % 26)) + std::to_string(i);
}

// Records every frame and answers: "size:N" asks for a frame of N bytes,
// "flood:N" for N frames written by a thread of their own while this one
// goes on reading, "stop" ends the connection, anything else is echoed.
int on_data(mg_connection *conn, int opcode, char *data, size_t length, void *cbdata)
{
    auto *r = static_cast<Recorder *>(cbdata);
    std::string payload(data, length);
    r->note([&] { r->frames.push_back({opcode, payload}); });
    if (payload == "stop")
        return 1;
    if (payload.rfind("flood:", 0) == 0) {
        int n = std::stoi(payload.substr(6));
        r->note([&] {
            r->flood = std::thread([conn, n] {
                for (int i = 0; i < n; i++) {
                    std::string f = flood_payload(i);
                    if (mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_BINARY, f.data(), f.size()) != int64_t(f.size()))
                        return;
                }
            });
        });
        return 0;
    }
    if (payload.rfind("size:", 0) == 0) {
        std::string big(std::stoul(payload.substr(5)), 'x');
        return mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_BINARY, big.data(), big.size()) == int64_t(big.size()) ? 0
                                                                                                                   : 1;
    }
    return mg_websocket_write(conn, opcode, data, length) == int64_t(length) ? 0 : 1;
}

void on_close(mg_connection *, void *cbdata)
{
    auto *r = static_cast<Recorder *>(cbdata);
    // A flood thread writes on the connection: it ends before the server
    // frees it (its writes fail at once now that the connection failed).
    std::thread flood;
    r->note([&] {
        r->closes++;
        flood = std::move(r->flood);
    });
    if (flood.joinable())
        flood.join();
}

// Client side: frames only (no echo).
int on_client_data(mg_connection *, int opcode, char *data, size_t length, void *cbdata)
{
    auto *r = static_cast<Recorder *>(cbdata);
    r->note([&] {
        if (r->inits == 0)
            r->init_before_data = false;
        r->frames.push_back({opcode, std::string(data, length)});
    });
    return 0;
}

void on_client_init(mg_connection *, void *data)
{
    auto *r = static_cast<Recorder *>(data);
    r->note([&] { r->inits++; });
}

// ------------------------------------------------------------- raw client

std::string frame_bytes(int opcode, const std::string &payload, bool masked, uint8_t first_extra = 0x80)
{
    std::string f;
    f += char(first_extra | (opcode & 0x0f));
    uint8_t mask_bit = masked ? 0x80 : 0;
    size_t n = payload.size();
    if (n <= 125) {
        f += char(mask_bit | n);
    } else if (n <= 65535) {
        f += char(mask_bit | 126);
        f += char(n >> 8);
        f += char(n & 0xff);
    } else {
        f += char(mask_bit | 127);
        for (int i = 7; i >= 0; i--)
            f += char((uint64_t(n) >> (8 * i)) & 0xff);
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked)
        f.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < n; i++)
        f += masked ? char(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

// A blocking TCP (optionally TLS) client that sends raw bytes.
struct RawClient {
    int fd = -1;
    SSL_CTX *tls_ctx = nullptr;
    SSL *ssl = nullptr;

    ~RawClient()
    {
        if (ssl)
            SSL_free(ssl);
        if (tls_ctx)
            SSL_CTX_free(tls_ctx);
        if (fd >= 0)
            close(fd);
    }

    bool open(int port, const char *host = "127.0.0.1")
    {
        std::string p = std::to_string(port);
        if (vn_connect_socket(&fd, host, p.c_str(), 5000))
            return false;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
    }

    // TLS handshake that trusts exactly the test certificate.
    bool start_tls()
    {
        tls_ctx = SSL_CTX_new(TLS_client_method());
        BIO *bio = BIO_new_mem_buf(test_pem().certificate.data(), int(test_pem().certificate.size()));
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(tls_ctx), cert);
        X509_free(cert);
        SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(tls_ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }

    bool send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            long n = ssl ? SSL_write(ssl, bytes.data() + done, int(bytes.size() - done))
                         : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // One read; 0 at the end of the stream or on a reset, -1 on time-out.
    long read_some(char *buf, size_t n)
    {
        if (ssl) {
            int r = SSL_read(ssl, buf, int(n));
            return r > 0 ? r : 0;
        }
        long r = ::recv(fd, buf, n, 0);
        if (r < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
        return r;
    }

    bool read_exact(std::string &out, size_t n)
    {
        out.clear();
        char buf[4096];
        while (out.size() < n) {
            long r = read_some(buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0)
                return false;
            out.append(buf, size_t(r));
        }
        return true;
    }

    // Everything until the server closes (a reset counts as a close).
    std::string read_all(bool *closed = nullptr)
    {
        std::string out;
        char buf[4096];
        for (;;) {
            long r = read_some(buf, sizeof buf);
            if (r <= 0) {
                if (closed)
                    *closed = r == 0;
                return out;
            }
            out.append(buf, size_t(r));
        }
    }

    // The response header, byte by byte so no frame byte is consumed.
    std::string read_header()
    {
        std::string out;
        char c;
        while (out.size() < 16384 && read_some(&c, 1) == 1) {
            out += c;
            if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0)
                break;
        }
        return out;
    }

    // One server frame: opcode, payload and the size of its header.
    bool read_frame(Frame &f, size_t *header_size = nullptr)
    {
        std::string head;
        if (!read_exact(head, 2))
            return false;
        f.opcode = head[0] & 0x0f;
        if (uint8_t(head[1]) & 0x80)
            return false;  // servers never mask
        uint64_t n = uint8_t(head[1]) & 0x7f;
        size_t hs = 2;
        if (n >= 126) {
            std::string ext;
            size_t k = n == 126 ? 2 : 8;
            if (!read_exact(ext, k))
                return false;
            n = 0;
            for (char c : ext)
                n = (n << 8) | uint8_t(c);
            hs += k;
        }
        if (header_size)
            *header_size = hs;
        return read_exact(f.payload, n);
    }
};

std::string upgrade_request(const std::string &uri, const std::string &extra = "",
                            const std::string &version_line = "Sec-WebSocket-Version: 13\r\n")
{
    return "GET " + uri +
           " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           version_line + extra + "\r\n";
}

// ------------------------------------------------------------- fixture

struct ServerOptions {
    std::string max_frame;
    std::string request_timeout;
    std::string max_connections;
    const Pem *pem = nullptr;  // the test certificate when null
};

mg_context *start_server(void *user, const ServerOptions &o = {}, const std::string &port = "0")
{
    const Pem &pem = o.pem ? *o.pem : test_pem();
    std::vector<const char *> options = {"passive_port",           port.c_str(),
                                         "ssl_certificate_buffer", pem.certificate.c_str(),
                                         "ssl_private_key_buffer", pem.key.c_str()};
#ifdef VN_TEST_EVENT_LOOP
    options.push_back("event_loop");
    options.push_back("1");
#endif
    if (!o.max_frame.empty()) {
        options.push_back("websocket_max_frame_size");
        options.push_back(o.max_frame.c_str());
    }
    if (!o.request_timeout.empty()) {
        options.push_back("request_timeout_ms");
        options.push_back(o.request_timeout.c_str());
    }
    if (!o.max_connections.empty()) {
        options.push_back("max_connections");
        options.push_back(o.max_connections.c_str());
    }
    options.push_back(nullptr);
    return mg_start(user, options.data());
}

struct EngineTest : ::testing::Test {
    Recorder rec;
    mg_context *ctx = nullptr;
    int port = -1;

    void SetUp() override { Start({}); }
    void TearDown() override { mg_stop(ctx); }

    void Start(const ServerOptions &o)
    {
        mg_stop(ctx);
        ctx = start_server(&rec, o);
        ASSERT_NE(ctx, nullptr);
        port = mg_get_listening_port(ctx);
        ASSERT_GT(port, 0);
        ASSERT_EQ(mg_set_websocket_handler(ctx, "/coord", on_connect, on_ready, on_data, on_close, &rec), 0);
    }

    // Sends raw bytes on a new plain connection and returns all it gets back.
    std::string Exchange(const std::string &request, bool *closed = nullptr)
    {
        RawClient c;
        EXPECT_TRUE(c.open(port));
        EXPECT_TRUE(c.send(request));
        shutdown(c.fd, SHUT_WR);
        return c.read_all(closed);
    }

    // A plain upgraded connection; the 101 header is consumed.
    void Upgrade(RawClient &c, const std::string &uri = "/coord", const char *host = "127.0.0.1")
    {
        ASSERT_TRUE(c.open(port, host));
        ASSERT_TRUE(c.send(upgrade_request(uri)));
        ASSERT_EQ(c.read_header().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    }
};

// ------------------------------------------------------------- HTTP answers

struct ErrorCase {
    const char *what;
    std::string request;
    int status;
    const char *reason;
    const char *body;
};

TEST_F(EngineTest, ErrorResponsesCarryStatusReasonDateAndBody)
{
    const char *parse = "Failed to parse the next http request.";
    std::string many_headers = "GET /coord HTTP/1.1\r\n";
    for (int i = 0; i < 65; i++)
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";
    std::string sixty_four = "GET /nowhere HTTP/1.1\r\n";
    for (int i = 0; i < 64; i++)
        sixty_four += "X-" + std::to_string(i) + ": v\r\n";
    sixty_four += "\r\n";

    const std::vector<ErrorCase> cases = {
        {"no upgrade", "GET /coord HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not Found", "Not Found"},
        {"no handler", upgrade_request("/other"), 404, "Not Found", "Not Found"},
        {"keep-alive and upgrade listed together",
         "GET /coord HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
         "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n",
         404, "Not Found", "Not Found"},
        {"64 headers are fine", sixty_four, 404, "Not Found", "Not Found"},
        {"method", "GETS /coord HTTP/1.1\r\n\r\n", 400, "Bad Request", parse},
        {"third token", "GET /coord FTP/1.1\r\n\r\n", 400, "Bad Request", parse},
        {"no third token", "GET /coord\r\n\r\n", 400, "Bad Request", parse},
        {"empty header value", "GET /coord HTTP/1.1\r\nHost:\r\n\r\n", 400, "Bad Request", parse},
        {"cr without lf", "GET /coord HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400, "Bad Request", parse},
        {"bare lf", "GET /coord HTTP/1.1\r\nHost: a\nb\r\n\r\n", 400, "Bad Request", parse},
        {"65 headers", many_headers, 400, "Bad Request", parse},
        {"version 2.0", "GET /coord HTTP/2.0\r\n\r\n", 505, "HTTP Version not supported",
         "HTTP Version Not Supported."},
        {"version 1.10", "GET /coord HTTP/1.10\r\n\r\n", 505, "HTTP Version not supported",
         "HTTP Version Not Supported."},
        {"absolute URI without path", "GET http://127.0.0.1:8080 HTTP/1.1\r\n\r\n", 400, "Bad Request",
         "Failed to parse request uri."},
        {"asterisk", "GET * HTTP/1.1\r\n\r\n", 400, "Bad Request", "Failed to parse request uri."},
        {"content length", upgrade_request("/coord", "Content-Length: 5\r\n"), 400, "Bad Request",
         "Request body must be empty and Content-Length must be zero.\r\n You've been warned.\r\n *server fades into "
         "the shadows*"},
        {"transfer encoding", upgrade_request("/coord", "Transfer-Encoding: chunked\r\n"), 501, "Not Implemented",
         "Server does not support any transfer-encoding schemes."},
        {"no key",
         "GET /coord HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n", 400,
         "Bad Request", "Malformed websocket request"},
        {"version 8", upgrade_request("/coord", "", "Sec-WebSocket-Version: 8\r\n"), 426, "Upgrade Required",
         "Protocol upgrade required"},
        {"no version", upgrade_request("/coord", "", ""), 426, "Upgrade Required", "Protocol upgrade required"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool closed = false;
        std::string got = Exchange(c.request, &closed);
        std::string status_line = "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason + "\r\nDate: ";
        ASSERT_EQ(got.rfind(status_line, 0), 0u) << got;
        size_t date_end = got.find("\r\n", status_line.size());
        ASSERT_NE(date_end, std::string::npos);
        std::string date = got.substr(status_line.size(), date_end - status_line.size());
        EXPECT_EQ(date.size(), 29u) << date;  // "Thu, 01 Jan 1970 00:00:00 GMT"
        EXPECT_EQ(date.substr(date.size() - 4), " GMT");
        EXPECT_EQ(got.substr(date_end), std::string("\r\nConnection: close\r\n\r\n") + c.body);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(rec.connects, 0);
}

TEST_F(EngineTest, UnreadableRequestsAreClosedWithoutResponse)
{
    std::string too_long = "GET /coord HTTP/1.1\r\nX: " + std::string(MG_HEADER_BUFFER_SIZE, 'a') + "\r\n\r\n";
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"control byte", std::string("GET /coord HTTP/1.1\r\nX: a\x01") + "\r\n\r\n"},
        {"tab", "GET /coord HTTP/1.1\r\nX:\ta\r\n\r\n"},
        {"nul", std::string("GET /co\0rd HTTP/1.1\r\n\r\n", 23)},
        {"header larger than the buffer", too_long},
        {"end of stream before the blank line", "GET /coord HTTP/1.1\r\nHost: x\r\n"},
    };
    for (const auto &[what, request] : cases) {
        SCOPED_TRACE(what);
        bool closed = false;
        EXPECT_EQ(Exchange(request, &closed), "");
        EXPECT_TRUE(closed);
    }
    // Still serving.
    RawClient c;
    Upgrade(c);
}

TEST_F(EngineTest, RequestMayArriveInPieces)
{
    std::string request = upgrade_request("/coord");
    // Cut inside the request line, inside a header and inside the final
    // CR LF CR LF.
    const std::vector<size_t> cuts = {6, 40, request.size() - 3, request.size() - 1};
    RawClient c;
    ASSERT_TRUE(c.open(port));
    size_t from = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(c.send(request.substr(from, cut - from)));
        from = cut;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(c.send(request.substr(from)));
    EXPECT_EQ(c.read_header().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
}

TEST_F(EngineTest, RefusedUpgradeGetsNoResponse)
{
    rec.connect_result = 1;
    bool closed = false;
    EXPECT_EQ(Exchange(upgrade_request("/coord"), &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(rec.wait([&] { return rec.connects == 1; }));
    EXPECT_EQ(rec.readies, 0);
}

TEST_F(EngineTest, HandshakeAnswersWithAcceptValueAndProtocol)
{
    std::string got = Exchange(upgrade_request("/coord", "Sec-WebSocket-Protocol: chat\r\n"));
    // RFC 6455's example key and accept value.
    EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n");
    ASSERT_TRUE(rec.wait([&] { return rec.closes == 1; }));
    EXPECT_EQ(rec.readies, 1);
}

// ------------------------------------------------------------- routing

TEST_F(EngineTest, PathsMatchExactlyAfterQueryAndSchemeAreRemoved)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/coord", true},
        {"/coord?key=value&x=/y", true},
        {"http://127.0.0.1:8080/coord", true},
        {"ws://example.test/coord?x", true},
        {"/co%6Frd", true},  // decoded before matching
        {"/coord/", false},  // no trailing-slash folding
        {"/coor", false},    // no prefixes
        {"/coordinator", false},
        {"/COORD", false},
        {"/coord%00", false},
    };
    for (const auto &[uri, routed] : cases) {
        SCOPED_TRACE(uri);
        std::string got = Exchange(upgrade_request(uri));
        EXPECT_EQ(got.rfind(routed ? "HTTP/1.1 101 " : "HTTP/1.1 404 ", 0), 0u) << got;
    }
}

TEST_F(EngineTest, HandlersAreReplacedAndRemoved)
{
    Recorder other;
    ASSERT_EQ(mg_set_websocket_handler(ctx, "/coord", on_connect, on_ready, on_data, on_close, &other), 0);
    ASSERT_EQ(Exchange(upgrade_request("/coord")).rfind("HTTP/1.1 101 ", 0), 0u);
    EXPECT_TRUE(other.wait([&] { return other.closes == 1; }));
    EXPECT_EQ(rec.connects, 0);

    ASSERT_EQ(mg_set_websocket_handler(ctx, "/coord", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Exchange(upgrade_request("/coord")).rfind("HTTP/1.1 404 ", 0), 0u);
    EXPECT_NE(mg_set_websocket_handler(nullptr, "/coord", on_connect, on_ready, on_data, on_close, &rec), 0);
}

// ------------------------------------------------------------- addresses

TEST_F(EngineTest, PeersAreReportedInTheirPlainForm)
{
    {
        RawClient c;
        Upgrade(c, "/coord", "127.0.0.1");
        ASSERT_TRUE(rec.wait([&] { return rec.readies == 1; }));
        EXPECT_EQ(rec.remote, "127.0.0.1");
    }
    RawClient v6;
    if (!v6.open(port, "::1"))
        GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_TRUE(v6.send(upgrade_request("/coord")));
    ASSERT_EQ(v6.read_header().rfind("HTTP/1.1 101 ", 0), 0u);
    ASSERT_TRUE(rec.wait([&] { return rec.readies == 2; }));
    EXPECT_EQ(rec.remote, "::1");
}

TEST_F(EngineTest, PortInUseSetsBindError)
{
    vn_errno = 0;
    std::string taken = std::to_string(port);
    Recorder r;
    mg_context *second = start_server(&r, {}, taken);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(vn_errno, 8);
    mg_stop(second);
    vn_errno = 0;
}

TEST(EngineStart, RejectsBadOptions)
{
    const Pem &pem = test_pem();
    const char *c = pem.certificate.c_str();
    const char *k = pem.key.c_str();
    // A key that belongs to another certificate.
    Pem other = make_certificate();
    const struct {
        const char *what;
        std::vector<const char *> options;
    } cases[] = {
        {"no key", {"passive_port", "0", "ssl_certificate_buffer", c, nullptr}},
        {"no certificate", {"passive_port", "0", "ssl_private_key_buffer", k, nullptr}},
        {"unknown option",
         {"passive_port", "0", "bogus", "1", "ssl_certificate_buffer", c, "ssl_private_key_buffer", k, nullptr}},
        {"option given twice",
         {"passive_port", "0", "passive_port", "0", "ssl_certificate_buffer", c, "ssl_private_key_buffer", k, nullptr}},
        {"value missing", {"passive_port", nullptr}},
        {"port not a number",
         {"passive_port", "port", "ssl_certificate_buffer", c, "ssl_private_key_buffer", k, nullptr}},
        {"port out of range",
         {"passive_port", "70000", "ssl_certificate_buffer", c, "ssl_private_key_buffer", k, nullptr}},
        {"certificate not PEM",
         {"passive_port", "0", "ssl_certificate_buffer", "junk", "ssl_private_key_buffer", k, nullptr}},
        {"key not PEM", {"passive_port", "0", "ssl_certificate_buffer", c, "ssl_private_key_buffer", "junk", nullptr}},
        {"unknown cipher list",
         {"passive_port", "0", "ssl_certificate_buffer", c, "ssl_private_key_buffer", k, "ssl_cipher_list", "NOPE",
          nullptr}},
        {"frame size zero",
         {"passive_port", "0", "ssl_certificate_buffer", c, "ssl_private_key_buffer", k, "websocket_max_frame_size",
          "0", nullptr}},
        {"negative request time-out",
         {"passive_port", "0", "ssl_certificate_buffer", c, "ssl_private_key_buffer", k, "request_timeout_ms", "-1",
          nullptr}},
        {"key of another certificate",
         {"passive_port", "0", "ssl_certificate_buffer", c, "ssl_private_key_buffer", other.key.c_str(), nullptr}},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.what);
        auto options = item.options;
        mg_context *ctx = mg_start(nullptr, options.data());
        EXPECT_EQ(ctx, nullptr);
        mg_stop(ctx);
    }
}

// ------------------------------------------------------------- frames

TEST_F(EngineTest, FrameHeadersGrowAtTheLengthBoundaries)
{
    RawClient c;
    Upgrade(c);
    const std::vector<std::pair<size_t, size_t>> cases = {{0, 2},     {125, 2},    {126, 4},
                                                          {65535, 4}, {65536, 10}, {200000, 10}};
    for (auto [length, header] : cases) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(c.send(frame_bytes(2, "size:" + std::to_string(length), true)));
        Frame f;
        size_t got_header = 0;
        ASSERT_TRUE(c.read_frame(f, &got_header));
        EXPECT_EQ(got_header, header);
        EXPECT_EQ(f.opcode, 2);
        EXPECT_EQ(f.payload.size(), length);
    }
}

TEST_F(EngineTest, FramesAreUnmaskedAndDeliveredWhateverTheirOpcode)
{
    RawClient c;
    Upgrade(c);
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 7);
    // Masked and unmasked, every kind of opcode but close, FIN and reserved
    // bits ignored, an empty frame first.
    const std::vector<std::pair<Frame, bool>> sent = {
        {{2, ""}, true},           {{2, "masked"}, true}, {{1, "plain"}, false}, {{9, "ping"}, true},
        {{0, "continued"}, false}, {{10, "pong"}, true},  {{2, big}, true},
    };
    for (const auto &[f, masked] : sent) {
        ASSERT_TRUE(c.send(frame_bytes(f.opcode, f.payload, masked, f.opcode == 0 ? 0x70 : 0x80)));
        Frame echo;
        ASSERT_TRUE(c.read_frame(echo));
        EXPECT_EQ(echo.opcode, f.opcode);
        EXPECT_EQ(echo.payload, f.payload);
    }
    ASSERT_TRUE(rec.wait([&] { return rec.frames.size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(rec.frames[i].opcode, sent[i].first.opcode);
        EXPECT_EQ(rec.frames[i].payload, sent[i].first.payload);
    }
    // A close frame ends the connection without an answer.
    ASSERT_TRUE(c.send(frame_bytes(8, "bye", true)));
    bool closed = false;
    EXPECT_EQ(c.read_all(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(rec.wait([&] { return rec.closes == 1; }));
}

TEST_F(EngineTest, BytesSentWithTheRequestStartTheFrameStream)
{
    RawClient c;
    ASSERT_TRUE(c.open(port));
    ASSERT_TRUE(c.send(upgrade_request("/coord") + frame_bytes(2, "early", true) + frame_bytes(2, "late", false)));
    ASSERT_EQ(c.read_header().rfind("HTTP/1.1 101 ", 0), 0u);
    Frame f;
    ASSERT_TRUE(c.read_frame(f));
    EXPECT_EQ(f.payload, "early");
    ASSERT_TRUE(c.read_frame(f));
    EXPECT_EQ(f.payload, "late");
}

// The server reads the stream ahead in blocks; frames that arrive together,
// straddle a block or arrive a few bytes at a time must come out whole and
// in order. Sizes sit around the 16 KiB read-ahead block.
TEST_F(EngineTest, FramesArriveWholeAndInOrderHoweverTheStreamIsCut)
{
    const std::vector<size_t> sizes = {0, 1, 125, 126, 4096, 16370, 16383, 16384, 16385, 40000, 3, 70000, 2};
    std::string stream;
    std::vector<std::string> payloads;
    for (size_t k = 0; k < sizes.size(); k++) {
        std::string p(sizes[k], '\0');
        for (size_t i = 0; i < p.size(); i++)
            p[i] = char(i * 31 + k);
        payloads.push_back(p);
        stream += frame_bytes(2, p, k % 3 != 1);
    }
    const std::vector<std::pair<const char *, size_t>> cuts = {
        {"all at once", stream.size()}, {"7-byte pieces", 7}, {"pieces of 16381 bytes", 16381}};
    for (auto [name, piece] : cuts) {
        SCOPED_TRACE(name);
        rec.note([&] { rec.frames.clear(); });
        RawClient c;
        Upgrade(c);
        // Echoes are read only at the end: the pieces go out back to back.
        for (size_t at = 0; at < stream.size(); at += piece)
            ASSERT_TRUE(c.send(stream.substr(at, piece)));
        ASSERT_TRUE(rec.wait([&] { return rec.frames.size() == payloads.size(); }));
        for (size_t k = 0; k < payloads.size(); k++) {
            SCOPED_TRACE(sizes[k]);
            EXPECT_EQ(rec.frames[k].payload.size(), payloads[k].size());
            EXPECT_TRUE(rec.frames[k].payload == payloads[k]);
        }
        for (const std::string &p : payloads) {
            Frame echo;
            ASSERT_TRUE(c.read_frame(echo));
            EXPECT_TRUE(echo.payload == p);
        }
    }
}

TEST_F(EngineTest, DataHandlerResultEndsTheConnection)
{
    RawClient c;
    Upgrade(c);
    ASSERT_TRUE(c.send(frame_bytes(2, "stop", true)));
    bool closed = false;
    EXPECT_EQ(c.read_all(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(rec.wait([&] { return rec.closes == 1; }));
}

TEST_F(EngineTest, OverlongFrameEndsOnlyThatConnection)
{
    ServerOptions o;
    o.max_frame = "1024";
    Start(o);
    RawClient keep;
    Upgrade(keep);
    // At the limit: delivered.
    ASSERT_TRUE(keep.send(frame_bytes(2, std::string(1024, 'a'), true)));
    Frame f;
    ASSERT_TRUE(keep.read_frame(f));
    EXPECT_EQ(f.payload.size(), 1024u);

    // Announced lengths beyond the limit, up to the largest 64-bit value; no
    // payload follows, so a server that tried to read it would hang.
    const std::vector<uint64_t> lengths = {1025, 65536, uint64_t(1) << 31, uint64_t(1) << 40, ~uint64_t(0)};
    for (uint64_t n : lengths) {
        SCOPED_TRACE(n);
        RawClient c;
        Upgrade(c);
        std::string head = {char(0x82), char(0x80 | 127)};
        for (int i = 7; i >= 0; i--)
            head += char((n >> (8 * i)) & 0xff);
        head += "mask";
        ASSERT_TRUE(c.send(head));
        bool closed = false;
        EXPECT_EQ(c.read_all(&closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(rec.wait([&] { return rec.closes == int(lengths.size()); }));

    // The first connection and the server go on.
    ASSERT_TRUE(keep.send(frame_bytes(2, "still here", true)));
    ASSERT_TRUE(keep.read_frame(f));
    EXPECT_EQ(f.payload, "still here");
    RawClient again;
    Upgrade(again);
}

TEST_F(EngineTest, SilentConnectionsAreDroppedAfterTheHeaderTimeout)
{
    ServerOptions o;
    o.request_timeout = "1000";
    Start(o);
    RawClient upgraded;
    Upgrade(upgraded);
    RawClient upgraded_tls;
    ASSERT_TRUE(upgraded_tls.open(port));
    ASSERT_TRUE(upgraded_tls.start_tls());
    ASSERT_TRUE(upgraded_tls.send(upgrade_request("/coord")));
    ASSERT_EQ(upgraded_tls.read_header().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"nothing at all", ""},
        {"part of a request line", "GET /co"},
        {"part of a header", "GET /coord HTTP/1.1\r\nHost: x\r\n"},
        {"part of a TLS hello", std::string("\x16\x03\x01", 3)},
    };
    for (const auto &[what, bytes] : cases) {
        SCOPED_TRACE(what);
        RawClient c;
        ASSERT_TRUE(c.open(port));
        if (!bytes.empty()) {
            ASSERT_TRUE(c.send(bytes));
        }
        bool closed = false;
        EXPECT_EQ(c.read_all(&closed), "");  // gives up after 10 s
        EXPECT_TRUE(closed);
    }
    // Upgraded connections, plain or TLS, may stay idle longer than that.
    for (RawClient *c : {&upgraded, &upgraded_tls}) {
        ASSERT_TRUE(c->send(frame_bytes(2, "after a pause", true)));
        Frame f;
        ASSERT_TRUE(c->read_frame(f));
        EXPECT_EQ(f.payload, "after a pause");
    }
}

// ------------------------------------------------------------- TLS

TEST_F(EngineTest, TlsAndPlainClientsShareThePort)
{
    RawClient plain;
    Upgrade(plain);

    RawClient tls;
    ASSERT_TRUE(tls.open(port));
    ASSERT_TRUE(tls.start_tls());
    ASSERT_TRUE(tls.send(upgrade_request("/coord")));
    ASSERT_EQ(tls.read_header().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    for (size_t n : {size_t(5), size_t(300), size_t(70000)}) {
        std::string payload(n, char('a' + n % 26));
        ASSERT_TRUE(tls.send(frame_bytes(2, payload, true)));
        Frame f;
        ASSERT_TRUE(tls.read_frame(f));
        EXPECT_EQ(f.payload, payload);
    }
    ASSERT_TRUE(plain.send(frame_bytes(2, "plain", true)));
    Frame f;
    ASSERT_TRUE(plain.read_frame(f));
    EXPECT_EQ(f.payload, "plain");

    // An error response over TLS.
    RawClient bad;
    ASSERT_TRUE(bad.open(port));
    ASSERT_TRUE(bad.start_tls());
    ASSERT_TRUE(bad.send(upgrade_request("/coord", "", "Sec-WebSocket-Version: 8\r\n")));
    EXPECT_EQ(bad.read_all().rfind("HTTP/1.1 426 Upgrade Required\r\n", 0), 0u);
}

// Takes one whole unmasked frame off the front of buf, if it holds one.
bool take_frame(std::string &buf, Frame &f)
{
    if (buf.size() < 2)
        return false;
    uint64_t n = uint8_t(buf[1]) & 0x7f;
    size_t head = 2;
    if (n >= 126) {
        size_t k = n == 126 ? 2 : 8;
        if (buf.size() < 2 + k)
            return false;
        n = 0;
        for (size_t i = 0; i < k; i++)
            n = (n << 8) | uint8_t(buf[2 + i]);
        head += k;
    }
    if (buf.size() < head + n)
        return false;
    f.opcode = buf[0] & 0x0f;
    f.payload = buf.substr(head, n);
    buf.erase(0, head + n);
    return true;
}

TEST_F(EngineTest, TlsFramesWrittenByAnotherThreadWhileTheReaderReadsArriveWholeAndInOrder)
{
    RawClient tls;
    ASSERT_TRUE(tls.open(port));
    ASSERT_TRUE(tls.start_tls());
    ASSERT_TRUE(tls.send(upgrade_request("/coord")));
    ASSERT_EQ(tls.read_header().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);

    // The server's reader takes the client's frames and echoes them while
    // its flood thread writes frames of its own on the same TLS session.
    constexpr int kFlood = 400;
    constexpr int kEchoes = 400;
    auto echo_payload = [](int i) { return "echo " + std::to_string(i) + std::string(size_t(i % 3000), 'e'); };
    std::string out = frame_bytes(2, "flood:" + std::to_string(kFlood), true);
    for (int i = 0; i < kEchoes; i++)
        out += frame_bytes(2, echo_payload(i), true);

    // The client sends and reads at once: non-blocking, one thread.
    ASSERT_EQ(fcntl(tls.fd, F_SETFL, fcntl(tls.fd, F_GETFL) | O_NONBLOCK), 0);
    SSL_set_mode(tls.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::string in;
    size_t sent = 0;
    int floods = 0;
    int echoes = 0;
    bool broken = false;
    auto until = std::chrono::steady_clock::now() + 60s;
    while ((floods < kFlood || echoes < kEchoes) && !broken && std::chrono::steady_clock::now() < until) {
        if (sent < out.size()) {
            int n = SSL_write(tls.ssl, out.data() + sent, int(std::min<size_t>(out.size() - sent, 16384)));
            int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(tls.ssl, n);
            if (n > 0)
                sent += size_t(n);
            else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                broken = true;
        }
        char buf[65536];
        int n = SSL_read(tls.ssl, buf, int(sizeof buf));
        if (n > 0) {
            in.append(buf, size_t(n));
            Frame f;
            while (take_frame(in, f)) {
                if (f.payload.rfind("echo ", 0) == 0)
                    EXPECT_TRUE(f.payload == echo_payload(echoes++)) << "echo " << echoes - 1;
                else
                    EXPECT_TRUE(f.payload == flood_payload(floods++)) << "flood frame " << floods - 1;
            }
            continue;
        }
        int e = SSL_get_error(tls.ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            broken = true;
            break;
        }
        pollfd p{tls.fd, short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        poll(&p, 1, 100);
    }
    EXPECT_FALSE(broken) << "the TLS session failed";
    EXPECT_EQ(floods, kFlood);
    EXPECT_EQ(echoes, kEchoes);
    std::thread flood;
    rec.note([&] { flood = std::move(rec.flood); });
    if (flood.joinable())
        flood.join();
    std::lock_guard lock(rec.m);
    ASSERT_EQ(rec.frames.size(), size_t(1 + kEchoes));
    for (int i = 0; i < kEchoes; i++)
        EXPECT_TRUE(rec.frames[size_t(1 + i)].payload == echo_payload(i)) << "received " << i;
}

// ------------------------------------------------------------- client

struct EngineClientTest : EngineTest {
    Recorder client_rec;
    mg_client client{};

    void SetUp() override
    {
        EngineTest::SetUp();
        client.data_handler = on_client_data;
        client.close_handler = on_close;
        client.cbdata = &client_rec;
        client.init_handler = on_client_init;
        client.init_data = &client_rec;
    }
};

TEST_F(EngineClientTest, ExchangesFramesWithTheServer)
{
    std::string p = std::to_string(port);
    mg_connection *conn = mg_connect_websocket_client("127.0.0.1", p.c_str(), "/coord", &client);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(client.conn, conn);
    EXPECT_EQ(mg_get_user_connection_data(conn), &client_rec);
    EXPECT_EQ(mg_get_user_data(mg_get_context(conn)), &client_rec);
    char addr[64];
    ASSERT_EQ(mg_getremoteaddr(conn, addr, sizeof addr), 0);
    EXPECT_STREQ(addr, "127.0.0.1");

    const std::vector<std::string> payloads = {"", "one", std::string(126, 'b'), std::string(65536, 'c')};
    for (const auto &payload : payloads) {
        ASSERT_EQ(mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_BINARY, payload.data(), payload.size()),
                  int64_t(payload.size()));
    }
    ASSERT_TRUE(client_rec.wait([&] { return client_rec.frames.size() == payloads.size(); }));
    ASSERT_TRUE(rec.wait([&] { return rec.frames.size() == payloads.size(); }));
    for (size_t i = 0; i < payloads.size(); i++) {
        EXPECT_EQ(client_rec.frames[i].opcode, 2);
        EXPECT_EQ(client_rec.frames[i].payload, payloads[i]);
        EXPECT_EQ(rec.frames[i].payload, payloads[i]);  // what the server saw
    }
    EXPECT_EQ(client_rec.inits, 1);
    EXPECT_TRUE(client_rec.init_before_data);

    mg_close_connection(conn);
    EXPECT_EQ(client_rec.closes, 1);
    EXPECT_TRUE(rec.wait([&] { return rec.closes == 1; }));
}

TEST_F(EngineClientTest, ServerEndingTheConnectionRunsTheCloseHandler)
{
    std::string p = std::to_string(port);
    mg_connection *conn = mg_connect_websocket_client("localhost", p.c_str(), "/coord", &client);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(mg_websocket_write(conn, 2, "stop", 4), 4);
    EXPECT_TRUE(client_rec.wait([&] { return client_rec.closes == 1; }));
    mg_close_connection(conn);
    EXPECT_EQ(client_rec.closes, 1);
}

TEST_F(EngineClientTest, OverlongFrameFromTheServerEndsTheClient)
{
    client.max_frame_size = 100;
    std::string p = std::to_string(port);
    mg_connection *conn = mg_connect_websocket_client("127.0.0.1", p.c_str(), "/coord", &client);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(mg_websocket_write(conn, 2, "size:100", 8), 8);
    ASSERT_TRUE(client_rec.wait([&] { return client_rec.frames.size() == 1; }));
    ASSERT_EQ(mg_websocket_write(conn, 2, "size:101", 8), 8);
    EXPECT_TRUE(client_rec.wait([&] { return client_rec.closes == 1; }));
    EXPECT_EQ(client_rec.frames.size(), 1u);
    mg_close_connection(conn);
}

TEST_F(EngineClientTest, RefusedUpgradeOrPortGivesNoConnection)
{
    std::string p = std::to_string(port);
    EXPECT_EQ(mg_connect_websocket_client("127.0.0.1", p.c_str(), "/elsewhere", &client), nullptr);
    EXPECT_EQ(client.conn, nullptr);
    rec.connect_result = 1;
    EXPECT_EQ(mg_connect_websocket_client("127.0.0.1", p.c_str(), "/coord", &client), nullptr);
    mg_stop(ctx);
    ctx = nullptr;
    EXPECT_EQ(mg_connect_websocket_client("127.0.0.1", p.c_str(), "/coord", &client), nullptr);
    EXPECT_EQ(client_rec.inits, 0);
}

TEST_F(EngineClientTest, StoppingTheServerEndsOpenConnections)
{
    std::string p = std::to_string(port);
    mg_connection *conn = mg_connect_websocket_client("127.0.0.1", p.c_str(), "/coord", &client);
    ASSERT_NE(conn, nullptr);
    RawClient raw;
    Upgrade(raw);
    ASSERT_TRUE(rec.wait([&] { return rec.readies == 2; }));
    mg_stop(ctx);
    ctx = nullptr;
    EXPECT_EQ(rec.closes, 2);
    EXPECT_TRUE(client_rec.wait([&] { return client_rec.closes == 1; }));
    mg_close_connection(conn);
}

// A one-connection TCP server that answers the upgrade request with fixed
// bytes, for the client's side of the handshake.
struct ScriptedServer {
    int listener = -1;
    std::string port;
    std::string request;
    std::thread thread;

    // With hold set the server keeps the connection until the client closes
    // it; otherwise it closes right after answering. With at_once it answers
    // as soon as it accepts, before anything arrives (a peer that speaks no
    // TLS to a TLS client).
    explicit ScriptedServer(std::string answer, bool hold = true, bool at_once = false)
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(listener, 4) ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len))
            return;
        port = std::to_string(ntohs(a.sin_port));
        thread = std::thread([this, answer, hold, at_once] {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            char c;
            while (!at_once && request.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
                request += c;
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            while (hold && recv(fd, &c, 1, 0) > 0) {  // until the client closes
            }
            close(fd);
        });
    }
    ~ScriptedServer()
    {
        shutdown(listener, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        close(listener);
    }
};

TEST(EngineClientHandshake, ReadsFramesThatFollowThe101InTheSameSegment)
{
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: not-checked\r\n\r\n" +
                         frame_bytes(2, "first", false) + frame_bytes(9, "ping", true);
    ScriptedServer server(answer);
    ASSERT_FALSE(server.port.empty());
    Recorder r;
    mg_client client{};
    client.data_handler = on_client_data;
    client.close_handler = on_close;
    client.cbdata = &r;
    mg_connection *conn = mg_connect_websocket_client("127.0.0.1", server.port.c_str(), "/coord", &client);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(r.wait([&] { return r.frames.size() == 2; }));
    EXPECT_EQ(r.frames[0].opcode, 2);
    EXPECT_EQ(r.frames[0].payload, "first");
    EXPECT_EQ(r.frames[1].opcode, 9);
    EXPECT_EQ(r.frames[1].payload, "ping");
    mg_close_connection(conn);
    EXPECT_EQ(r.closes, 1);
    EXPECT_EQ(server.request, "GET /coord HTTP/1.1\r\nHost: 127.0.0.1:" + server.port +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dmFybmVsLXdlYnNvY2tldA==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(EngineClientHandshake, RefusesAnythingButA101)
{
    const std::vector<std::string> answers = {
        "HTTP/1.1 200 OK\r\n\r\n",
        "HTTP/1.1 1010 Switching Protocols\r\n\r\n",
        "ICY 101 Switching Protocols\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nBroken:\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\n",  // ends before the blank line
        std::string("HTTP/1.1 101 \x01\r\n\r\n"),
    };
    for (const auto &answer : answers) {
        SCOPED_TRACE(answer);
        ScriptedServer server(answer, false);
        Recorder r;
        mg_client client{};
        client.data_handler = on_client_data;
        client.close_handler = on_close;
        client.cbdata = &r;
        EXPECT_EQ(mg_connect_websocket_client("127.0.0.1", server.port.c_str(), "/coord", &client), nullptr);
        EXPECT_EQ(client.conn, nullptr);
    }
}

TEST(EngineClientHandshake, GivesUpOnAServerThatNeverAnswers)
{
    ScriptedServer server("", true);  // reads the request, then stays silent
    Recorder r;
    mg_client client{};
    client.data_handler = on_client_data;
    client.close_handler = on_close;
    client.cbdata = &r;
    EXPECT_EQ(mg_connect_websocket_client("127.0.0.1", server.port.c_str(), "/coord", &client), nullptr);
    EXPECT_EQ(client.conn, nullptr);
}

// ------------------------------------------------------------- client over TLS

// A PEM text in a file of its own, removed with the object.
struct PemFile {
    std::string path;
    explicit PemFile(const std::string &text)
    {
        char name[] = "/tmp/vn-engine-ca-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            return;
        path = name;
        bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
        close(fd);
        if (!ok)
            path.clear();
    }
    ~PemFile()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

// Every diagnostic line while it lives.
struct CapturedLog {
    std::mutex m;
    std::string text;
    CapturedLog()
    {
        vn_syslog_deit(&syserr);
        vn_syslog_init_cb(&syserr, sink, this);
    }
    ~CapturedLog() { vn_syslog_deit(&syserr); }
    static void sink(const char *line, uint64_t length, void *user, unsigned)
    {
        auto *log = static_cast<CapturedLog *>(user);
        std::lock_guard lock(log->m);
        log->text.append(line, length);
    }
    std::string all()
    {
        std::lock_guard lock(m);
        return text;
    }
    void clear()
    {
        std::lock_guard lock(m);
        text.clear();
    }
};

// The log outlives the server: its workers may still be writing to it as
// the test body ends.
struct EngineTlsClientTest : EngineClientTest {
    CapturedLog log;
};

TEST_F(EngineTlsClientTest, FramesGoBothWaysWhileAnotherThreadWritesAsTheReaderReads)
{
    PemFile ca(test_pem().certificate);
    ASSERT_FALSE(ca.path.empty());
    client.tls = 1;
    client.tls_ca_file = ca.path.c_str();
    std::string p = std::to_string(port);
    mg_connection *conn = mg_connect_websocket_client("localhost", p.c_str(), "/coord", &client);
    ASSERT_NE(conn, nullptr);
    char addr[64];
    ASSERT_EQ(mg_getlocaladdr(conn, addr, sizeof addr), 0);
    EXPECT_TRUE(strcmp(addr, "127.0.0.1") == 0 || strcmp(addr, "::1") == 0) << addr;

    // The server floods the client from a thread of its own and echoes what
    // the client writes; on the client, a writer thread sends while the
    // reader thread takes the flood and the echoes off the same session.
    constexpr int kFlood = 400;
    constexpr int kEchoes = 400;
    auto echo_payload = [](int i) { return "echo " + std::to_string(i) + std::string(size_t(i % 3000) * 7, 'e'); };
    std::string flood = "flood:" + std::to_string(kFlood);
    ASSERT_EQ(mg_websocket_write(conn, 2, flood.data(), flood.size()), int64_t(flood.size()));
    int written = 0;
    std::thread writer([&] {
        for (; written < kEchoes; written++) {
            std::string e = echo_payload(written);
            if (mg_websocket_write(conn, 2, e.data(), e.size()) != int64_t(e.size()))
                return;
        }
    });
    bool all = client_rec.wait([&] { return client_rec.frames.size() == size_t(kFlood + kEchoes); }, 60s);
    writer.join();
    EXPECT_EQ(written, kEchoes);
    ASSERT_TRUE(all) << client_rec.frames.size() << " frames";
    int floods = 0, echoes = 0;
    {
        std::lock_guard lock(client_rec.m);
        for (const Frame &f : client_rec.frames) {
            if (f.payload.rfind("echo ", 0) == 0)
                EXPECT_TRUE(f.payload == echo_payload(echoes++)) << "echo " << echoes - 1;
            else
                EXPECT_TRUE(f.payload == flood_payload(floods++)) << "flood frame " << floods - 1;
        }
    }
    EXPECT_EQ(floods, kFlood);
    EXPECT_EQ(echoes, kEchoes);
    std::thread server_flood;
    rec.note([&] { server_flood = std::move(rec.flood); });
    if (server_flood.joinable())
        server_flood.join();

    mg_close_connection(conn);
    EXPECT_EQ(client_rec.closes, 1);
    EXPECT_TRUE(rec.wait([&] { return rec.closes == 1; }));
    std::lock_guard lock(rec.m);
    ASSERT_EQ(rec.frames.size(), size_t(1 + kEchoes));
    for (int i = 0; i < kEchoes; i++)
        EXPECT_TRUE(rec.frames[size_t(1 + i)].payload == echo_payload(i)) << "received " << i;
}

TEST_F(EngineTlsClientTest, OnlyTheCertificateTheCaFileVouchesForIsAccepted)
{
    PemFile own(test_pem().certificate);
    PemFile stranger(make_certificate().certificate);
    struct Case {
        const char *label;
        const char *ca_file;
        const char *refusal;  // in the log; null when the connection succeeds
    };
    const Case cases[] = {
        {"the server's own certificate", own.path.c_str(), nullptr},
        {"no CA file: any certificate", nullptr, nullptr},
        {"a certificate that did not sign the server's", stranger.path.c_str(), "certificate verify failed"},
        {"a CA file that does not exist", "/nonexistent/ca.pem", "failed to load coordinator certificate"},
    };
    std::string p = std::to_string(port);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        log.clear();
        client.tls = 1;
        client.tls_ca_file = c.ca_file;
        client.conn = nullptr;
        int connects = 0;
        rec.note([&] { connects = rec.connects; });
        mg_connection *conn = mg_connect_websocket_client("localhost", p.c_str(), "/coord", &client);
        if (!c.refusal) {
            ASSERT_NE(conn, nullptr) << log.all();
            ASSERT_EQ(mg_websocket_write(conn, 2, "hello", 5), 5);
            EXPECT_TRUE(client_rec.wait(
                [&] { return !client_rec.frames.empty() && client_rec.frames.back().payload == "hello"; }));
            mg_close_connection(conn);
            continue;
        }
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(client.conn, nullptr);
        EXPECT_NE(log.all().find(c.refusal), std::string::npos) << log.all();
        std::lock_guard lock(rec.m);
        EXPECT_EQ(rec.connects, connects) << "the upgrade request reached the server";
    }
}

TEST(EngineClientTls, APeerThatSpeaksNoTlsFailsTheHandshakeWithinTheDeadline)
{
    struct Case {
        const char *label;
        std::string answer;
        bool hold;
        bool at_once;
        std::chrono::seconds within;
    };
    const Case cases[] = {
        {"answers in plain HTTP", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n", true, true, 5s},
        {"closes at once", "", false, true, 5s},
        // Waits for a request header that never comes: the handshake's
        // deadline (15 s), well inside the 25 s connect time-out.
        {"stays silent", "", true, false, 20s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedServer peer(c.answer, c.hold, c.at_once);
        ASSERT_FALSE(peer.port.empty());
        CapturedLog log;
        Recorder r;
        mg_client client{};
        client.data_handler = on_client_data;
        client.close_handler = on_close;
        client.cbdata = &r;
        client.tls = 1;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mg_connect_websocket_client("127.0.0.1", peer.port.c_str(), "/coord", &client), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
        EXPECT_EQ(client.conn, nullptr);
        EXPECT_NE(log.all().find("tls handshake with 127.0.0.1:" + peer.port + " failed"), std::string::npos)
            << log.all();
        EXPECT_EQ(r.closes, 0);
    }
}

// ------------------------------------------------------------- connect

TEST(EngineConnect, ConnectsOnlyToAListeningPort)
{
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(server, 4), 0);
    socklen_t len = sizeof a;
    getsockname(server, reinterpret_cast<sockaddr *>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));

    int fd = -1;
    ASSERT_EQ(vn_connect_socket(&fd, "127.0.0.1", port.c_str(), 1000), 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again
    close(fd);
    close(server);

    fd = -1;
    EXPECT_NE(vn_connect_socket(&fd, "127.0.0.1", port.c_str(), 1000), 0);  // refused now
    EXPECT_EQ(fd, -1);
    EXPECT_NE(vn_connect_socket(&fd, nullptr, port.c_str(), 1000), 0);
    EXPECT_NE(vn_connect_socket(&fd, "127.0.0.1", nullptr, 1000), 0);
    EXPECT_NE(vn_connect_socket(&fd, "host.invalid", "1", 1000), 0);
}

TEST(EngineConnect, TimeOutCountsWholeSeconds)
{
    // A listener whose accept queue is full drops further connection
    // attempts, which then wait for the time-out.
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(server, 0), 0);
    socklen_t len = sizeof a;
    getsockname(server, reinterpret_cast<sockaddr *>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    int queued = -1;
    ASSERT_EQ(vn_connect_socket(&queued, "127.0.0.1", port.c_str(), 1000), 0);

    for (int ms : {1000, 500}) {
        SCOPED_TRACE(ms);
        int fd = -1;
        auto start = std::chrono::steady_clock::now();
        EXPECT_NE(vn_connect_socket(&fd, "127.0.0.1", port.c_str(), ms), 0);
        EXPECT_EQ(fd, -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the system's own retries
    }
    close(queued);
    close(server);
}

TEST(EngineAccessors, TolerateNull)
{
    mg_set_user_connection_data(nullptr, nullptr);
    EXPECT_EQ(mg_get_user_connection_data(nullptr), nullptr);
    EXPECT_EQ(mg_get_context(nullptr), nullptr);
    EXPECT_EQ(mg_get_user_data(nullptr), nullptr);
    char text[8];
    EXPECT_NE(mg_getremoteaddr(nullptr, text, sizeof text), 0);
    EXPECT_NE(mg_getlocaladdr(nullptr, text, sizeof text), 0);
    EXPECT_LT(mg_websocket_write(nullptr, 2, "x", 1), 0);
    mg_stop(nullptr);
    mg_close_connection(nullptr);
}

// ------------------------------------------------------------- hostile peers and limits

// The first response header of a new plain connection that sent an upgrade
// request ("" when the server closed it without answering).
std::string try_upgrade(int port, int wait_s = 10)
{
    RawClient c;
    if (!c.open(port))
        return "";
    timeval tv{wait_s, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!c.send(upgrade_request("/coord")))
        return "";
    return c.read_header();
}

bool is_101(const std::string &header)
{
    return header.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0;
}

// A server in a child process, under limits the test process must not take
// on itself (a thread or descriptor limit, another user). Its standard
// error, where the engine logs, goes to a file.
struct ChildServer {
    pid_t pid = -1;
    int port = -1;
    std::string log_path;

    ~ChildServer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!log_path.empty())
            unlink(log_path.c_str());
    }

    bool start(const std::function<void()> &limit, const ServerOptions &o = {})
    {
        char name[] = "/tmp/vn-engine-log-XXXXXX";
        int log = mkstemp(name);
        int ready[2];
        if (log < 0 || pipe(ready) != 0)
            return false;
        log_path = name;
        pid = fork();
        if (pid == 0) {
            dup2(log, 2);
            close(log);
            close(ready[0]);
            limit();
            static Recorder rec;
            mg_context *ctx = start_server(&rec, o);
            int p = ctx ? mg_get_listening_port(ctx) : -1;
            if (ctx && mg_set_websocket_handler(ctx, "/coord", on_connect, on_ready, on_data, on_close, &rec))
                p = -1;
            if (write(ready[1], &p, sizeof p) != sizeof p)
                _exit(1);
            close(ready[1]);
            for (;;)
                pause();
        }
        close(log);
        close(ready[1]);
        ssize_t n = pid > 0 ? read(ready[0], &port, sizeof port) : -1;
        close(ready[0]);
        return n == sizeof port && port > 0;
    }

    std::string log() const
    {
        std::ifstream in(log_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // User and system CPU time the child used so far, in clock ticks.
    long cpu_ticks() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text(std::istreambuf_iterator<char>(in), {});
        size_t end = text.rfind(')');
        if (end == std::string::npos)
            return -1;
        std::istringstream fields(text.substr(end + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; i++) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        return utime + stime;
    }
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(EngineUnderLimits, AWorkerThatCannotStartRefusesOnlyItsOwnConnection)
{
#ifdef VN_TEST_EVENT_LOOP
    GTEST_SKIP() << "the event loop starts no thread per connection";
#endif
    // An unprivileged user of its own with room for three threads: the main
    // thread, the accept thread and one worker.
    uid_t uid = 40000 + uid_t(getpid() % 20000);
    ChildServer server;
    ASSERT_TRUE(server.start([uid] {
        if (setgroups(0, nullptr) || setgid(uid) || setuid(uid))
            _exit(2);
        rlimit limit{3, 3};
        if (setrlimit(RLIMIT_NPROC, &limit))
            _exit(3);
    }));
    RawClient first;
    ASSERT_TRUE(first.open(server.port));
    ASSERT_TRUE(first.send(upgrade_request("/coord")));
    ASSERT_TRUE(is_101(first.read_header()));

    // No thread for the second connection: it alone is refused.
    EXPECT_EQ(try_upgrade(server.port), "");
    EXPECT_TRUE(
        eventually([&] { return server.log().find("failed to start a worker thread") != std::string::npos; }, 10))
        << server.log();

    // The first connection still has its frames answered...
    ASSERT_TRUE(first.send(frame_bytes(2, "still served", true)));
    Frame f;
    ASSERT_TRUE(first.read_frame(f));
    EXPECT_EQ(f.payload, "still served");
    // ...and once it ends, its thread serves a new one.
    close(first.fd);
    first.fd = -1;
    EXPECT_TRUE(eventually([&] { return is_101(try_upgrade(server.port)); }, 30, 200)) << server.log();
}

TEST(EngineUnderLimits, AcceptBacksOffAndLogsRarelyWhenDescriptorsRunOut)
{
    ChildServer server;
    ServerOptions above_the_limit;  // so that descriptors run out before the cap
    above_the_limit.max_connections = "1000";
    ASSERT_TRUE(server.start(
        [] {
            rlimit limit{24, 24};
            if (setrlimit(RLIMIT_NOFILE, &limit))
                _exit(3);
        },
        above_the_limit));
    // Upgraded connections until one is left waiting: the server has no
    // descriptor left to accept it.
    std::vector<std::unique_ptr<RawClient>> held;
    std::unique_ptr<RawClient> waiting;
    for (int i = 0; i < 40 && !waiting; i++) {
        auto c = std::make_unique<RawClient>();
        ASSERT_TRUE(c->open(server.port));
        timeval tv{2, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_TRUE(c->send(upgrade_request("/coord")));
        if (is_101(c->read_header()))
            held.push_back(std::move(c));
        else
            waiting = std::move(c);
    }
    ASSERT_TRUE(waiting) << "the descriptor limit was never reached";
    ASSERT_TRUE(eventually([&] { return server.log().find("failed to accept") != std::string::npos; }, 10));

    // While the connection waits, the accept loop neither spins nor floods
    // the log.
    long before = server.cpu_ticks();
    auto window_end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < window_end)
        std::this_thread::sleep_for(100ms);
    long used = server.cpu_ticks() - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks used in 3 s";
    EXPECT_LE(count_of(server.log(), "failed to accept"), 2u) << server.log().substr(0, 2000);

    // Descriptors given back: the waiting connection is served.
    held.clear();
    timeval tv{20, 0};
    setsockopt(waiting->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_TRUE(is_101(waiting->read_header()));
}

#ifdef VN_TEST_EVENT_LOOP
TEST(EngineUnderLimits, WithoutACapTheEventLoopServesWhatItsDescriptorLimitAllowsAndSaysSo)
{
    ChildServer server;
    ASSERT_TRUE(server.start([] {
        rlimit limit{200, 200};
        if (setrlimit(RLIMIT_NOFILE, &limit))
            _exit(3);
    }));
    EXPECT_TRUE(eventually(
        [&] {
            return server.log().find("serving at most 72 connections (descriptor limit 200, 128 kept for files).") !=
                   std::string::npos;
        },
        10))
        << server.log();
    // The 73rd connection is refused rather than left waiting for a descriptor.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 72; i++) {
        auto c = std::make_unique<RawClient>();
        ASSERT_TRUE(c->open(server.port));
        ASSERT_TRUE(c->send(upgrade_request("/coord")));
        ASSERT_TRUE(is_101(c->read_header())) << i;
        held.push_back(std::move(c));
    }
    EXPECT_EQ(try_upgrade(server.port), "");
    EXPECT_TRUE(eventually(
        [&] { return server.log().find("the limit of 72 connections is reached") != std::string::npos; }, 10))
        << server.log();
}
#endif

TEST_F(EngineTest, AHeaderTrickledSlowlyEndsAtTheDeadlineForTheWholeHeader)
{
    ServerOptions o;
    o.request_timeout = "1500";
    Start(o);
    const std::string request = upgrade_request("/coord");
    for (bool tls : {false, true}) {
        const char *label = tls ? "over TLS" : "plain";
        RawClient c;
        ASSERT_TRUE(c.open(port)) << label;
        if (tls) {
            ASSERT_TRUE(c.start_tls()) << label;
        }
        // One byte every 300 ms: each far inside the deadline, the whole
        // header far beyond it.
        auto start = std::chrono::steady_clock::now();
        size_t sent = 0;
        bool closed = false;
        while (sent < request.size() && !closed) {
            if (!c.send(request.substr(sent, 1)))
                break;
            sent++;
            pollfd p{c.fd, POLLIN, 0};
            closed = poll(&p, 1, 300) > 0;
        }
        EXPECT_LT(sent, request.size()) << label << ": the whole header was accepted";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << label;
        char byte;
        EXPECT_LE(c.read_some(&byte, 1), 0) << label;
    }
}

TEST_F(EngineTest, AtTheConnectionCapOnlyAnUnprovenConnectionMakesRoom)
{
    const struct {
        const char *label;
        int silent;  // connections that never send a byte
        bool new_is_served;
    } cases[] = {
        {"two upgraded connections: the third is refused", 0, false},
        {"one upgraded and one silent: the silent one makes room", 1, true},
    };
    for (const auto &c : cases) {
        ServerOptions o;
        o.max_connections = "2";
        Start(o);
        std::vector<std::unique_ptr<RawClient>> open;
        for (int i = 0; i < 2 - c.silent; i++) {
            open.push_back(std::make_unique<RawClient>());
            Upgrade(*open.back());
        }
        std::vector<std::unique_ptr<RawClient>> silent;
        for (int i = 0; i < c.silent; i++) {
            silent.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(silent.back()->open(port)) << c.label;
        }
        // The accept thread has seen every connection once the handshakes
        // of the upgraded ones are answered; the silent one is accepted too.
        ASSERT_TRUE(rec.wait([&] { return rec.readies >= 2 - c.silent; })) << c.label;
        EXPECT_EQ(is_101(try_upgrade(port)), c.new_is_served) << c.label;
        for (auto &s : silent) {
            bool closed = false;
            EXPECT_EQ(s->read_all(&closed), "") << c.label;
            EXPECT_TRUE(closed) << c.label << ": the silent connection stays";
        }
        // The upgraded connections are never the ones to go.
        for (auto &o : open) {
            ASSERT_TRUE(o->send(frame_bytes(2, "kept", true))) << c.label;
            Frame f;
            ASSERT_TRUE(o->read_frame(f)) << c.label;
        }
        rec.note([&] { rec.readies = 0; });
    }
}

// A server that answers the upgrade and then announces a frame longer than
// the client accepts, and never reads again: the client's reader ends while
// the connection stays open.
struct DeafServer {
    int listener = -1;
    int peer = -1;
    std::string port;
    std::thread thread;

    DeafServer()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(listener, 1) ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len))
            return;
        port = std::to_string(ntohs(a.sin_port));
        thread = std::thread([this] {
            peer = accept(listener, nullptr, nullptr);
            std::string request;
            char c;
            while (peer >= 0 && request.find("\r\n\r\n") == std::string::npos && recv(peer, &c, 1, 0) == 1)
                request += c;
            std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\n\r\n";
            answer += std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10);  // 2^40 bytes
            if (peer >= 0)
                ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
        });
    }
    ~DeafServer()
    {
        if (thread.joinable())
            thread.join();
        if (peer >= 0)
            close(peer);
        close(listener);
    }
};

TEST(EngineClientFailure, AWriteAfterTheConnectionFailedFailsAtOnce)
{
    DeafServer server;
    ASSERT_FALSE(server.port.empty());
    Recorder r;
    mg_client client{};
    client.data_handler = on_client_data;
    client.close_handler = on_close;
    client.cbdata = &r;
    mg_connection *conn = mg_connect_websocket_client("127.0.0.1", server.port.c_str(), "/coord", &client);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(r.wait([&] { return r.closes == 1; }));
    // More than every socket buffer holds: against a peer that does not
    // read, this would wait out the 60 s send time-out.
    std::string big(64u << 20, 'x');
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(mg_websocket_write(conn, 2, big.data(), big.size()), int64_t(big.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    mg_close_connection(conn);
}

TEST(EngineTls, OnlyTls12OrLaterWithForwardSecretAeadSuitesIsAccepted)
{
    static const Pem rsa = make_certificate(true);
    ServerOptions o;
    o.pem = &rsa;
    Recorder rec;
    mg_context *ctx = start_server(&rec, o);
    ASSERT_NE(ctx, nullptr);
    int port = mg_get_listening_port(ctx);
    const struct {
        const char *label;
        int max_version;
        const char *ciphers;  // TLS 1.2 and older
        bool accepted;
    } cases[] = {
        {"TLS 1.0 only", TLS1_VERSION, "DEFAULT:@SECLEVEL=0", false},
        {"TLS 1.1 only", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
        {"AES128-SHA and AES256-SHA: no forward secrecy, no AEAD", TLS1_2_VERSION, "AES128-SHA:AES256-SHA", false},
        {"AES128-GCM-SHA256: AEAD without forward secrecy", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
        {"ECDHE-RSA-AES128-SHA: forward secrecy without AEAD", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
        {"ECDHE-RSA-AES256-GCM-SHA384", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
        {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", true},
    };
    for (const auto &c : cases) {
        RawClient client;
        ASSERT_TRUE(client.open(port)) << c.label;
        client.tls_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(client.tls_ctx, 0);
        SSL_CTX_set_max_proto_version(client.tls_ctx, c.max_version);
        ASSERT_EQ(SSL_CTX_set_cipher_list(client.tls_ctx, c.ciphers), 1) << c.label;
        SSL_CTX_set_verify(client.tls_ctx, SSL_VERIFY_NONE, nullptr);
        client.ssl = SSL_new(client.tls_ctx);
        SSL_set_fd(client.ssl, client.fd);
        EXPECT_EQ(SSL_connect(client.ssl) == 1, c.accepted) << c.label;
    }
    mg_stop(ctx);
}

}  // namespace
