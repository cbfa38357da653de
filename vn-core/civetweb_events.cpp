#include "civetweb_events.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "civetweb_internal.h"
#include "vn_error.h"
#include "vn_frame_feed.h"

namespace {

// Handler threads: this many from the start, more only while every one is
// busy and work waits, never more than the bound.
constexpr unsigned kPoolStart = 8;
constexpr unsigned kPoolMax = 32;
// Descriptors kept for the owner's own files when the cap follows the limit.
constexpr long kDescriptorReserve = 128;
// How often the loop looks at the deadlines and a paused listener.
constexpr int kTickMs = 100;
// Connections accepted per wake, so that one burst does not starve the rest.
constexpr int kAcceptBurst = 64;
constexpr size_t kReadAhead = 16384;
constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffMaxMs = 1000;

enum class phase { detect, tls, header, frames };
enum class job { none, request, frame, close };

struct ev_conn {
    mg_connection *conn = nullptr;
    phase ph = phase::detect;
    job next = job::none;
    size_t checked = 0;  // header bytes scanned
    vn_frame_feed feed;
    std::string rest;  // stream bytes read and not yet fed
    handler_copy h;
    bool upgraded = false;
    bool want_write = false;  // TLS wants the socket writable to go on
    bool shut = false;        // shut down by a deadline, an eviction or the stop
    // Paused by its handler: until then nothing is read, and then it goes
    // on (or ends, when the handler ended it).
    int64_t paused_until = 0;
    bool end_after_pause = false;
    // Counts the hand-overs to the loop through epoll: the pool thread's
    // release before it arms, the loop's acquire when the event arrives, so
    // that what the pool thread wrote is seen by the loop (the kernel orders
    // it too, but the language knows nothing of epoll).
    std::atomic<unsigned> handed{0};
};

}  // namespace

struct mg_events {
    mg_context *ctx = nullptr;
    int epfd = -1;
    int wake = -1;
    std::thread loop;
    // The pool.
    std::mutex jobs_lock;
    std::condition_variable jobs_cv;
    std::deque<ev_conn *> jobs;
    std::vector<std::thread> pool;
    unsigned idle = 0;
    bool stopping = false;
    // Every open connection; the loop's deadline sweep and the eviction
    // shut sockets down only under this lock, and a connection leaves it
    // before its socket is closed.
    std::mutex registry_lock;
    std::unordered_set<ev_conn *> registry;
    // Connections paused by their handler (loop thread only after the hand-over).
    std::mutex parked_lock;
    std::vector<ev_conn *> parked;
    // The listener, paused while no descriptor is to be had.
    bool listening = true;
    int64_t resume_ms = 0;
    int backoff_ms = 0;
};

