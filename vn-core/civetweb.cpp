// The websocket engine: server, client, HTTP/1.1 upgrade, frames, TLS.
#include "civetweb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "vn_b64.h"
#include "vn_buffer.h"
#include "vn_error.h"
#include "vn_sockbuf.h"
#include "vn_text.h"
#include "vn_thread.h"

int vn_errno = 0;

#include "civetweb_events.h"
#include "civetweb_internal.h"

namespace mg_internal {

struct worker {
    mg_context *ctx = nullptr;
    vn_thread *thread = nullptr;
    mg_connection *conn = nullptr;
    worker *next = this;
    worker *prev = this;
};

// ---------------------------------------------------------------- lists

void list_append(worker *sentinel, worker *w)
{
    w->prev = sentinel->prev;
    w->next = sentinel;
    sentinel->prev->next = w;
    sentinel->prev = w;
}

void list_remove(worker *w)
{
    w->prev->next = w->next;
    w->next->prev = w->prev;
    w->next = w->prev = w;
}

bool list_linked(const worker *w)
{
    return w->next != w;
}

// ---------------------------------------------------------------- small helpers

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// True when a line may be logged now; *held is the count held back since
// the last one that was.
bool gate_open(log_gate &gate, uint64_t *held)
{
    int64_t now = now_ms();
    if (now < gate.next_ms) {
        gate.held++;
        return false;
    }
    *held = gate.held;
    gate.held = 0;
    gate.next_ms = now + kLogIntervalMs;
    return true;
}

bool is_stopping(const mg_connection *conn)
{
    return conn->ctx && conn->ctx->stop_flag.load() != 0;
}

bool quiet_errno(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == ETIMEDOUT || e == ECONNRESET;
}

int set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? 1 : 0;
}

int set_nonblocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return 1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) < 0 ? 1 : 0;
}

int set_timeout(int fd, int option, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) < 0 ? 1 : 0;
}

int set_int_option(int fd, int level, int option, int value)
{
    return setsockopt(fd, level, option, &value, sizeof value) < 0 ? 1 : 0;
}

const char *ssl_error_text()
{
    static thread_local char text[256];
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "no tls library error";
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Numeric host text of an address; an IPv4-mapped IPv6 address loses its
// "::ffff:" prefix.
int numeric_host(const sockaddr_storage *sa, socklen_t len, char *text, size_t size, size_t *out_len)
{
    if (getnameinfo(reinterpret_cast<const sockaddr *>(sa), len, text, socklen_t(size), nullptr, 0, NI_NUMERICHOST))
        return 1;
    constexpr std::string_view mapped = "::ffff:";
    size_t n = strlen(text);
    if (sa->ss_family == AF_INET6 && n > mapped.size() && strncasecmp(text, mapped.data(), mapped.size()) == 0 &&
        strchr(text + mapped.size(), '.')) {
        memmove(text, text + mapped.size(), n - mapped.size() + 1);
        n -= mapped.size();
    }
    if (out_len)
        *out_len = n;
    return 0;
}

// Waits until the socket is ready for events, at most until deadline
// (steady-clock ms; 0 waits without limit). 0 when ready (or when the next
// call will report an error), 1 on time-out, stop or a closed socket.
int wait_io(mg_connection *conn, short events, int64_t deadline)
{
    for (;;) {
        if (conn->sock < 0 || is_stopping(conn))
            return 1;
        int timeout = -1;
        if (deadline) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                return 1;
            timeout = left > INT_MAX ? INT_MAX : int(left);
        }
        pollfd p{};
        p.fd = conn->sock;
        p.events = events;
        int n = poll(&p, 1, timeout);
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return 1;
    }
}

bool deadline_passed(const mg_connection *conn)
{
    int64_t deadline = conn->deadline_ms.load();
    return deadline != 0 && now_ms() >= deadline;
}

// A connection whose write failed carries a torn frame: nothing more can be
// sent on it, and its reader is woken so that it ends.
void write_failed(mg_connection *conn)
{
    conn->failed = 1;
    int fd = conn->sock;
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

// Puts the socket in non-blocking mode (once); 0 on success.
int enter_nonblocking(mg_connection *conn)
{
    if (conn->nonblocking.load() || conn->sock < 0)
        return 0;
    conn->nonblocking = 1;
    if (set_nonblocking(conn->sock, true))
        return syserr_win("failed to set non-blocking flag on socket");
    return 0;
}

// A deadline puts the socket in non-blocking mode so that no single read,
// however slowly the peer trickles, outlasts it.
void set_deadline(mg_connection *conn, int ms)
{
    if (conn->event_driven) {
        conn->deadline_ms = ms > 0 ? now_ms() + ms : 0;
        return;
    }
    if (ms > 0) {
        conn->deadline_ms = now_ms() + ms;
        enter_nonblocking(conn);
        return;
    }
    conn->deadline_ms = 0;
    if (conn->is_ssl)
        return;  // stays non-blocking (see ssl_lock)
    if (conn->nonblocking.load() && conn->sock >= 0 && set_nonblocking(conn->sock, false))
        syserr_win("failed to clear non-blocking flag on socket");
    conn->nonblocking = 0;
}

// ---------------------------------------------------------------- connections

int connection_new(mg_connection **slot)
{
    if (!slot || *slot)
        return 1;
    auto *conn = new (std::nothrow) mg_connection;
    if (!conn)
        return 1;
    conn->buf = static_cast<char *>(malloc(conn->buf_size));
    conn->headers = new (std::nothrow) http_header[MG_MAX_HEADERS]();
    if (!conn->buf || !conn->headers || vn_buffer_init(&conn->fmt, 0)) {
        free(conn->buf);
        delete[] conn->headers;
        delete conn;
        return 1;
    }
    *slot = conn;
    return 0;
}

void connection_free(mg_connection **slot)
{
    if (!slot || !*slot)
        return;
    mg_connection *conn = *slot;
    if (conn->ssl)
        SSL_free(conn->ssl);
    if (conn->sock >= 0)
        close(conn->sock);
    if (conn->fmt)
        vn_buffer_deit(&conn->fmt);
    free(conn->buf);
    delete[] conn->headers;
    delete conn;
    *slot = nullptr;
}

// Closing (the socket stays allocated as -1). A server connection is reset
// at once (SO_LINGER 0) unless its peer already reset it: a server closes
// only connections it gave up on, and a reset frees the socket without a
// TIME_WAIT per peer (the coordinator serves thousands of agents) and tells
// a peer still sending that nothing more will be read.
void connection_close(mg_connection *conn)
{
    conn->must_close = 1;
    mg_context *ctx = conn->ctx;
    bool server = !ctx || ctx->kind == kServerKind;
    if (ctx && ctx->kind == kClientKind)
        ctx->stop_flag = 1;
    if (conn->sock < 0)
        return;
    int fd = conn->sock;
    if (set_nonblocking(fd, false))
        syserr_win("failed to clear non-blocking flag on socket");
    if (server) {
        int pending = 0;
        socklen_t len = sizeof pending;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) < 0 || pending != ECONNRESET) {
            linger lg{};
            lg.l_onoff = 1;
            lg.l_linger = 0;
            if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0)
                syserr_win("failed to set SO_LINGER on socket %d", fd);
        }
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
    conn->sock = -1;
    memset(&conn->lsa, 0, sizeof conn->lsa);
    memset(&conn->rsa, 0, sizeof conn->rsa);
}

// A worker's connection is closed under the context lock, so mg_stop never
// shuts down a descriptor number that was already closed and reused.
void connection_close_locked(mg_connection *conn)
{
    if (conn->ctx && conn->ctx->kind == kServerKind) {
        vn_lock_guard guard(conn->ctx->lock.mutex);
        connection_close(conn);
        return;
    }
    connection_close(conn);
}

// ---------------------------------------------------------------- byte i/o

// What tls_call reports when the session has already ended.
constexpr int kNoSession = -1;

// One call on the connection's TLS session, under its lock (see ssl_lock).
// The call's result; when it is not > 0, SSL_get_error's verdict and errno
// in *err and *e (kNoSession once the session is gone).
template <typename Call> int tls_call(mg_connection *conn, Call call, int *err, int *e)
{
    std::lock_guard<std::mutex> guard(conn->ssl_lock);
    *err = kNoSession;
    *e = 0;
    if (!conn->ssl)
        return -1;
    ERR_clear_error();
    errno = 0;
    int n = call(conn->ssl);
    if (n <= 0) {
        *err = SSL_get_error(conn->ssl, n);
        *e = errno;
    }
    return n;
}

// One read: > 0 bytes read, 0 end of stream, -1 failure (logged unless it
// is a quiet one: time-out, reset, stop). Bytes that arrived with the header
// are served first.
int64_t pull(mg_connection *conn, void *dst, size_t len)
{
    if (len == 0)
        return -1;
    if (conn->pending < conn->pending_end) {
        size_t n = conn->pending_end - conn->pending;
        if (n > len)
            n = len;
        memcpy(dst, conn->buf + conn->pending, n);
        conn->pending += n;
        return int64_t(n);
    }
    if (is_stopping(conn) || conn->sock < 0 || deadline_passed(conn))
        return -1;
    if (len > INT_MAX)
        len = INT_MAX;
    if (conn->is_ssl) {
        for (;;) {
            int err, e;
            int n = tls_call(
                conn, [&](SSL *ssl) { return SSL_read(ssl, dst, int(len)); }, &err, &e);
            if (n > 0 || err == kNoSession)
                return n > 0 ? n : -1;
            if (err == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (conn->nonblocking.load()) {
                    if (wait_io(conn, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, conn->deadline_ms.load()))
                        return -1;
                    continue;
                }
                // On a blocking socket this only means the receive time-out.
                if (e == EAGAIN || e == EWOULDBLOCK || is_stopping(conn))
                    return -1;
                continue;
            }
            if (err == SSL_ERROR_SYSCALL) {
                if (e == EINTR && !is_stopping(conn))
                    continue;
                if (e == 0)
                    return 0;
                if (quiet_errno(e))
                    return -1;
            }
            syserr("failed to read from ssl session object; %s [%d]", ssl_error_text(), err);
            return -1;
        }
    }
    if (unsigned spin = conn->spin_us.load(std::memory_order_relaxed)) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin);
        do {
            ssize_t n = recv(conn->sock, dst, len, MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;  // the blocking receive below reports it
        } while (!is_stopping(conn) && std::chrono::steady_clock::now() < until);
    }
    for (;;) {
        ssize_t n = recv(conn->sock, dst, len, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR && !is_stopping(conn))
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && conn->nonblocking.load()) {
            if (wait_io(conn, POLLIN, conn->deadline_ms.load()))
                return -1;
            continue;
        }
        if (quiet_errno(errno) || is_stopping(conn))
            return -1;
        syserr_win("failed to read from socket");
        return -1;
    }
}

