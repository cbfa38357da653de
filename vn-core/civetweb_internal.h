// The websocket engine's own parts, shared by its threaded server
// (civetweb.cpp) and its event-driven server (civetweb_events.cpp): the
// context and connection objects and the byte, HTTP and handshake steps
// both serve connections with. Nothing outside the engine includes it.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "civetweb.h"
#include "vn_buffer.h"
#include "vn_thread.h"

struct mg_events;

namespace mg_internal {

constexpr int kServerKind = 1;
constexpr int kClientKind = 2;

// Room for a burst of agents reconnecting at once (a coordinator restart):
// a full queue drops their connection attempts for a second or more.
constexpr int kListenBacklog = 1024;
// A peer that takes no data for a minute is gone or hostile: the write fails
// and the connection ends rather than holding its sender forever.
constexpr int kSendTimeoutSeconds = 60;
// The same for a connection of the event loop (civetweb_events.h).
constexpr int64_t kEventSendWaitMs = 5000;
// The accept thread looks at the stop flag at least this often.
constexpr int kAcceptWaitMs = 10000;
// A client gives up on a host that neither accepts nor refuses (a dropped
// SYN) after this long; a stopping server's wake-up connection after 1 s.
constexpr int kClientConnectMs = 25000;
constexpr int kStopConnectMs = 1000;
// The request header (and the TLS handshake before it) must arrive within
// this time; a silent peer must not hold a connection thread.
constexpr int kDefaultRequestTimeoutMs = 15000;
// Enough for the coordinator's ten thousand agents, their reconnections and
// a few examiners; owners with fewer peers set a lower cap.
constexpr int kDefaultMaxConnections = 12000;
// Connections above the cap that may still be ending after an eviction; a
// flood beyond that is refused outright.
constexpr int kEvictionSlack = 16;
// Repeated failures (descriptors exhausted, connections refused) are logged
// at most once per this interval, with the count of lines held back.
constexpr int64_t kLogIntervalMs = 10000;
// Back-off of the accept loop while the process has no descriptor to spare.
constexpr int kAcceptBackoffFirstMs = 50;
constexpr int kAcceptBackoffMaxMs = 1000;
constexpr uint64_t kLargestFrame = (uint64_t(1) << 31) - 1;
constexpr const char *kDefaultPort = "8080";
// TLS 1.2 suites with forward secrecy and authenticated encryption only
// (TLS 1.3 has no others).
constexpr const char *kDefaultCiphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char *kWebsocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// 16 fixed bytes in base64; the server's accept value is not checked.
constexpr const char *kClientKey = "dmFybmVsLXdlYnNvY2tldA==";
// A numeric address (an IPv6 one with its scope) and its NUL.
constexpr size_t kHostTextSize = 64;
constexpr size_t kPortTextSize = 32;

// Option positions.
enum : int {
    OPT_PORT,
    OPT_CIPHERS,
    OPT_CERTIFICATE,
    OPT_PRIVATE_KEY,
    OPT_MAX_FRAME,
    OPT_REQUEST_TIMEOUT,
    OPT_MAX_CONNECTIONS,
    OPT_EVENT_LOOP,
    OPT_COUNT,
};
constexpr const char *kOptionNames[OPT_COUNT] = {
    "passive_port",
    "ssl_cipher_list",
    "ssl_certificate_buffer",
    "ssl_private_key_buffer",
    "websocket_max_frame_size",
    "request_timeout_ms",
    "max_connections",
    "event_loop",
};

struct handler_rec {
    char *path;
    size_t path_len;
    mg_websocket_connect_handler connect;
    mg_websocket_ready_handler ready;
    mg_websocket_data_handler data;
    mg_websocket_close_handler close;
    void *cbdata;
    handler_rec *next;
};

struct listener {
    int sock = -1;
    sockaddr_storage addr{};
    socklen_t len = 0;
};

struct worker;

struct http_header {
    const char *name;
    const char *value;  // null when the line has no colon
};

// Lets one line through per interval and counts the ones held back.
struct log_gate {
    int64_t next_ms = 0;
    uint64_t held = 0;
};

}  // namespace mg_internal

using namespace mg_internal;

struct mg_context {
    std::atomic<int> stop_flag{0};
    void *user_data = nullptr;
    int kind = kServerKind;
    handler_rec *handlers = nullptr;
    char *options[OPT_COUNT] = {};
    vn_lock lock{};
    SSL_CTX *ssl_ctx = nullptr;
    listener listeners[2];
    int num_listening = 0;
    uint16_t ports[2] = {0, 0};
    vn_thread *accept_thread = nullptr;
    worker *running = nullptr;  // list sentinels
    worker *stopped = nullptr;
    uint64_t max_frame = MG_DEFAULT_MAX_FRAME_SIZE;
    int request_timeout_ms = kDefaultRequestTimeoutMs;
    int max_connections = kDefaultMaxConnections;
    int num_connections = 0;  // workers started and not yet ended (context lock)
    log_gate accept_gate;     // accept thread only
    log_gate refuse_gate;
    // The event-driven server (civetweb_events.h) instead of the accept
    // thread and a worker per connection.
    bool event_loop = false;
    mg_events *events = nullptr;
    // Client context only.
    vn_thread *reader = nullptr;
    mg_client handlers_of_client{};
};