namespace {

char listener_tag, wake_tag;

void pool_thread(mg_events *ev);

void shut(ev_conn *ec)
{
    if (!ec->shut && ec->conn->sock >= 0)
        shutdown(ec->conn->sock, SHUT_RDWR);
    ec->shut = true;
}

// Arms the connection's descriptor once more (EPOLLONESHOT).
void arm(mg_events *ev, ev_conn *ec)
{
    // Nothing of the connection is touched once it is handed over.
    epoll_event e{};
    e.events = (ec->want_write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
    e.data.ptr = ec;
    int fd = ec->conn->sock;
    ec->handed.fetch_add(1, std::memory_order_release);
    if (epoll_ctl(ev->epfd, EPOLL_CTL_MOD, fd, &e) != 0)
        syserr_win("failed to wait for connection events");
}

void enqueue(mg_events *ev, ev_conn *ec, job j)
{
    ec->next = j;
    std::lock_guard<std::mutex> hold(ev->jobs_lock);
    ev->jobs.push_back(ec);
    if (ev->idle == 0 && ev->pool.size() < kPoolMax && !ev->stopping) {
        try {
            ev->pool.emplace_back(pool_thread, ev);
        } catch (const std::exception &) {
            syserr("failed to start a handler thread");
        }
    }
    ev->jobs_cv.notify_one();
}

// The end of a connection: out of the registry, its close handler (once
// upgraded), the socket closed, the object freed.
void finish(mg_events *ev, ev_conn *ec)
{
    {
        std::lock_guard<std::mutex> hold(ev->registry_lock);
        ev->registry.erase(ec);
    }
    mg_connection *conn = ec->conn;
    conn->failed = 1;
    if (ec->upgraded && ec->h.close)
        ec->h.close(conn, ec->h.cbdata);
    end_tls(conn);
    connection_close(conn);
    {
        vn_lock_guard guard(ev->ctx->lock.mutex);
        ev->ctx->num_connections--;
    }
    connection_free(&ec->conn);
    delete ec;
}

// Ends a connection from the thread that owns it: an upgraded one's close
// handler runs on the pool, others end at once.
void end(mg_events *ev, ev_conn *ec)
{
    if (ec->upgraded)
        enqueue(ev, ec, job::close);
    else
        finish(ev, ec);
}

// ---------------------------------------------------------------- reading

constexpr int64_t kWouldBlock = -2;

// One non-blocking read: bytes, 0 at the end of the stream, -1 on failure,
// kWouldBlock when nothing is there yet (want_write set when TLS needs to
// write first).
int64_t read_some(ev_conn *ec, void *dst, size_t len)
{
    mg_connection *conn = ec->conn;
    ec->want_write = false;
    if (conn->sock < 0 || is_stopping(conn))
        return -1;
    if (conn->is_ssl) {
        std::lock_guard<std::mutex> guard(conn->ssl_lock);
        if (!conn->ssl)
            return -1;
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(conn->ssl, dst, int(std::min<size_t>(len, INT32_MAX)));
        if (n > 0)
            return n;
        int err = SSL_get_error(conn->ssl, n);
        int e = errno;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            ec->want_write = err == SSL_ERROR_WANT_WRITE;
            return kWouldBlock;
        }
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && (e == 0 || quiet_errno(e))))
            return 0;
        syserr("failed to read from ssl session object; %s [%d]", ssl_error_text(), err);
        return -1;
    }
    for (;;) {
        ssize_t n = recv(conn->sock, dst, len, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kWouldBlock;
        if (!quiet_errno(errno))
            syserr_win("failed to read from socket");
        return -1;
    }
}

// Plain or TLS, from the first byte (a request begins "GET").
void detect(mg_events *ev, ev_conn *ec);
void handshake(mg_events *ev, ev_conn *ec);
void read_header(mg_events *ev, ev_conn *ec);
void read_frames(mg_events *ev, ev_conn *ec);

// Goes on with a connection this thread owns until it waits or is handed on.
void advance(mg_events *ev, ev_conn *ec)
{
    switch (ec->ph) {
    case phase::detect: detect(ev, ec); break;
    case phase::tls: handshake(ev, ec); break;
    case phase::header: read_header(ev, ec); break;
    case phase::frames: read_frames(ev, ec); break;
    }
}