// Reads exactly len bytes; 0 on success.
int pull_all(mg_connection *conn, void *dst, size_t len)
{
    auto *p = static_cast<unsigned char *>(dst);
    while (len > 0) {
        int64_t n = pull(conn, p, len);
        if (n <= 0)
            return 1;
        p += n;
        len -= size_t(n);
    }
    return 0;
}

// How long one write may wait for the peer to take data. A handler thread of
// the event loop serves every connection: a peer that leaves its answers
// unread must not hold it for the minute a connection thread waits.
int64_t send_wait_ms(const mg_connection *conn)
{
    return conn->event_driven ? kEventSendWaitMs : int64_t(kSendTimeoutSeconds) * 1000;
}

// One write: bytes written, -1 on failure.
int64_t push_once(mg_connection *conn, const void *src, size_t len)
{
    if (!src || len == 0) {
        syserr("invalid buffer or length");
        return -1;
    }
    if (conn->sock < 0 || conn->failed.load())
        return -1;
    if (len > INT_MAX)
        len = INT_MAX;
    int64_t deadline = now_ms() + send_wait_ms(conn);
    if (conn->is_ssl) {
        for (;;) {
            int err, e;
            int n = tls_call(
                conn, [&](SSL *ssl) { return SSL_write(ssl, src, int(len)); }, &err, &e);
            if (n > 0 || err == kNoSession)
                return n > 0 ? n : -1;
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (conn->nonblocking.load()) {
                    if (wait_io(conn, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                        return -1;
                    continue;
                }
                if (e == EAGAIN || e == EWOULDBLOCK)
                    return -1;
                continue;
            }
            if (err == SSL_ERROR_SYSCALL && e == EINTR)
                continue;
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && (e == 0 || quiet_errno(e))))
                return -1;
            syserr("failed to write to ssl session object; %s", ssl_error_text());
            return -1;
        }
    }
    for (;;) {
        ssize_t n = send(conn->sock, src, len, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && conn->nonblocking.load()) {
            if (wait_io(conn, POLLOUT, deadline))
                return -1;
            continue;
        }
        if (quiet_errno(errno))
            return -1;
        syserr_win("failed to write to socket %d", conn->sock);
        return -1;
    }
}

int64_t push(mg_connection *conn, const void *src, size_t len)
{
    int64_t n = push_once(conn, src, len);
    if (n <= 0)
        write_failed(conn);
    return n;
}

// Writes all of len bytes; 0 on success.
int push_all(mg_connection *conn, const void *src, size_t len)
{
    auto *p = static_cast<const unsigned char *>(src);
    while (len > 0) {
        int64_t n = push(conn, p, len);
        if (n <= 0)
            return 1;
        p += n;
        len -= size_t(n);
    }
    return 0;
}

// Gather write: the number of bytes written (less than the total when a
// write failed; -1 when nothing was written).
int64_t push_vector(mg_connection *conn, const iovec *vec, int count)
{
    if (!vec || count <= 0 || count > IOV_MAX) {
        syserr("invalid buffer count for vector io");
        return -1;
    }
    if (conn->is_ssl) {
        int64_t total = 0;
        for (int i = 0; i < count; i++) {
            if (vec[i].iov_len == 0)
                continue;
            if (push_all(conn, vec[i].iov_base, vec[i].iov_len))
                return total > 0 ? total : -1;
            total += int64_t(vec[i].iov_len);
        }
        return total;
    }
    std::unique_ptr<iovec[]> work(new (std::nothrow) iovec[size_t(count)]);
    if (!work) {
        syserr("failed to create vector io object");
        return -1;
    }
    memcpy(work.get(), vec, sizeof(iovec) * size_t(count));
    iovec *v = work.get();
    int left = count;
    int64_t total = 0;
    int64_t deadline = now_ms() + send_wait_ms(conn);
    while (left > 0) {
        if (v->iov_len == 0) {
            v++;
            left--;
            continue;
        }
        if (conn->sock < 0 || conn->failed.load()) {
            write_failed(conn);
            return total > 0 ? total : -1;
        }
        ssize_t n = writev(conn->sock, v, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && conn->nonblocking.load() &&
                wait_io(conn, POLLOUT, deadline) == 0)
                continue;
            if (!quiet_errno(errno) && errno != EPIPE)
                syserr_win("failed to send vector io object");
            write_failed(conn);
            return total > 0 ? total : -1;
        }
        total += n;
        size_t done = size_t(n);
        while (left > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            v++;
            left--;
        }
        if (left > 0) {
            v->iov_base = static_cast<char *>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return total;
}

// ---------------------------------------------------------------- connect

// Connect with a time-out (whole seconds of timeout_ms). Tries every
// resolved address in order. The local and remote addresses are returned
// when asked for.
// Binds a socket to a numeric local address of its family (port 0).
bool bind_source(int s, int family, const char *source)
{
    sockaddr_storage a{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        v4->sin_family = AF_INET;
        length = sizeof *v4;
        if (inet_pton(AF_INET, source, &v4->sin_addr) != 1)
            return false;
    } else if (family == AF_INET6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
        if (inet_pton(AF_INET6, source, &v6->sin6_addr) != 1)
            return false;
    } else {
        return false;
    }
    return bind(s, reinterpret_cast<sockaddr *>(&a), length) == 0;
}

int connect_socket(int *fd, const char *host, const char *port, int timeout_ms, mg_connection *conn,
                   const char *source = nullptr)
{
    if (!fd || !host || !port)
        return syserr("invalid host and port");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc)
        return syserr("failed to get connect socket addresses; %s", gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    int wait_ms = timeout_ms > 0 ? (timeout_ms / 1000) * 1000 : 0;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0)
            continue;
        auto give_up = [&]() {
            if (close(s) < 0)
                syserr_win("failed to close socket");
        };
        if (set_nonblocking(s, true)) {
            syserr_win("failed to set non-blocking flag on socket");
            give_up();
            continue;
        }
        if (set_cloexec(s)) {
            syserr_win("failed to set cloexec flag on socket");
            give_up();
            continue;
        }
        // Small requests (a read request is under 100 bytes) go out at once
        // instead of waiting for the acknowledgement of the one before. The
        // socket buffers are left to the kernel's automatic sizing: a fixed
        // 60 KiB buffer is smaller than one 512 KiB read answer and made the
        // reader wake for every piece of it.
        if (set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1)) {
            syserr_win("failed to disable nagle's algorithm for socket %d", s);
            give_up();
            continue;
        }
        // Answers of a far subject need a window as large as the link's
        // bandwidth-delay product; it is offered at the handshake.
        if (vn_sockbuf_raise(s, vn_sockbuf_side::receive))
            syserr_win("failed to raise the receive buffer of socket %d", s);
        // A subject that went silent is noticed, and its connection won back.
        if (vn_sockbuf_keepalive(s))
            syserr_win("failed to set the keepalive of socket %d", s);
        if (source && !bind_source(s, ai->ai_family, source)) {
            give_up();
            continue;
        }
        if (connect(s, ai->ai_addr, ai->ai_addrlen) < 0 && errno != EINPROGRESS) {
            give_up();
            continue;
        }
        if (set_nonblocking(s, false)) {
            syserr_win("failed to set blocking flag on socket");
            give_up();
            continue;
        }
        pollfd p{};
        p.fd = s;
        p.events = POLLOUT;
        int ready;
        do {
            ready = poll(&p, 1, wait_ms);
        } while (ready < 0 && errno == EINTR);
        int pending = -1;
        socklen_t plen = sizeof pending;
        if (ready == 1 && (p.revents & POLLOUT) && getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &plen) == 0 &&
            pending == 0) {
            sockaddr_storage local{};
            socklen_t llen = sizeof local;
            if (getsockname(s, reinterpret_cast<sockaddr *>(&local), &llen) < 0) {
                syserr_win("failed to get the local socket address structure");
                give_up();
                continue;
            }
            if (set_timeout(s, SO_SNDTIMEO, kSendTimeoutSeconds * 1000)) {
                syserr_win("failed to set socket timeout");
                give_up();
                continue;
            }
            if (conn) {
                conn->lsa = local;
                conn->lsa_len = llen;
                memcpy(&conn->rsa, ai->ai_addr, ai->ai_addrlen);
                conn->rsa_len = ai->ai_addrlen;
            }
            *fd = s;
            return 0;
        }
        give_up();
    }
    return 1;
}

// ---------------------------------------------------------------- HTTP