struct mg_connection {
    mg_context *ctx = nullptr;
    void *user_data = nullptr;
    void *user_conn_data = nullptr;
    const char *method = nullptr;
    const char *uri = nullptr;  // on a client: the response's status code
    const char *http_version = nullptr;
    int num_headers = 0;
    http_header *headers = nullptr;  // MG_MAX_HEADERS of them, while the header buffer exists
    const char *query_string = nullptr;
    size_t query_len = 0;
    const char *local_uri = nullptr;
    size_t local_uri_len = 0;
    size_t buf_size = MG_HEADER_BUFFER_SIZE;
    char *buf = nullptr;
    int sock = -1;
    sockaddr_storage lsa{};
    sockaddr_storage rsa{};
    socklen_t lsa_len = 0;
    socklen_t rsa_len = 0;
    // Set before the TLS handshake and never cleared: a connection that
    // began as TLS never sends or reads a plain byte, even after its
    // session object is gone.
    int is_ssl = 0;
    vn_buffer *fmt = nullptr;
    char remote_host[kHostTextSize] = {};
    size_t remote_host_len = 0;
    char local_host[kHostTextSize] = {};
    size_t local_host_len = 0;
    char local_port[kPortTextSize] = {};
    size_t local_port_len = 0;
    // One TLS session object serves the reading thread and the writing
    // threads, and OpenSSL allows only one call on it at a time: every call
    // is made under ssl_lock, with the socket non-blocking once the
    // handshake is done, so no call waits for the network while holding it
    // (the waiting is done in poll, outside). write_lock keeps a frame's
    // bytes together and a write retried after WANT_WRITE the same write.
    SSL *ssl = nullptr;
    std::mutex ssl_lock;
    std::mutex write_lock;
    size_t request_len = 0;  // header bytes including the blank line
    size_t data_len = 0;     // bytes read into buf
    size_t pending = 0;      // stream bytes that came with the header and are
    size_t pending_end = 0;  // not read yet: buf[pending, pending_end)
    int status = 0;
    std::atomic<int> must_close{0};
    // Reads fail once this steady-clock time (ms) has passed; 0: no deadline.
    // A connection with a deadline has not proven itself yet (see the cap).
    std::atomic<int64_t> deadline_ms{0};
    std::atomic<int> nonblocking{0};  // set while a deadline is in force
    // Set once a write failed or the reader ended: every later write fails at once.
    std::atomic<int> failed{0};
    std::atomic<int> evicted{0};
    std::atomic<unsigned> spin_us{0};  // see mg_set_receive_spin
    std::atomic<uint64_t> max_frame{MG_DEFAULT_MAX_FRAME_SIZE};
    // Served by the event loop: the socket is non-blocking for good and a
    // deadline is enforced by the loop.
    bool event_driven = false;
    int pause_ms = 0;                       // asked for by the data handler (mg_pause_connection)
    const char *answer_protocol = nullptr;  // chosen by the connect handler
};

namespace mg_internal {

struct handler_copy {
    bool found = false;
    mg_websocket_connect_handler connect = nullptr;
    mg_websocket_ready_handler ready = nullptr;
    mg_websocket_data_handler data = nullptr;
    mg_websocket_close_handler close = nullptr;
    void *cbdata = nullptr;
};

int64_t now_ms();
bool gate_open(log_gate &gate, uint64_t *held);
bool is_stopping(const mg_connection *conn);
bool quiet_errno(int e);
int set_cloexec(int fd);
int set_nonblocking(int fd, bool on);
int set_timeout(int fd, int option, int ms);
int set_int_option(int fd, int level, int option, int value);
const char *ssl_error_text();
int numeric_host(const sockaddr_storage *sa, socklen_t len, char *text, size_t size, size_t *out_len);
int connection_new(mg_connection **slot);
void connection_free(mg_connection **slot);
void connection_close(mg_connection *conn);
void connection_close_locked(mg_connection *conn);
void end_tls(mg_connection *conn);
int send_http_error(mg_connection *conn, int status, const char *body);
// A whole header in conn->buf (request_len, pending): parsed and checked;
// 0 when it is a request to route, 1 when not (an error response was sent).
int parse_request(mg_connection *conn);
// Bytes of a header read so far, from `checked` on: 0 when the header is
// complete (request_len, pending set), 2 when more must come, 1 when it is
// invalid (logged).
int scan_header(mg_connection *conn, size_t *checked);
// A request parsed by parse_request: its handler (path decoded in place).
handler_copy route_request(mg_connection *conn, bool *upgrade);
// The opening handshake: 0 once the 101 response is sent (the ready
// handler has not run yet).
int websocket_handshake(mg_connection *conn, const handler_copy &h);
int numeric_addresses(mg_connection *conn);
void log_refusal(mg_context *ctx, const sockaddr_storage &rsa, socklen_t rsa_len, const char *why);
bool accept_exhausted(int e);
int prepare_accepted(int fd);

}  // namespace mg_internal