void detect(mg_events *ev, ev_conn *ec)
{
    mg_connection *conn = ec->conn;
    char first = 0;
    ssize_t n;
    do {
        n = recv(conn->sock, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return arm(ev, ec);
    if (n <= 0) {
        if (n == 0 || !quiet_errno(errno))
            syserr("failed to determine ws or https protocol");
        return end(ev, ec);
    }
    if (first == 'G') {
        ec->ph = phase::header;
        return read_header(ev, ec);
    }
    ERR_clear_error();
    conn->ssl = conn->ctx->ssl_ctx ? SSL_new(conn->ctx->ssl_ctx) : nullptr;
    if (!conn->ssl || SSL_set_fd(conn->ssl, conn->sock) != 1) {
        syserr("failed to create ssl session");
        return end(ev, ec);
    }
    conn->is_ssl = 1;
    ec->ph = phase::tls;
    handshake(ev, ec);
}

void handshake(mg_events *ev, ev_conn *ec)
{
    mg_connection *conn = ec->conn;
    int rc, err, e;
    {
        std::lock_guard<std::mutex> guard(conn->ssl_lock);
        ERR_clear_error();
        errno = 0;
        rc = SSL_accept(conn->ssl);
        err = SSL_get_error(conn->ssl, rc);
        e = errno;
    }
    if (rc == 1) {
        ec->want_write = false;
        ec->ph = phase::header;
        return read_header(ev, ec);
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ec->want_write = err == SSL_ERROR_WANT_WRITE;
        return arm(ev, ec);
    }
    if (!(err == SSL_ERROR_SYSCALL && (e == 0 || quiet_errno(e))) && !is_stopping(conn)) {
        syserr("failed to execute ssl socket callback on error %d", err);
        syserr("failed to create ssl session");
    }
    end(ev, ec);
}

void read_header(mg_events *ev, ev_conn *ec)
{
    mg_connection *conn = ec->conn;
    for (;;) {
        int64_t n = read_some(ec, conn->buf + conn->data_len, conn->buf_size - conn->data_len);
        if (n == kWouldBlock)
            return arm(ev, ec);
        if (n <= 0)
            return end(ev, ec);
        conn->data_len += size_t(n);
        int rc = scan_header(conn, &ec->checked);
        if (rc == 1)
            return end(ev, ec);
        if (rc == 0)
            return enqueue(ev, ec, job::request);
    }
}

// Feeds bytes to the frame reassembly; true when a frame (or the end) took
// the connection elsewhere, with the bytes after it kept.
bool feed(mg_events *ev, ev_conn *ec, const unsigned char *bytes, size_t n)
{
    mg_connection *conn = ec->conn;
    size_t used = 0;
    int rc = vn_frame_feed_take(&ec->feed, bytes, n, conn->max_frame.load(), &used);
    if (rc == VN_FEED_MORE)
        return false;
    if (rc == VN_FEED_FRAME) {
        ec->rest.assign(reinterpret_cast<const char *>(bytes) + used, n - used);
        enqueue(ev, ec, job::frame);
        return true;
    }
    if (rc == VN_FEED_REFUSED)
        syserr("websocket frame of %llu bytes exceeds the limit of %llu bytes", (unsigned long long)ec->feed.length,
               (unsigned long long)conn->max_frame.load());
    else if (rc == VN_FEED_NO_MEMORY)
        syserr("failed to create websocket payload buffer");
    end(ev, ec);
    return true;
}

void read_frames(mg_events *ev, ev_conn *ec)
{
    if (!ec->rest.empty()) {
        std::string rest;
        rest.swap(ec->rest);
        if (feed(ev, ec, reinterpret_cast<const unsigned char *>(rest.data()), rest.size()))
            return;
    }
    thread_local unsigned char ahead[kReadAhead];
    for (;;) {
        int64_t n = read_some(ec, ahead, sizeof ahead);
        if (n == kWouldBlock)
            return arm(ev, ec);
        if (n <= 0)
            return end(ev, ec);
        if (feed(ev, ec, ahead, size_t(n)))
            return;
    }
}

// ---------------------------------------------------------------- jobs

// A whole request header: routed, upgraded, the ready handler; the header
// buffer goes once the handlers have read it.
void run_request(mg_events *ev, ev_conn *ec)
{
    mg_connection *conn = ec->conn;
    if (parse_request(conn))
        return end(ev, ec);
    bool upgrade = false;
    ec->h = route_request(conn, &upgrade);
    if (!upgrade || !ec->h.found) {
        send_http_error(conn, 404, "Not Found");
        return end(ev, ec);
    }
    if (websocket_handshake(conn, ec->h))
        return end(ev, ec);
    ec->upgraded = true;
    if (ec->h.ready)
        ec->h.ready(conn, ec->h.cbdata);
    ec->rest.assign(conn->buf + conn->pending, conn->pending_end - conn->pending);
    conn->pending = conn->pending_end = 0;
    conn->num_headers = 0;
    free(conn->buf);
    conn->buf = nullptr;
    conn->buf_size = 0;
    delete[] conn->headers;
    conn->headers = nullptr;
    vn_buffer_deit(&conn->fmt);
    ec->ph = phase::frames;
    read_frames(ev, ec);
}

void run_frame(mg_events *ev, ev_conn *ec)
{
    mg_connection *conn = ec->conn;
    int rc = ec->h.data ? ec->h.data(conn, ec->feed.opcode, ec->feed.frame, size_t(ec->feed.length), ec->h.cbdata) : 0;
    vn_frame_feed_done(&ec->feed);
    bool ending = rc != 0 || is_stopping(conn);
    if (conn->pause_ms > 0 && !is_stopping(conn)) {
        ec->paused_until = now_ms() + conn->pause_ms;
        ec->end_after_pause = ending;
        conn->pause_ms = 0;
        std::lock_guard<std::mutex> hold(ev->parked_lock);
        ev->parked.push_back(ec);
        return;
    }
    if (ending)
        return end(ev, ec);
    read_frames(ev, ec);
}

// Paused connections whose time is up go on (loop thread).
void unpark(mg_events *ev, int64_t now)
{
    std::vector<ev_conn *> due;
    {
        std::lock_guard<std::mutex> hold(ev->parked_lock);
        auto split =
            std::partition(ev->parked.begin(), ev->parked.end(), [&](ev_conn *ec) { return ec->paused_until > now; });
        due.assign(split, ev->parked.end());
        ev->parked.erase(split, ev->parked.end());
    }
    for (ev_conn *ec : due) {
        ec->paused_until = 0;
        if (ec->end_after_pause || is_stopping(ec->conn))
            end(ev, ec);
        else
            read_frames(ev, ec);
    }
}

void pool_thread(mg_events *ev)
{
    std::unique_lock<std::mutex> hold(ev->jobs_lock);
    for (;;) {
        ev->idle++;
        ev->jobs_cv.wait(hold, [&] { return ev->stopping || !ev->jobs.empty(); });
        ev->idle--;
        if (ev->stopping)
            return;
        ev_conn *ec = ev->jobs.front();
        ev->jobs.pop_front();
        hold.unlock();
        job j = ec->next;
        ec->next = job::none;
        // While stopping, the stop frees every connection it finds.
        bool stop = is_stopping(ec->conn);
        if (j == job::close)
            finish(ev, ec);
        else if (j == job::request && !stop)
            run_request(ev, ec);
        else if (j == job::frame && !stop)
            run_frame(ev, ec);
        hold.lock();
    }
}

// ---------------------------------------------------------------- the loop

// At the cap, the oldest unproven connection makes room (as the threaded
// server does); false when there is none.
bool evict_unproven(mg_events *ev)
{
    std::lock_guard<std::mutex> hold(ev->registry_lock);
    ev_conn *oldest = nullptr;
    int64_t oldest_deadline = 0;
    for (ev_conn *ec : ev->registry) {
        mg_connection *c = ec->conn;
        int64_t d = c->deadline_ms.load();
        if (d == 0 || c->evicted.load() || ec->shut)
            continue;
        if (!oldest || d < oldest_deadline) {
            oldest = ec;
            oldest_deadline = d;
        }
    }
    if (!oldest)
        return false;
    oldest->conn->evicted = 1;
    shut(oldest);
    return true;
}

void pause_listener(mg_events *ev)
{
    int fd = ev->ctx->listeners[0].sock;
    epoll_ctl(ev->epfd, EPOLL_CTL_DEL, fd, nullptr);
    ev->listening = false;
    ev->backoff_ms = ev->backoff_ms ? std::min(ev->backoff_ms * 2, kBackoffMaxMs) : kBackoffFirstMs;
    ev->resume_ms = now_ms() + ev->backoff_ms;
}

void resume_listener(mg_events *ev)
{
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &listener_tag;
    if (epoll_ctl(ev->epfd, EPOLL_CTL_ADD, ev->ctx->listeners[0].sock, &e) == 0)
        ev->listening = true;
}

void refuse(mg_context *ctx, int fd, const sockaddr_storage &rsa, socklen_t rsa_len, const char *why)
{
    linger lg{};
    lg.l_onoff = 1;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    log_refusal(ctx, rsa, rsa_len, why);
}

// One accepted socket into the loop.
void admit(mg_events *ev, int fd, const sockaddr_storage &rsa, socklen_t rsa_len)
{
    mg_context *ctx = ev->ctx;
    bool admitted = false;
    {
        vn_lock_guard guard(ctx->lock.mutex);
        bool full = ctx->num_connections >= ctx->max_connections;
        admitted = !full || (ctx->num_connections < ctx->max_connections + kEvictionSlack && evict_unproven(ev));
        if (admitted)
            ctx->num_connections++;
    }
    if (!admitted) {
        char why[96];
        snprintf(why, sizeof why, "the limit of %d connections is reached", ctx->max_connections);
        return refuse(ctx, fd, rsa, rsa_len, why);
    }
    auto *ec = new (std::nothrow) ev_conn;
    mg_connection *conn = nullptr;
    bool ok = ec && prepare_accepted(fd) == 0 && connection_new(&conn) == 0;
    if (ok) {
        ec->conn = conn;
        conn->ctx = ctx;
        conn->sock = fd;
        conn->rsa = rsa;
        conn->rsa_len = rsa_len;
        conn->lsa_len = sizeof conn->lsa;
        ok = getsockname(fd, reinterpret_cast<sockaddr *>(&conn->lsa), &conn->lsa_len) == 0 &&
             numeric_addresses(conn) == 0;
        conn->max_frame = ctx->max_frame;
        conn->event_driven = true;
        conn->nonblocking = 1;
        conn->deadline_ms = now_ms() + ctx->request_timeout_ms;
    }
    if (ok) {
        {
            std::lock_guard<std::mutex> hold(ev->registry_lock);
            ev->registry.insert(ec);
        }
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        e.data.ptr = ec;
        if (epoll_ctl(ev->epfd, EPOLL_CTL_ADD, fd, &e) == 0)
            return;
        syserr_win("failed to wait for connection events");
        return finish(ev, ec);
    }
    if (conn)
        connection_free(&conn);  // closes fd
    else
        close(fd);
    delete ec;
    {
        vn_lock_guard guard(ctx->lock.mutex);
        ctx->num_connections--;
    }
    log_refusal(ctx, rsa, rsa_len, "failed to create connection object");
}

void accept_some(mg_events *ev)
{
    for (int i = 0; i < kAcceptBurst; i++) {
        sockaddr_storage rsa{};
        socklen_t rsa_len = sizeof rsa;
        int fd = accept4(ev->ctx->listeners[0].sock, reinterpret_cast<sockaddr *>(&rsa), &rsa_len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            ev->backoff_ms = 0;
            admit(ev, fd, rsa, rsa_len);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (accept_exhausted(errno)) {
            int e = errno;
            uint64_t held = 0;
            if (gate_open(ev->ctx->accept_gate, &held)) {
                errno = e;
                syserr_win("failed to accept new connection (%llu more failures since the last report)",
                           (unsigned long long)held);
            }
            pause_listener(ev);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && !quiet_errno(errno)) {
            syserr_win("failed to accept new connection");
        }
        return;
    }
}

// Connections whose deadline passed are shut down; their owner ends them.
void sweep_deadlines(mg_events *ev)
{
    int64_t now = now_ms();
    std::lock_guard<std::mutex> hold(ev->registry_lock);
    for (ev_conn *ec : ev->registry) {
        int64_t d = ec->conn->deadline_ms.load();
        if (d != 0 && now >= d)
            shut(ec);
    }
}

void loop_thread(mg_events *ev)
{
    epoll_event events[256];
    int64_t next_tick = now_ms() + kTickMs;
    while (!ev->ctx->stop_flag) {
        int n = epoll_wait(ev->epfd, events, 256, kTickMs);
        if (n < 0 && errno != EINTR)
            syserr_win("failed to wait for events");
        for (int i = 0; i < n && !ev->ctx->stop_flag; i++) {
            void *tag = events[i].data.ptr;
            if (tag == &listener_tag)
                accept_some(ev);
            else if (tag != &wake_tag) {
                auto *ec = static_cast<ev_conn *>(tag);
                ec->handed.load(std::memory_order_acquire);
                advance(ev, ec);
            }
        }
        int64_t now = now_ms();
        if (now >= next_tick) {
            next_tick = now + kTickMs;
            sweep_deadlines(ev);
            unpark(ev, now);
            if (!ev->listening && now >= ev->resume_ms)
                resume_listener(ev);
        }
    }
}

// The cap when the owner set none: the descriptor limit less a reserve.
void cap_from_limit(mg_context *ctx)
{
    rlimit limit{};
    if (ctx->options[OPT_MAX_CONNECTIONS] || getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    long files = limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : long(limit.rlim_cur);
    ctx->max_connections = int(std::clamp(files - kDescriptorReserve, 16L, long(INT32_MAX)));
    // The engine's log, where its refusals go too.
    syserr("serving at most %d connections (descriptor limit %ld, %ld kept for files)", ctx->max_connections, files,
           kDescriptorReserve);
}

}  // namespace

int mg_events_start(mg_context *ctx)
{
    auto *ev = new (std::nothrow) mg_events;
    if (!ev)
        return syserr("failed to create event loop object");
    ev->ctx = ctx;
    ctx->events = ev;
    cap_from_limit(ctx);
    int listener = ctx->listeners[0].sock;
    if (set_nonblocking(listener, true))
        return syserr_win("failed to set non-blocking flag on socket");
    ev->epfd = epoll_create1(EPOLL_CLOEXEC);
    ev->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev->epfd < 0 || ev->wake < 0)
        return syserr_win("failed to create event loop");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &wake_tag;
    if (epoll_ctl(ev->epfd, EPOLL_CTL_ADD, ev->wake, &e) != 0)
        return syserr_win("failed to create event loop");
    resume_listener(ev);
    if (!ev->listening)
        return syserr_win("failed to wait for new connections");
    try {
        for (unsigned i = 0; i < kPoolStart; i++) {
            std::lock_guard<std::mutex> hold(ev->jobs_lock);
            ev->pool.emplace_back(pool_thread, ev);
        }
        ev->loop = std::thread(loop_thread, ev);
    } catch (const std::exception &) {
        return syserr("failed to start the event loop threads");
    }
    return 0;
}

void mg_events_stop(mg_context *ctx)
{
    mg_events *ev = ctx->events;
    if (!ev)
        return;
    uint64_t one = 1;
    if (ev->wake >= 0 && write(ev->wake, &one, sizeof one) < 0)
        syserr_win("failed to wake the event loop");
    if (ev->loop.joinable())
        ev->loop.join();
    // Handlers blocked on a peer fail at once.
    {
        std::lock_guard<std::mutex> hold(ev->registry_lock);
        for (ev_conn *ec : ev->registry)
            shut(ec);
    }
    std::vector<std::thread> pool;
    {
        std::lock_guard<std::mutex> hold(ev->jobs_lock);
        ev->stopping = true;
        ev->jobs_cv.notify_all();
        pool.swap(ev->pool);
    }
    for (auto &t : pool)
        t.join();
    // Whatever is left, queued or waiting, ends here.
    std::vector<ev_conn *> left;
    {
        std::lock_guard<std::mutex> hold(ev->registry_lock);
        left.assign(ev->registry.begin(), ev->registry.end());
    }
    for (ev_conn *ec : left)
        finish(ev, ec);
    if (ev->epfd >= 0)
        close(ev->epfd);
    if (ev->wake >= 0)
        close(ev->wake);
    ctx->events = nullptr;
    delete ev;
}