constexpr bool is_header_byte(unsigned char c)
{
    return c >= 0x80 || (c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n';
}

// Reads until the end of the header (CR LF CR LF). 0 when a whole header is
// in the buffer; 1 otherwise (the connection is marked must-close and gets
// no response).
int scan_header(mg_connection *conn, size_t *checked)
{
    const auto *b = reinterpret_cast<const unsigned char *>(conn->buf);
    for (size_t i = *checked; i < conn->data_len; i++) {
        if (!is_header_byte(b[i])) {
            conn->must_close = 1;
            return syserr("invalid byte 0x%02x in http header", b[i]);
        }
        if (b[i] == '\n' && i >= 3 && b[i - 1] == '\r' && b[i - 2] == '\n' && b[i - 3] == '\r') {
            conn->request_len = i + 1;
            conn->pending = conn->request_len;
            conn->pending_end = conn->data_len;
            return 0;
        }
    }
    *checked = conn->data_len;
    if (conn->data_len == conn->buf_size) {
        conn->must_close = 1;
        return syserr("http header exceeds %zu bytes", conn->buf_size);
    }
    return 2;
}

int read_header(mg_connection *conn)
{
    conn->request_len = 0;
    conn->data_len = 0;
    conn->pending = conn->pending_end = 0;
    size_t checked = 0;  // bytes validated and searched so far
    for (;;) {
        int64_t n = pull(conn, conn->buf + conn->data_len, conn->buf_size - conn->data_len);
        if (n <= 0) {
            conn->must_close = 1;
            return 1;
        }
        conn->data_len += size_t(n);
        int rc = scan_header(conn, &checked);
        if (rc != 2)
            return rc;
    }
}

// Cuts the next token of [*p, end) at a space (a run of spaces is one
// separator) and NUL-terminates it; end must point at a NUL.
char *next_token(char **p, char *end)
{
    char *start = *p;
    char *q = start;
    while (q < end && *q != ' ')
        q++;
    if (q < end) {
        *q++ = '\0';
        while (q < end && *q == ' ')
            q++;
    }
    *p = q;
    return start;
}

// Header lines from p to the blank line that ends the header at end - 2.
int parse_headers(mg_connection *conn, char *p, char *end)
{
    conn->num_headers = 0;
    for (;;) {
        if (p >= end)
            return syserr("invalid http header format; missing header crlf");
        if (*p == '\r') {
            if (p + 1 < end && p[1] == '\n')
                return 0;
            return syserr("invalid http header format; cr without lf");
        }
        if (conn->num_headers == int(MG_MAX_HEADERS))
            return syserr("exceeded http header array size");
        http_header &h = conn->headers[conn->num_headers];
        h.name = p;
        h.value = nullptr;
        while (p < end && *p != ':' && *p != '\r' && *p != '\n')
            p++;
        if (p >= end || *p == '\n')
            return syserr("invalid http header format; missing header crlf");
        if (*p == '\r') {
            if (p + 1 >= end || p[1] != '\n')
                return syserr("invalid http header format; cr without lf");
            *p = '\0';
            p += 2;
            conn->num_headers++;
            continue;
        }
        *p++ = '\0';  // the colon
        while (p < end && *p == ' ')
            p++;
        if (p >= end || *p == '\r' || *p == '\n')
            return syserr("invalid http header format; empty header value");
        h.value = p;
        while (p < end && *p != '\r' && *p != '\n')
            p++;
        if (p + 1 >= end || *p != '\r')
            return syserr("invalid http header format; missing header crlf");
        if (p[1] != '\n')
            return syserr("invalid http header format; cr without lf");
        *p = '\0';
        p += 2;
        conn->num_headers++;
    }
}

const char *get_header(const mg_connection *conn, const char *name)
{
    for (int i = 0; i < conn->num_headers; i++)
        if (strcasecmp(conn->headers[i].name, name) == 0)
            return conn->headers[i].value;
    return nullptr;
}

bool header_is(const mg_connection *conn, const char *name, const char *value)
{
    const char *v = get_header(conn, name);
    return v && strcasecmp(v, value) == 0;
}

// Splits the first line of the header (request or status line) in place
// into three tokens; the header text is [buf, buf + request_len). 1 when the
// header holds nothing but white space.
int split_header(mg_connection *conn)
{
    char *p = conn->buf;
    char *end = conn->buf + conn->request_len;
    conn->method = conn->uri = conn->http_version = nullptr;
    conn->num_headers = 0;
    while (p < end && (*p == ' ' || *p == '\r' || *p == '\n'))
        p++;
    if (p == end) {
        static const char empty[] = "";
        conn->method = conn->uri = conn->http_version = empty;
        return 1;
    }
    // The first line ends at a CR LF before the final blank line.
    char *eol = p;
    while (eol + 1 < end && !(eol[0] == '\r' && eol[1] == '\n'))
        eol++;
    *eol = '\0';
    char *q = p;
    conn->method = next_token(&q, eol);
    conn->uri = next_token(&q, eol);
    conn->http_version = q;  // the rest of the line
    return 0;
}

// Decodes %XX sequences in place; returns the new length and NUL-terminates.
size_t url_decode_in_place(char *s, size_t len)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    size_t out = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '%' && i + 2 < len && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            s[out++] = char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            s[out++] = s[i];
        }
    }
    s[out] = '\0';
    return out;
}

const char *reason_phrase(int status)
{
    switch (status) {
    case 101: return "Switching Protocols";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version not supported";
    default: return "Unknown";
    }
}

int send_http_error(mg_connection *conn, int status, const char *body)
{
    conn->status = status;
    conn->must_close = 1;
    char date[64];
    time_t now = time(nullptr);
    tm parts{};
    if (!gmtime_r(&now, &parts) || strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts) == 0)
        snprintf(date, sizeof date, "%s", "Thu, 01 Jan 1970 00:00:00 GMT");
    conn->fmt->length = 0;
    if (vn_buffer_print(conn->fmt, "HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\n\r\n", status,
                        reason_phrase(status), date))
        return syserr("failed to create buffer object");
    if (push_all(conn, conn->fmt->data, conn->fmt->length))
        return syserr("failed to write http header");
    bool has_body = status >= 200 && status != 204 && status != 304 && body && *body;
    if (has_body && push_all(conn, body, strlen(body)))
        return syserr("failed to write http error response\n%s\n", body);
    return 0;
}

constexpr const char *kBodyParse = "Failed to parse the next http request.";
constexpr const char *kBodyVersion = "HTTP Version Not Supported.";
constexpr const char *kBodyUri = "Failed to parse request uri.";
constexpr const char *kBodyLength =
    "Request body must be empty and Content-Length must be zero.\r\n You've been warned.\r\n *server fades into the "
    "shadows*";
constexpr const char *kBodyEncoding = "Server does not support any transfer-encoding schemes.";
constexpr const char *kBodyNotFound = "Not Found";
constexpr const char *kBodyMalformed = "Malformed websocket request";
constexpr const char *kBodyUpgrade = "Protocol upgrade required";
constexpr const char *kBodyHandshake = "Websocket handshake failed";

// Reads and checks one request. 0: a request to route; 1: no request (closed,
// or an error response was already sent).
int next_request(mg_connection *conn)
{
    conn->method = conn->uri = conn->http_version = nullptr;
    conn->num_headers = 0;
    conn->query_string = conn->local_uri = nullptr;
    conn->query_len = conn->local_uri_len = 0;
    conn->user_data = conn->ctx ? conn->ctx->user_data : nullptr;
    conn->fmt->length = 0;
    if (read_header(conn))
        return 1;
    return parse_request(conn);
}

int parse_request(mg_connection *conn)
{
    conn->method = conn->uri = conn->http_version = nullptr;
    conn->num_headers = 0;
    conn->query_string = conn->local_uri = nullptr;
    conn->query_len = conn->local_uri_len = 0;
    conn->user_data = conn->ctx ? conn->ctx->user_data : nullptr;
    conn->fmt->length = 0;
    char *end = conn->buf + conn->request_len;
    if (split_header(conn)) {
        syserr("'%s' is an invalid request method", conn->method);
        send_http_error(conn, 400, kBodyParse);
        return 1;
    }
    if (strcmp(conn->method, "GET") != 0) {
        syserr("'%s' is an invalid request method", conn->method);
        send_http_error(conn, 400, kBodyParse);
        return 1;
    }
    if (strncmp(conn->http_version, "HTTP/", 5) != 0) {
        syserr("'%s' is an invalid http version", conn->http_version);
        send_http_error(conn, 400, kBodyParse);
        return 1;
    }
    char *line_end = const_cast<char *>(conn->http_version) + strlen(conn->http_version);
    if (parse_headers(conn, line_end + 2, end)) {
        syserr("failed to parse request headers");
        send_http_error(conn, 400, kBodyParse);
        return 1;
    }
    conn->http_version += 5;
    if (strcasecmp(conn->http_version, "1.1") != 0 && strcasecmp(conn->http_version, "1.0") != 0) {
        send_http_error(conn, 505, kBodyVersion);
        return 1;
    }
    // The query string follows the first "?" of the URI.
    char *uri = const_cast<char *>(conn->uri);
    size_t uri_len = strlen(uri);
    if (char *mark = strchr(uri, '?')) {
        *mark = '\0';
        conn->query_string = mark + 1;
        conn->query_len = uri_len - size_t(mark + 1 - uri);
        uri_len = size_t(mark - uri);
    }
    char *path = nullptr;
    if (uri[0] == '/') {
        path = uri;
    } else {
        char *rest = uri;
        for (const char *scheme : {"http://", "https://", "ws://"}) {
            size_t n = strlen(scheme);
            if (strncasecmp(rest, scheme, n) == 0) {
                rest += n;
                break;
            }
        }
        path = strchr(rest, '/');
    }
    if (!path) {
        send_http_error(conn, 400, kBodyUri);
        return 1;
    }
    conn->local_uri = path;
    conn->local_uri_len = uri_len - size_t(path - uri);
    if (const char *cl = get_header(conn, "Content-Length")) {
        if (strtoll(cl, nullptr, 10) != 0) {
            send_http_error(conn, 400, kBodyLength);
            return 1;
        }
    }
    if (get_header(conn, "Transfer-Encoding")) {
        send_http_error(conn, 501, kBodyEncoding);
        return 1;
    }
    return 0;
}

// Reads the client's response header. 0 when it is a 101 response.
int read_response(mg_connection *conn)
{
    conn->fmt->length = 0;
    if (read_header(conn))
        return 1;
    char *end = conn->buf + conn->request_len;
    if (split_header(conn) || strncmp(conn->method, "HTTP/", 5) != 0)
        return 1;
    char *line_end = const_cast<char *>(conn->http_version) + strlen(conn->http_version);
    if (parse_headers(conn, line_end + 2, end))
        return 1;
    conn->http_version = conn->method + 5;
    return strcmp(conn->uri, "101") == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- frames

// Bytes of the stream read ahead by the frame loop. One read then brings a
// frame's head and a small payload at once, and often several frames, where
// reading each part by itself cost up to four system calls per frame.
// Payloads larger than this go straight into their own buffer.
constexpr size_t kReadAhead = 16384;

// The frame loop's view of the stream: exact reads served from a read-ahead
// buffer, refilled with whatever the socket has.
struct frame_stream {
    mg_connection *conn;
    std::unique_ptr<char[]> ahead;
    size_t start = 0, end = 0;  // unread bytes: ahead[start, end)
};

// Reads exactly len bytes; 0 on success.
int stream_read(frame_stream &s, void *dst, size_t len)
{
    auto *p = static_cast<unsigned char *>(dst);
    while (len > 0) {
        if (s.start < s.end) {
            size_t n = s.end - s.start < len ? s.end - s.start : len;
            memcpy(p, s.ahead.get() + s.start, n);
            s.start += n;
            p += n;
            len -= n;
            continue;
        }
        if (len >= kReadAhead)
            return pull_all(s.conn, p, len);
        int64_t n = pull(s.conn, s.ahead.get(), kReadAhead);
        if (n <= 0)
            return 1;
        s.start = 0;
        s.end = size_t(n);
    }
    return 0;
}

// The frame loop, for server workers and client readers alike. Once it
// ends, the connection is over: writes fail at once.
void read_frames(mg_connection *conn, mg_websocket_data_handler data, void *cbdata);

void read_websocket(mg_connection *conn, mg_websocket_data_handler data, void *cbdata)
{
    if (!is_stopping(conn))
        read_frames(conn, data, cbdata);
    conn->failed = 1;
}

void read_frames(mg_connection *conn, mg_websocket_data_handler data, void *cbdata)
{
    frame_stream stream{conn, std::unique_ptr<char[]>(new (std::nothrow) char[kReadAhead])};
    if (!stream.ahead) {
        syserr("failed to create websocket read buffer");
        return;
    }
    std::unique_ptr<char[]> payload;
    uint64_t capacity = 0;
    char empty[1] = {0};
    for (;;) {
        unsigned char head[2];
        if (stream_read(stream, head, 2))
            break;
        int opcode = head[0] & 0x0f;
        if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE)
            break;
        uint64_t length = head[1] & 0x7f;
        if (length == 126 || length == 127) {
            unsigned char ext[8];
            size_t n = length == 126 ? 2 : 8;
            if (stream_read(stream, ext, n)) {
                syserr("failed to read websocket length");
                break;
            }
            length = 0;
            for (size_t i = 0; i < n; i++)
                length = (length << 8) | ext[i];
        }
        unsigned char mask[4] = {0, 0, 0, 0};
        bool masked = (head[1] & 0x80) != 0;
        if (masked && stream_read(stream, mask, 4)) {
            syserr("failed to read websocket mask key");
            break;
        }
        if (length > kLargestFrame) {
            syserr("failed to read websocket payload");
            break;
        }
        // The owner may change the limit between frames (smaller before the
        // peer has proven itself).
        uint64_t max_frame = conn->max_frame.load();
        if (length > max_frame) {
            syserr("websocket frame of %llu bytes exceeds the limit of %llu bytes", (unsigned long long)length,
                   (unsigned long long)max_frame);
            break;
        }
        if (length > capacity) {
            payload.reset(new (std::nothrow) char[length]);
            capacity = payload ? length : 0;
            if (!payload) {
                syserr("failed to create websocket payload buffer");
                break;
            }
        }
        char *p = length ? payload.get() : empty;
        if (length && stream_read(stream, p, size_t(length))) {
            syserr("failed to read websocket payload");
            break;
        }
        if (masked)
            for (uint64_t i = 0; i < length; i++)
                p[i] = char(p[i] ^ mask[i % 4]);
        if (data && data(conn, opcode, p, size_t(length), cbdata) != 0)
            break;
        if (is_stopping(conn))
            break;
    }
}

// 0 and the accept value (28 characters and a NUL) for a client key.
int accept_value(const char *key, char out[29])
{
    size_t key_len = strlen(key);
    size_t guid_len = strlen(kWebsocketGuid);
    std::unique_ptr<char[]> text(new (std::nothrow) char[key_len + guid_len + 1]);
    if (!text)
        return syserr("failed to load secret websocket key");
    snprintf(text.get(), key_len + guid_len + 1, "%s%s", key, kWebsocketGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!EVP_Digest(text.get(), key_len + guid_len, digest, &digest_len, EVP_sha1(), nullptr) || digest_len != 20)
        return syserr("failed to sha1 secret websocket key");
    char *b64 = nullptr;
    uint64_t b64_len = 0;
    if (vn_b64_encode_new_(digest, digest_len, &b64, &b64_len) || b64_len != 28) {
        free(b64);
        return syserr("failed to base64 the secret websocket key");
    }
    memcpy(out, b64, 29);
    free(b64);
    return 0;
}

handler_copy find_handler(mg_context *ctx, const char *path, size_t len)
{
    handler_copy out;
    vn_lock_guard guard(ctx->lock.mutex);
    if (!guard.held())
        return out;
    for (handler_rec *h = ctx->handlers; h; h = h->next) {
        if (h->path_len == len && memcmp(h->path, path, len) == 0) {
            out.found = true;
            out.connect = h->connect;
            out.ready = h->ready;
            out.data = h->data;
            out.close = h->close;
            out.cbdata = h->cbdata;
            break;
        }
    }
    return out;
}

int websocket_handshake(mg_connection *conn, const handler_copy &h)
{
    const char *key = get_header(conn, "Sec-WebSocket-Key");
    if (!key) {
        send_http_error(conn, 400, kBodyMalformed);
        return 1;
    }
    const char *version = get_header(conn, "Sec-WebSocket-Version");
    if (!version || strcmp(version, "13") != 0) {
        send_http_error(conn, 426, kBodyUpgrade);
        return 1;
    }
    if (h.connect && h.connect(conn, h.cbdata) != 0) {
        conn->must_close = 1;
        return 1;
    }
    char accept[29];
    if (accept_value(key, accept)) {
        send_http_error(conn, 500, kBodyHandshake);
        return 1;
    }
    const char *protocol = conn->answer_protocol ? conn->answer_protocol : get_header(conn, "Sec-WebSocket-Protocol");
    conn->fmt->length = 0;
    int rc = vn_buffer_print(conn->fmt,
                             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: %s\r\n",
                             accept);
    if (rc == 0)
        rc = protocol ? vn_buffer_print(conn->fmt, "Sec-WebSocket-Protocol: %s\r\n\r\n", protocol)
                      : vn_buffer_print(conn->fmt, "\r\n");
    if (rc) {
        syserr("failed to build websocket handshake response");
        send_http_error(conn, 500, kBodyHandshake);
        return 1;
    }
    if (push_all(conn, conn->fmt->data, conn->fmt->length)) {
        syserr("failed to send websocket handshake response");
        send_http_error(conn, 500, kBodyHandshake);
        return 1;
    }
    conn->status = 101;
    conn->must_close = 1;
    // Once upgraded a connection may stay idle, plain or TLS: agents announce
    // themselves far less often than the header deadline. The owner's ready
    // handler sets its own deadline for what must follow.
    set_deadline(conn, 0);
    return 0;
}

// The opening handshake and the frame loop of a server connection.
void handle_websocket(mg_connection *conn, const handler_copy &h)
{
    if (websocket_handshake(conn, h))
        return;
    if (h.ready)
        h.ready(conn, h.cbdata);
    read_websocket(conn, h.data, h.cbdata);
    if (h.close)
        h.close(conn, h.cbdata);
}

// ---------------------------------------------------------------- serving

// Recognises plain or TLS from the first byte (a request begins "GET", a
// TLS client with a handshake record) and sets up TLS. 0 to go on.
int setup_protocol(mg_connection *conn)
{
    char first = 0;
    ssize_t n;
    for (;;) {
        n = recv(conn->sock, &first, 1, MSG_PEEK);
        if (n >= 0 || is_stopping(conn))
            break;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && conn->nonblocking.load()) {
            if (wait_io(conn, POLLIN, conn->deadline_ms.load()))
                return 1;  // silent until the deadline
            continue;
        }
        break;
    }
    if (n <= 0) {
        if (is_stopping(conn))
            return 1;
        if (n == 0)
            return syserr("failed to determine ws or https protocol");
        if (quiet_errno(errno))
            return 1;
        return syserr_win("failed to determine ws or https protocol");
    }
    if (first == 'G')
        return 0;
    mg_context *ctx = conn->ctx;
    ERR_clear_error();
    conn->ssl = ctx->ssl_ctx ? SSL_new(ctx->ssl_ctx) : nullptr;
    if (!conn->ssl) {
        syserr("failed to create ssl session object");
        return syserr("failed to create ssl session");
    }
    if (SSL_set_fd(conn->ssl, conn->sock) != 1) {
        syserr("failed to set ssl socket descriptor on error %x", unsigned(ERR_get_error()));
        return syserr("failed to create ssl session");
    }
    conn->is_ssl = 1;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_accept(conn->ssl);
        if (rc == 1)
            return enter_nonblocking(conn);  // for good, whatever the deadline (see ssl_lock)
        int err = SSL_get_error(conn->ssl, rc);
        int e = errno;
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && conn->nonblocking.load()) {
            if (wait_io(conn, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, conn->deadline_ms.load()))
                return 1;  // the header deadline covers the handshake too
            continue;
        }
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && e != EAGAIN && e != EWOULDBLOCK &&
            !is_stopping(conn))
            continue;
        if (err == SSL_ERROR_SYSCALL && e == EINTR && !is_stopping(conn))
            continue;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || is_stopping(conn) ||
            (err == SSL_ERROR_SYSCALL && (e == 0 || quiet_errno(e))))
            return 1;  // time-out, peer gone, or stopping
        syserr("failed to execute ssl socket callback on error %d", err);
        return syserr("failed to create ssl session");
    }
}

// Everything a worker does with its connection, up to (not including) the
// close.
int numeric_addresses(mg_connection *conn)
{
    if (conn->rsa.ss_family == AF_INET || conn->rsa.ss_family == AF_INET6) {
        if (numeric_host(&conn->rsa, conn->rsa_len, conn->remote_host, sizeof conn->remote_host,
                         &conn->remote_host_len)) {
            syserr("failed to resolve client socket address structure");
            syserr("failed to get socket address");
            return 1;
        }
        if (numeric_host(&conn->lsa, conn->lsa_len, conn->local_host, sizeof conn->local_host, &conn->local_host_len) ||
            getnameinfo(reinterpret_cast<const sockaddr *>(&conn->lsa), conn->lsa_len, nullptr, 0, conn->local_port,
                        sizeof conn->local_port, NI_NUMERICSERV)) {
            syserr("failed to resolve server socket address structure");
            syserr("failed to get socket address");
            return 1;
        }
        conn->local_port_len = strlen(conn->local_port);
    }
    return 0;
}

handler_copy route_request(mg_connection *conn, bool *upgrade)
{
    conn->query_len =
        conn->query_string ? url_decode_in_place(const_cast<char *>(conn->query_string), conn->query_len) : 0;
    conn->local_uri_len = url_decode_in_place(const_cast<char *>(conn->local_uri), conn->local_uri_len);
    *upgrade = header_is(conn, "upgrade", "websocket") && header_is(conn, "connection", "upgrade");
    handler_copy h;
    if (*upgrade)
        h = find_handler(conn->ctx, conn->local_uri, conn->local_uri_len);
    return h;
}

// Everything a worker does with its connection, up to (not including) the
// close.
void serve_connection(mg_connection *conn)
{
    mg_context *ctx = conn->ctx;
    if (numeric_addresses(conn))
        return;
    // The TLS handshake and the whole request header must arrive within
    // this time, however the peer spreads the bytes.
    set_deadline(conn, ctx->request_timeout_ms);
    if (setup_protocol(conn))
        return;
    for (;;) {
        if (next_request(conn))
            break;
        bool upgrade = false;
        handler_copy h = route_request(conn, &upgrade);
        if (!upgrade || !h.found)
            send_http_error(conn, 404, kBodyNotFound);
        else
            handle_websocket(conn, h);
        const char *connection = get_header(conn, "connection");
        bool keep_alive =
            connection ? strcasecmp(connection, "keep-alive") == 0 : strcasecmp(conn->http_version, "1.1") == 0;
        if (is_stopping(conn) || conn->must_close || !keep_alive || conn->status >= 400)
            break;
    }
}

// Ends the TLS session while other threads may still be sending: they find
// no session object and fail.
void end_tls(mg_connection *conn)
{
    std::lock_guard<std::mutex> guard(conn->ssl_lock);
    if (!conn->ssl)
        return;
    conn->failed = 1;
    ERR_clear_error();
    if (conn->sock >= 0 && !is_stopping(conn))
        SSL_shutdown(conn->ssl);  // one attempt: the socket does not wait
    SSL_free(conn->ssl);
    conn->ssl = nullptr;
    ERR_clear_error();
}

void *worker_thread(void *arg)
{
    auto *w = static_cast<worker *>(arg);
    mg_context *ctx = w->ctx;
    serve_connection(w->conn);
    end_tls(w->conn);
    connection_close_locked(w->conn);
    vn_lock_guard guard(ctx->lock.mutex);
    if (!guard.held()) {
        syserr("failed to lock the context object");
        syserr("failed to add worker to stopped list");
        return nullptr;
    }
    ctx->num_connections--;
    // mg_stop may already have taken this worker off the running list; it
    // joins and frees it then.
    if (list_linked(w)) {
        list_remove(w);
        list_append(ctx->stopped, w);
    }
    return nullptr;
}

void free_worker(worker *w)
{
    connection_free(&w->conn);
    vn_thread_deit(&w->thread);
    delete w;
}

// Joins and frees every worker on the stopped list.
int reap_stopped(mg_context *ctx)
{
    worker local;
    {
        vn_lock_guard guard(ctx->lock.mutex);
        if (!guard.held()) {
            syserr("failed to lock context object");
            return syserr("failed to clean running worker threads");
        }
        while (list_linked(ctx->stopped)) {
            worker *w = ctx->stopped->next;
            list_remove(w);
            list_append(&local, w);
        }
    }
    while (list_linked(&local)) {
        worker *w = local.next;
        list_remove(w);
        vn_thread_join(w->thread);
        free_worker(w);
    }
    return 0;
}

// Text of a peer's address for log lines.
std::string_view peer_text(const sockaddr_storage &rsa, socklen_t rsa_len, char *text, size_t size)
{
    if (numeric_host(&rsa, rsa_len, text, size, nullptr))
        snprintf(text, size, "%s", "unknown address");
    return text;
}

// Logs, at most once per interval, that a connection was refused and why.
void log_refusal(mg_context *ctx, const sockaddr_storage &rsa, socklen_t rsa_len, const char *why)
{
    uint64_t held = 0;
    if (!gate_open(ctx->refuse_gate, &held))
        return;
    char text[kHostTextSize];
    syserr("refused connection from %s: %s (%llu more refused since the last report)",
           peer_text(rsa, rsa_len, text, sizeof text).data(), why, (unsigned long long)held);
}

// Takes a worker off the running list and frees it (its thread never ran).
void discard_worker(mg_context *ctx, worker *w, int fd)
{
    {
        vn_lock_guard guard(ctx->lock.mutex);
        if (!guard.held())
            syserr("failed to lock the context object");
        if (list_linked(w))
            list_remove(w);
        ctx->num_connections--;
    }
    if (w->conn)
        w->conn->sock = -1;  // closed below
    free_worker(w);
    close(fd);
}

// At the cap, the oldest connection that has not proven itself yet (its
// deadline is still running) makes room for the new one: a flood of silent
// peers cannot lock out the legitimate ones. Context lock held. False when
// every open connection has proven itself: the new one is refused.
bool evict_unproven(mg_context *ctx)
{
    if (ctx->num_connections >= ctx->max_connections + kEvictionSlack)
        return false;
    for (worker *w = ctx->running->next; w != ctx->running; w = w->next) {
        mg_connection *c = w->conn;
        if (!c || c->deadline_ms.load() == 0 || c->evicted.load())
            continue;
        c->evicted = 1;
        if (c->sock >= 0)
            shutdown(c->sock, SHUT_RDWR);  // its worker closes it
        return true;
    }
    return false;
}

// The options of every accepted socket; 0 on success (else logged).
int prepare_accepted(int fd)
{
    // Room for a wide-area link's bandwidth-delay product of answers; a
    // refusal leaves the kernel's sizing and costs only speed.
    if (vn_sockbuf_raise(fd, vn_sockbuf_side::send))
        syserr_win("failed to raise the send buffer of socket %d", fd);
    if (set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1))
        return syserr_win("failed to disable nagle's algorithm for socket %d", fd);
    if (set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1))
        return syserr_win("failed to enable tcp keepalive for socket %d", fd);
    if (set_timeout(fd, SO_SNDTIMEO, kSendTimeoutSeconds * 1000))
        return syserr_win("failed to set send timeout for socket %d", fd);
    if (set_cloexec(fd))
        return syserr_win("failed to set close-on-exec flag for socket %d", fd);
    return 0;
}

// Sets up and starts the worker of an accepted socket. A socket that cannot
// be served (cap reached, no thread to spare) is refused alone; the server
// keeps serving every other connection.
void start_worker(mg_context *ctx, int fd, const sockaddr_storage &rsa, socklen_t rsa_len)
{
    sockaddr_storage lsa{};
    socklen_t lsa_len = sizeof lsa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&lsa), &lsa_len) < 0) {
        syserr_win("failed to get local socket address structure");
        close(fd);
        return;
    }
    auto *w = new (std::nothrow) worker;
    if (!w || vn_thread_init(&w->thread)) {
        delete w;
        close(fd);
        log_refusal(ctx, rsa, rsa_len, "failed to create worker object");
        return;
    }
    w->ctx = ctx;
    {
        vn_lock_guard guard(ctx->lock.mutex);
        if (!guard.held()) {
            syserr("failed to lock the context object");
            free_worker(w);
            close(fd);
            return;
        }
        if (ctx->num_connections >= ctx->max_connections && !evict_unproven(ctx)) {
            free_worker(w);
            linger lg{};
            lg.l_onoff = 1;
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(fd);
            char why[96];
            snprintf(why, sizeof why, "the limit of %d connections is reached", ctx->max_connections);
            log_refusal(ctx, rsa, rsa_len, why);
            return;
        }
        list_append(ctx->running, w);
        ctx->num_connections++;
    }
    bool ok = false;
    if (prepare_accepted(fd)) {
        // logged
    } else if (connection_new(&w->conn)) {
        syserr("failed to create connection object");
    } else {
        w->conn->ctx = ctx;
        w->conn->sock = fd;
        w->conn->lsa = lsa;
        w->conn->lsa_len = lsa_len;
        w->conn->rsa = rsa;
        w->conn->rsa_len = rsa_len;
        w->conn->max_frame = ctx->max_frame;
        // Unproven from the first byte: the header deadline starts now.
        w->conn->deadline_ms = now_ms() + ctx->request_timeout_ms;
        ok = vn_thread_start(w->thread, worker_thread, w) == 0;
    }
    if (ok)
        return;
    discard_worker(ctx, w, fd);
    log_refusal(ctx, rsa, rsa_len, "failed to start a worker thread");
}

// Out of descriptors or memory: the waiting connection stays in the backlog
// and the loop must not spin on it.
bool accept_exhausted(int e)
{
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

void *accept_thread(void *arg)
{
    auto *ctx = static_cast<mg_context *>(arg);
    int backoff_ms = 0;
    while (!ctx->stop_flag) {
        pollfd p{};
        p.fd = ctx->listeners[0].sock;
        p.events = POLLIN;
        int ready = poll(&p, 1, kAcceptWaitMs);
        if (ready < 0 && errno != EINTR)
            syserr_win("failed to poll for new connections");
        if (!ctx->stop_flag && ready > 0 && (p.revents & POLLIN)) {
            sockaddr_storage rsa{};
            socklen_t rsa_len = sizeof rsa;
            int fd;
            do {
                rsa_len = sizeof rsa;
                fd = accept(ctx->listeners[0].sock, reinterpret_cast<sockaddr *>(&rsa), &rsa_len);
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                backoff_ms = 0;
                start_worker(ctx, fd, rsa, rsa_len);
            } else if (accept_exhausted(errno)) {
                int e = errno;
                uint64_t held = 0;
                if (gate_open(ctx->accept_gate, &held)) {
                    errno = e;
                    syserr_win("failed to accept new connection (%llu more failures since the last report)",
                               (unsigned long long)held);
                }
                backoff_ms = backoff_ms ? std::min(backoff_ms * 2, kAcceptBackoffMaxMs) : kAcceptBackoffFirstMs;
                reap_stopped(ctx);  // ended connections give descriptors back
                poll(nullptr, 0, backoff_ms);
            } else if (!quiet_errno(errno)) {
                syserr_win("failed to accept new connection");
            }
        }
        reap_stopped(ctx);
    }
    return nullptr;
}

// ---------------------------------------------------------------- start

int load_tls(mg_context *ctx)
{
    const char *cert = ctx->options[OPT_CERTIFICATE];
    const char *key = ctx->options[OPT_PRIVATE_KEY];
    if (!cert)
        return syserr("%s option is invalid", kOptionNames[OPT_CERTIFICATE]);
    if (!key)
        return syserr("%s option is invalid", kOptionNames[OPT_PRIVATE_KEY]);
    ERR_clear_error();
    ctx->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx->ssl_ctx)
        return syserr("failed to create ssl context object");
    // TLS 1.2 at least: older versions have no AEAD suites.
    if (SSL_CTX_set_min_proto_version(ctx->ssl_ctx, TLS1_2_VERSION) != 1)
        return syserr("failed to set the minimum tls version on error %x", unsigned(ERR_get_error()));
    SSL_CTX_set_options(ctx->ssl_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                          SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx->ssl_ctx, SSL_MODE_AUTO_RETRY);
    // Thousands of mostly idle sessions: each gives its record buffers
    // back between records.
    if (ctx->event_loop) {
        SSL_CTX_set_mode(ctx->ssl_ctx, SSL_MODE_RELEASE_BUFFERS);
        // No session is ever resumed (every client connection makes a
        // fresh context): the server keeps none of them.
        SSL_CTX_set_session_cache_mode(ctx->ssl_ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx->ssl_ctx, 0);
    }

    using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;
    using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;
    // The leaf certificate.
    {
        bio_ptr bio(BIO_new_mem_buf(cert, -1), BIO_free);
        x509_ptr x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
        if (!x || SSL_CTX_use_certificate(ctx->ssl_ctx, x.get()) != 1)
            return syserr("failed to load ssl certificate on error %x", unsigned(ERR_get_error()));
    }
    // The same text as a chain: every certificate after the first.
    {
        bio_ptr bio(BIO_new_mem_buf(cert, -1), BIO_free);
        x509_ptr first(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
        if (!first)
            return syserr("failed to load ssl certificate chain on error %x", unsigned(ERR_get_error()));
        SSL_CTX_clear_chain_certs(ctx->ssl_ctx);
        for (;;) {
            X509 *extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            if (!extra)
                break;
            if (SSL_CTX_add0_chain_cert(ctx->ssl_ctx, extra) != 1) {
                X509_free(extra);
                return syserr("failed to load ssl certificate chain on error %x", unsigned(ERR_get_error()));
            }
        }
        unsigned long last = ERR_peek_last_error();
        if (last && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
            return syserr("failed to load ssl certificate chain on error %x", unsigned(last));
        ERR_clear_error();
    }
    {
        bio_ptr bio(BIO_new_mem_buf(key, -1), BIO_free);
        EVP_PKEY *pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        int ok = pkey ? SSL_CTX_use_PrivateKey(ctx->ssl_ctx, pkey) : 0;
        EVP_PKEY_free(pkey);
        if (ok != 1)
            return syserr("failed to load ssl private key on error %x", unsigned(ERR_get_error()));
        if (SSL_CTX_check_private_key(ctx->ssl_ctx) != 1)
            return syserr("failed to check ssl private key on error %x", unsigned(ERR_get_error()));
    }
    const char *ciphers = ctx->options[OPT_CIPHERS] ? ctx->options[OPT_CIPHERS] : kDefaultCiphers;
    if (SSL_CTX_set_cipher_list(ctx->ssl_ctx, ciphers) != 1)
        return syserr("failed to load cipher list with error %x", unsigned(ERR_get_error()));
    return 0;
}

int parse_options(mg_context *ctx, const char **options)
{
    for (size_t i = 0; options && options[i]; i += 2) {
        const char *name = options[i];
        const char *value = options[i + 1];
        int index = -1;
        for (int k = 0; k < OPT_COUNT; k++)
            if (strcmp(name, kOptionNames[k]) == 0)
                index = k;
        if (index < 0)
            return syserr("%s is an invalid option", name);
        if (!value)
            return syserr("%s option has invalid value", name);
        if (ctx->options[index])
            return syserr("%s option has duplicate value %d", name, index);
        if (str_copy(&ctx->options[index], value, strlen(value)))
            return syserr("failed to copy option %s and value %s", name, value);
    }
    if (!ctx->options[OPT_PORT] && str_copy(&ctx->options[OPT_PORT], kDefaultPort, strlen(kDefaultPort)))
        return syserr("failed to copy option %s and value %s", kOptionNames[OPT_PORT], kDefaultPort);
    if (const char *v = ctx->options[OPT_MAX_FRAME]) {
        uint64_t n = 0;
        if (str_uint64(v, strlen(v), &n) || n == 0 || *v == '-' || *v == '+')
            return syserr("%s option has invalid value", kOptionNames[OPT_MAX_FRAME]);
        ctx->max_frame = n;
    }
    if (const char *v = ctx->options[OPT_REQUEST_TIMEOUT]) {
        int32_t n = 0;
        if (str_int32(v, strlen(v), &n) || n <= 0)
            return syserr("%s option has invalid value", kOptionNames[OPT_REQUEST_TIMEOUT]);
        ctx->request_timeout_ms = n;
    }
    if (const char *v = ctx->options[OPT_MAX_CONNECTIONS]) {
        int32_t n = 0;
        if (str_int32(v, strlen(v), &n) || n <= 0)
            return syserr("%s option has invalid value", kOptionNames[OPT_MAX_CONNECTIONS]);
        ctx->max_connections = n;
    }
    if (const char *v = ctx->options[OPT_EVENT_LOOP]) {
        if (strcmp(v, "0") != 0 && strcmp(v, "1") != 0)
            return syserr("%s option has invalid value", kOptionNames[OPT_EVENT_LOOP]);
        ctx->event_loop = strcmp(v, "1") == 0;
    }
    return 0;
}

// Opens the listening socket for one address family. 0 when listening.
int open_listener(mg_context *ctx, int family, bool *bind_failed)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(nullptr, ctx->options[OPT_PORT], &hints, &res);
    if (rc) {
        syserr("failed get wildcard addresses; %s", gai_strerror(rc));
        return 1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0)
            continue;
        bool ok = true;
        if (ai->ai_family == AF_INET6 && set_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY, 0))
            ok = false;
        if (ok && set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1))
            ok = false;
        // No fixed send buffer: automatic sizing lets a whole read answer
        // leave in one write (see connect_socket).
        if (ok && set_cloexec(s)) {
            syserr_win("failed to set cloexec flag on socket");
            ok = false;
        }
        if (ok && bind(s, ai->ai_addr, ai->ai_addrlen) < 0) {
            *bind_failed = true;
            ok = false;
        }
        if (ok && listen(s, kListenBacklog) < 0)
            ok = false;
        if (!ok) {
            close(s);
            continue;
        }
        listener &l = ctx->listeners[0];
        l.sock = s;
        l.len = sizeof l.addr;
        if (getsockname(s, reinterpret_cast<sockaddr *>(&l.addr), &l.len) < 0) {
            memcpy(&l.addr, ai->ai_addr, ai->ai_addrlen);
            l.len = ai->ai_addrlen;
        }
        ctx->num_listening = 1;
        return 0;
    }
    return 1;
}

int open_listening_socket(mg_context *ctx)
{
    const char *port = ctx->options[OPT_PORT];
    int32_t number = 0;
    if (str_int32(port, strlen(port), &number) || number < 0 || number > 65535)
        return syserr("%s is an invalid listening port", port);
    bool bind_failed = false;
    if (open_listener(ctx, AF_INET6, &bind_failed) && open_listener(ctx, AF_INET, &bind_failed)) {
        if (bind_failed)
            vn_errno = VN_ERRNO_BIND;
        return syserr("failed to bind to port %s", port);
    }
    uint16_t actual = uint16_t(number);
    const listener &l = ctx->listeners[0];
    if (l.addr.ss_family == AF_INET6)
        actual = ntohs(reinterpret_cast<const sockaddr_in6 *>(&l.addr)->sin6_port);
    else if (l.addr.ss_family == AF_INET)
        actual = ntohs(reinterpret_cast<const sockaddr_in *>(&l.addr)->sin_port);
    ctx->ports[0] = ctx->ports[1] = actual;
    return 0;
}

// A server holds one descriptor per connection: the connection cap, not
// the default soft limit of 1024, is what bounds it.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            syserr_win("failed to raise the descriptor limit");
    }
}

int create_context(mg_context **out, void *user_data, const char **options, bool listening)
{
    signal(SIGPIPE, SIG_IGN);
    auto *ctx = new (std::nothrow) mg_context;
    if (!ctx)
        return syserr("failed to create civetweb object");
    ctx->kind = kServerKind;
    ctx->user_data = user_data;
    *out = ctx;
    if (parse_options(ctx, options))
        return syserr("failed to setup context configuration");
    if (vn_lock_init(&ctx->lock))
        return syserr("failed to create context synchronization objects");
    if (listening || (ctx->options[OPT_CERTIFICATE] && ctx->options[OPT_PRIVATE_KEY])) {
        if (load_tls(ctx))
            return syserr("failed to load ssl context object");
    }
    if (listening) {
        raise_descriptor_limit();
        if (open_listening_socket(ctx))
            return 1;
    }
    ctx->running = new (std::nothrow) worker;
    ctx->stopped = new (std::nothrow) worker;
    if (!ctx->running || !ctx->stopped)
        return syserr("failed to create worker list object");
    if (listening && ctx->event_loop)
        return mg_events_start(ctx);
    if (listening) {
        if (vn_thread_init(&ctx->accept_thread) || vn_thread_start(ctx->accept_thread, accept_thread, ctx))
            return syserr("failed to create master thread");
    }
    return 0;
}

mg_context *start_context(void *user_data, const char **options, bool listening)
{
    mg_context *ctx = nullptr;
    if (create_context(&ctx, user_data, options, listening)) {
        mg_stop(ctx);
        return nullptr;
    }
    return ctx;
}

// ---------------------------------------------------------------- client

// Closes and frees a client connection whose reader has ended or never
// started: the TLS session first (a writer still trying finds none), then
// the socket, the client context and the connection.
void free_client(mg_connection **conn)
{
    end_tls(*conn);
    connection_close(*conn);
    if (mg_context *ctx = (*conn)->ctx) {
        vn_thread_deit(&ctx->reader);
        if (ctx->ssl_ctx)
            SSL_CTX_free(ctx->ssl_ctx);
        delete ctx;
        (*conn)->ctx = nullptr;
    }
    connection_free(conn);
}

// The client's TLS settings. With a CA file the server's certificate must
// verify against it; a certificate in the file is a trust anchor itself, so
// the file may hold the server's own (leaf) certificate. The host name is
// not compared with the certificate. Without a CA file any certificate is
// accepted: the channel's key negotiation still authenticates the server.
int client_tls_context(mg_context *ctx, const char *ca_file)
{
    ERR_clear_error();
    ctx->ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx->ssl_ctx || SSL_CTX_set_min_proto_version(ctx->ssl_ctx, TLS1_2_VERSION) != 1)
        return syserr("failed to create tls context");
    // As on the server: a peer that vanishes is a quiet end of the stream.
    SSL_CTX_set_options(ctx->ssl_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (!ca_file) {
        SSL_CTX_set_verify(ctx->ssl_ctx, SSL_VERIFY_NONE, nullptr);
        return 0;
    }
    if (SSL_CTX_load_verify_locations(ctx->ssl_ctx, ca_file, nullptr) != 1)
        return syserr("failed to load coordinator certificate -- %s", ca_file);
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx->ssl_ctx), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_verify(ctx->ssl_ctx, SSL_VERIFY_PEER, nullptr);
    return 0;
}

// Why a client handshake failed, for its log line; a refused certificate
// with the verifier's reason.
std::string handshake_failure(mg_connection *conn, int err, int e)
{
    std::string text = "closed";
    if (unsigned long code = ERR_get_error()) {
        const char *reason = ERR_reason_error_string(code);
        text = reason ? reason : "tls library error";
    } else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        text = "no answer in time";
    } else if (err == SSL_ERROR_SYSCALL && e != 0) {
        text = strerror(e);
    }
    long verdict = SSL_get_verify_result(conn->ssl);
    if (SSL_get_verify_mode(conn->ssl) != SSL_VERIFY_NONE && verdict != X509_V_OK)
        text = text + " (" + X509_verify_cert_error_string(verdict) + ")";
    return text;
}

// The client's side of the TLS handshake, on the non-blocking socket: every
// call through tls_call, the waiting in poll until the connection's
// deadline. The server's name goes in the handshake (SNI) unless it is an
// address, which the extension does not carry.
int client_handshake(mg_connection *conn, const char *host, const char *port, const char *ca_file)
{
    if (client_tls_context(conn->ctx, ca_file))
        return 1;
    conn->ssl = SSL_new(conn->ctx->ssl_ctx);
    if (!conn->ssl || SSL_set_fd(conn->ssl, conn->sock) != 1)
        return syserr("failed to create tls connection");
    in6_addr address{};
    if (inet_pton(AF_INET, host, &address) != 1 && inet_pton(AF_INET6, host, &address) != 1 &&
        SSL_set_tlsext_host_name(conn->ssl, host) != 1)
        return syserr("failed to set the tls server name %s", host);
    conn->is_ssl = 1;
    for (;;) {
        int err, e;
        if (tls_call(
                conn, [](SSL *ssl) { return SSL_connect(ssl); }, &err, &e) == 1)
            return 0;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (wait_io(conn, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, conn->deadline_ms.load()) == 0)
                continue;
        } else if (err == SSL_ERROR_SYSCALL && e == EINTR) {
            continue;
        }
        return syserr("tls handshake with %s:%s failed; %s", host, port, handshake_failure(conn, err, e).c_str());
    }
}

// The upgrade request and the server's 101 response.
int client_upgrade(mg_connection *conn, const char *host, const char *port, const char *path, const mg_client *client)
{
    conn->fmt->length = 0;
    if (vn_buffer_print(conn->fmt,
                        "GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n",
                        path, host, port, kClientKey) ||
        (client->protocol_offer &&
         vn_buffer_print(conn->fmt, "Sec-WebSocket-Protocol: %s\r\n", client->protocol_offer)) ||
        vn_buffer_print(conn->fmt, "\r\n") || push_all(conn, conn->fmt->data, conn->fmt->length) || read_response(conn))
        return syserr("failed to complete websocket upgrade request");
    return 0;
}

void *client_reader(void *arg)
{
    auto *conn = static_cast<mg_connection *>(arg);
    mg_context *ctx = conn->ctx;
    const mg_client &c = ctx->handlers_of_client;
    if (c.init_handler)
        c.init_handler(conn, c.init_data);
    read_websocket(conn, c.data_handler, c.cbdata);
    if (c.close_handler)
        c.close_handler(conn, c.cbdata);
    return nullptr;
}

}  // namespace mg_internal

// ==================================================================== API

mg_context *mg_start(void *user_data, const char **options)
{
    return start_context(user_data, options, true);
}

mg_context *mg_start_unbound(void *user_data, const char **options)
{
    return start_context(user_data, options, false);
}

int mg_get_listening_port(const mg_context *ctx)
{
    if (!ctx || ctx->kind != kServerKind || ctx->num_listening == 0)
        return -1;
    return ctx->ports[0];
}

int mg_set_websocket_handler(mg_context *ctx, const char *path, mg_websocket_connect_handler connect,
                             mg_websocket_ready_handler ready, mg_websocket_data_handler data,
                             mg_websocket_close_handler close, void *cbdata)
{
    if (!ctx || !path || ctx->kind != kServerKind)
        return syserr("invalid civetweb context or handler object");
    size_t len = strlen(path);
    bool remove = !connect && !ready && !data && !close;
    vn_lock_guard guard(ctx->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock context object");
    handler_rec **link = &ctx->handlers;
    for (; *link; link = &(*link)->next) {
        handler_rec *h = *link;
        if (h->path_len == len && memcmp(h->path, path, len) == 0)
            break;
    }
    if (remove) {
        if (handler_rec *h = *link) {
            *link = h->next;
            free(h->path);
            delete h;
        }
        return 0;
    }
    handler_rec *h = *link;
    if (!h) {
        h = new (std::nothrow) handler_rec{};
        if (!h || str_copy(&h->path, path, len)) {
            delete h;
            return syserr("failed to create handler object");
        }
        h->path_len = len;
        *link = h;
    }
    h->connect = connect;
    h->ready = ready;
    h->data = data;
    h->close = close;
    h->cbdata = cbdata;
    return 0;
}

void mg_stop(mg_context *ctx)
{
    if (!ctx || ctx->kind != kServerKind)
        return;
    ctx->stop_flag = 1;
    if (ctx->events)
        mg_events_stop(ctx);
    if (ctx->accept_thread && ctx->accept_thread->started) {
        for (int i = 0; i < ctx->num_listening; i++) {
            char port[16];
            snprintf(port, sizeof port, "%u", unsigned(ctx->ports[i]));
            int fd = -1;
            if (connect_socket(&fd, "127.0.0.1", port, kStopConnectMs, nullptr) == 0)
                close(fd);
        }
        if (vn_thread_join(ctx->accept_thread))
            syserr("failed to join master thread");
    }
    vn_thread_deit(&ctx->accept_thread);
    if (ctx->running && ctx->lock.mutex) {
        for (;;) {
            worker *w = nullptr;
            {
                vn_lock_guard guard(ctx->lock.mutex);
                if (!guard.held()) {
                    syserr("failed to lock context object");
                    break;
                }
                if (!list_linked(ctx->running))
                    break;
                w = ctx->running->next;
                list_remove(w);
                // Wakes the worker from a blocked read; it closes the socket itself.
                if (w->conn && w->conn->sock >= 0)
                    shutdown(w->conn->sock, SHUT_RDWR);
            }
            vn_thread_join(w->thread);
            free_worker(w);
        }
    }
    if (ctx->stopped && ctx->lock.mutex)
        reap_stopped(ctx);
    delete ctx->running;
    delete ctx->stopped;
    for (int i = 0; i < 2; i++)
        if (ctx->listeners[i].sock >= 0)
            close(ctx->listeners[i].sock);
    if (ctx->ssl_ctx)
        SSL_CTX_free(ctx->ssl_ctx);
    if (ctx->lock.mutex)
        vn_lock_deit(&ctx->lock);
    for (char *&option : ctx->options)
        free(option);
    while (handler_rec *h = ctx->handlers) {
        ctx->handlers = h->next;
        free(h->path);
        delete h;
    }
    delete ctx;
}

int mg_serve_socket(mg_context *ctx, int fd)
{
    if (!ctx || ctx->kind != kServerKind || fd < 0) {
        if (fd >= 0)
            close(fd);
        return syserr("invalid civetweb context or socket");
    }
    mg_connection *conn = nullptr;
    if (connection_new(&conn)) {
        close(fd);
        return syserr("failed to create connection object");
    }
    conn->ctx = ctx;
    conn->sock = fd;
    conn->max_frame = ctx->max_frame > kLargestFrame ? kLargestFrame : ctx->max_frame;
    conn->lsa_len = sizeof conn->lsa;
    conn->rsa_len = sizeof conn->rsa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&conn->lsa), &conn->lsa_len) < 0)
        conn->lsa_len = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&conn->rsa), &conn->rsa_len) < 0)
        conn->rsa_len = 0;
    serve_connection(conn);
    end_tls(conn);
    connection_close(conn);
    connection_free(&conn);
    return 0;
}

mg_connection *mg_connect_websocket_client(const char *host, const char *port, const char *path, mg_client *client)
{
    signal(SIGPIPE, SIG_IGN);
    if (syserr_nil(4, host, port, path, client))
        return nullptr;
    mg_connection *conn = nullptr;
    int fd = -1;
    if (connection_new(&conn)) {
        syserr("failed to create connection object");
        return nullptr;
    }
    if (connect_socket(&fd, host, port, kClientConnectMs, conn, client->source_address)) {
        syserr("failed to create connection object");
        connection_free(&conn);
        return nullptr;
    }
    conn->sock = fd;
    auto *ctx = new (std::nothrow) mg_context;
    if (!ctx) {
        syserr("failed to create context object");
        free_client(&conn);
        return nullptr;
    }
    ctx->kind = kClientKind;
    ctx->user_data = client->cbdata;
    ctx->handlers_of_client = *client;
    ctx->max_frame = client->max_frame_size ? client->max_frame_size : MG_DEFAULT_MAX_FRAME_SIZE;
    conn->max_frame = ctx->max_frame > kLargestFrame ? kLargestFrame : ctx->max_frame;
    conn->ctx = ctx;
    // A server that accepts but never answers must not hold the caller
    // forever: the TLS handshake and the upgrade response get the same
    // deadline as a request header on the server side.
    set_deadline(conn, kDefaultRequestTimeoutMs);
    if ((client->tls && client_handshake(conn, host, port, client->tls_ca_file)) ||
        client_upgrade(conn, host, port, path, client)) {
        free_client(&conn);
        return nullptr;
    }
    set_deadline(conn, 0);
    const char *answer = get_header(conn, "Sec-WebSocket-Protocol");
    snprintf(client->protocol_answer, sizeof client->protocol_answer, "%s", answer ? answer : "");
    client->conn = conn;
    conn->user_conn_data = client->cbdata;
    conn->user_data = client->cbdata;
    if (vn_thread_init(&ctx->reader) || vn_thread_start(ctx->reader, client_reader, conn)) {
        syserr("failed to start client worker thread");
        client->conn = nullptr;
        free_client(&conn);
        return nullptr;
    }
    return conn;
}

void mg_close_connection(mg_connection *conn)
{
    if (!conn)
        return;
    mg_context *ctx = conn->ctx;
    if (!ctx || ctx->kind != kClientKind) {
        syserr("invalid civetweb client connection");
        return;
    }
    ctx->stop_flag = 1;
    if (conn->sock >= 0)
        shutdown(conn->sock, SHUT_RDWR);  // wakes the reader
    if (ctx->reader && ctx->reader->started)
        vn_thread_join(ctx->reader);
    free_client(&conn);
}

int64_t mg_websocket_write(mg_connection *conn, int opcode, const char *data, size_t length)
{
    if (!conn || (!data && length > 0)) {
        syserr("invalid civetweb connection or buffer object");
        return -1;
    }
    unsigned char head[10];
    size_t head_len;
    head[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0f));
    if (length <= 125) {
        head[1] = static_cast<unsigned char>(length);
        head_len = 2;
    } else if (length <= 65535) {
        head[1] = 126;
        head[2] = static_cast<unsigned char>(length >> 8);
        head[3] = static_cast<unsigned char>(length);
        head_len = 4;
    } else {
        head[1] = 127;
        uint64_t n = length;
        for (int i = 9; i >= 2; i--) {
            head[i] = static_cast<unsigned char>(n);
            n >>= 8;
        }
        head_len = 10;
    }
    iovec vec[2];
    vec[0].iov_base = head;
    vec[0].iov_len = head_len;
    vec[1].iov_base = const_cast<char *>(data);
    vec[1].iov_len = length;
    std::lock_guard<std::mutex> guard(conn->write_lock);
    int64_t written = push_vector(conn, vec, 2);
    return written - int64_t(head_len);
}

void mg_set_receive_spin(mg_connection *conn, unsigned us)
{
    if (conn)
        conn->spin_us.store(us, std::memory_order_relaxed);
}

void mg_set_connection_deadline(mg_connection *conn, int ms)
{
    if (conn)
        set_deadline(conn, ms);
}

void mg_pause_connection(mg_connection *conn, int ms)
{
    if (!conn || ms <= 0)
        return;
    if (conn->event_driven)
        conn->pause_ms = ms;
    else
        poll(nullptr, 0, ms);
}

void mg_set_max_frame_size(mg_connection *conn, uint64_t size)
{
    if (conn)
        conn->max_frame = size == 0 ? MG_DEFAULT_MAX_FRAME_SIZE : size > kLargestFrame ? kLargestFrame : size;
}

const char *mg_get_header(const mg_connection *conn, const char *name)
{
    return conn && name ? get_header(conn, name) : nullptr;
}

int mg_set_websocket_protocol(mg_connection *conn, const char *protocol)
{
    if (!conn)
        return syserr("invalid civetweb connection");
    conn->answer_protocol = protocol;
    return 0;
}

void mg_set_user_connection_data(mg_connection *conn, void *data)
{
    if (conn)
        conn->user_conn_data = data;
}

void *mg_get_user_connection_data(const mg_connection *conn)
{
    return conn ? conn->user_conn_data : nullptr;
}

mg_context *mg_get_context(const mg_connection *conn)
{
    return conn ? conn->ctx : nullptr;
}

void *mg_get_user_data(const mg_context *ctx)
{
    return ctx ? ctx->user_data : nullptr;
}

int mg_getremoteaddr(const mg_connection *conn, char *text, size_t size)
{
    if (!conn || !text || size == 0)
        return syserr("invalid civetweb connection or buffer object");
    if (conn->rsa_len == 0 || numeric_host(&conn->rsa, conn->rsa_len, text, size, nullptr))
        return syserr("failed to get resolve remote address");
    return 0;
}

int mg_getlocaladdr(const mg_connection *conn, char *text, size_t size)
{
    if (!conn || !text || size == 0)
        return syserr("invalid civetweb connection or buffer object");
    if (conn->lsa_len == 0 || numeric_host(&conn->lsa, conn->lsa_len, text, size, nullptr))
        return syserr("failed to get resolve local address");
    return 0;
}

int vn_connect_socket(int *fd, const char *host, const char *port, int timeout_ms)
{
    if (!fd || !host || !port)
        return syserr("invalid host and port");
    if (connect_socket(fd, host, port, timeout_ms, nullptr))
        return syserr("failed to connect to %s:%s", host, port);
    return 0;
}
