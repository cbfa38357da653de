#include "vn_unix.h"

#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "vn_error.h"
#include "vn_scope.h"

// Frames are built and read with Jansson directly rather than through the
// JSON layer: vn_unix_syslog_cb may be the error log's own sink, so the path
// it takes must never write to the error log, and every other failure here is
// reported once, with the message of this module.

namespace {

constexpr int kBacklog = 64;
constexpr int kAcceptWaitMs = 1000;  // the accept thread looks at the stop flag this often
constexpr int kFrameWaitMs = 10000;  // a reading thread looks at the stop flag this often
// Both ends of a report socket are our own processes on this machine: a peer
// that neither reads nor writes for half a minute is hung, and a connect that
// takes 15 s means the other side is gone.
constexpr time_t kIoTimeoutSeconds = 30;
constexpr time_t kConnectSeconds = 15;
constexpr size_t kJsonFlags = JSON_INDENT(4) | JSON_SORT_KEYS;

struct FreeRelease {
    void operator()(char *text) const { free(text); }
};
using text_ptr = std::unique_ptr<char, FreeRelease>;

// Closes a descriptor when it goes out of scope unless released.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset()
    {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = -1;
    }

private:
    int fd_;
};

int stop_set(const int *stop)
{
    return __atomic_load_n(stop, __ATOMIC_ACQUIRE);
}

time_t monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Writes all n bytes; 1 (errno set) when the socket fails or closes first.
int send_all(int socket, const void *data, uint64_t n)
{
    auto *p = static_cast<const unsigned char *>(data);
    while (n > 0) {
        ssize_t k = send(socket, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (k == 0)
                errno = EPIPE;
            return 1;
        }
        p += k;
        n -= uint64_t(k);
    }
    return 0;
}

// Reads exactly n bytes; the count actually read goes to *got.
int read_all(int socket, void *data, uint64_t n, uint64_t *got)
{
    auto *p = static_cast<unsigned char *>(data);
    *got = 0;
    while (*got < n) {
        ssize_t k = read(socket, p + *got, n - *got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (k == 0)
                errno = 0;  // end of stream, no system error
            return 1;
        }
        *got += uint64_t(k);
    }
    return 0;
}

enum class SendFailure { none, length, too_long, payload };

// One frame, reporting nothing; the caller reports.
SendFailure frame_send(int socket, const void *data, uint64_t length)
{
    if (length > UINT32_MAX)
        return SendFailure::too_long;
    const unsigned char prefix[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    if (send_all(socket, prefix, sizeof prefix))
        return SendFailure::length;
    if (length > 0 && send_all(socket, data, length))
        return SendFailure::payload;
    return SendFailure::none;
}

// Encodes value as a standard payload, its final NUL counted in *length.
text_ptr encode_payload(json_t *value, uint64_t *length)
{
    text_ptr text(json_dumps(value, kJsonFlags));
    if (text)
        *length = strlen(text.get()) + 1;
    return text;
}

// Sends a standard payload, reporting nothing.
int send_value(int socket, json_t *value)
{
    uint64_t length = 0;
    text_ptr text = encode_payload(value, &length);
    return !text || frame_send(socket, text.get(), length) != SendFailure::none;
}

// The object {"opcode": opcode} plus one optional member.
vn_jansson_ptr make_value(int opcode, const char *key, json_t *member)
{
    vn_jansson_ptr value(json_object());
    vn_jansson_ptr owned(member);
    if (!value || json_object_set_new(value.get(), "opcode", json_integer(opcode)))
        return {};
    if (key && (!owned || json_object_set(value.get(), key, owned.get())))
        return {};
    return value;
}

// A copy of text in which every byte that does not start a valid UTF-8
// sequence is replaced by U+FFFD.
std::string utf8_repaired(const char *text, uint64_t length)
{
    static const char replacement[] = "\xEF\xBF\xBD";
    auto *s = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    out.reserve(length + 16);
    uint64_t i = 0;
    while (i < length) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += char(c);
            i++;
            continue;
        }
        uint64_t n = 0;
        uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            cp = c & 0x07;
        }
        bool ok = n > 0 && i + n <= length;
        for (uint64_t k = 1; ok && k < n; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (ok && n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok && n == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            ok = false;
        if (ok) {
            out.append(text + i, n);
            i += n;
        } else {
            out += replacement;
            i++;
        }
    }
    return out;
}

// Frees a (possibly partial) object; the caller has joined its thread and
// removed its socket file.
void free_object(vn_unix *u)
{
    if (!u)
        return;
    if (u->socket >= 0)
        close(u->socket);
    vn_thread_deit(&u->thread);
    vn_buffer_deit(&u->text);
    vn_lock_deit(&u->lock);
    vn_cond_deit(&u->event);
    vn_string_free(&u->path);
    free(u);
}

struct ObjectRelease {
    void operator()(vn_unix *u) const { free_object(u); }
};

// A private socket serves root and the user the process runs as; anyone
// else is logged and turned away.
bool peer_allowed(int connection, const char *path)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) || size != sizeof peer) {
        syserr_win("failed to get peer credentials -- %s", path);
        return false;
    }
    if (peer.uid == 0 || peer.uid == geteuid())
        return true;
    syserr("refused connection of uid %u pid %d -- %s", unsigned(peer.uid), int(peer.pid), path);
    return false;
}

void *accept_main(void *arg)
{
    auto *u = static_cast<vn_unix *>(arg);
    while (!stop_set(&u->stop)) {
        pollfd p{u->socket, POLLIN, 0};
        if (poll(&p, 1, kAcceptWaitMs) <= 0 || stop_set(&u->stop))
            continue;
        fd_guard connection(accept4(u->socket, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) {
            // The peer may have gone between poll and accept; anything else
            // (out of descriptors) is given a moment before the next try.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                usleep(100000);
            continue;
        }
        if (u->cfg->owner_only && !peer_allowed(connection.get(), u->path.text))
            continue;
        timeval timeout{u->cfg->idle_seconds > 0 ? time_t(u->cfg->idle_seconds) : kIoTimeoutSeconds, 0};
        if (setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) ||
            setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout)) {
            syserr_win("failed to set connection time-outs -- %s", u->path.text);
            continue;
        }
        {
            // vn_unix_deit shuts down the connection being served, so it
            // must see it or see the thread stop before serving it.
            vn_lock_guard guard(u->lock.mutex);
            if (stop_set(&u->stop))
                break;
            u->connection = connection.get();
        }
        vn_unix_serve(connection.get(), u->cfg, &u->stop);
        vn_lock_guard guard(u->lock.mutex);
        u->connection = -1;
    }
    vn_cond_signal(u->event);
    return nullptr;
}

void *read_main(void *arg)
{
    auto *u = static_cast<vn_unix *>(arg);
    vn_unix_serve(u->socket, u->cfg, &u->stop);
    vn_cond_signal(u->event);
    return nullptr;
}

sockaddr_un socket_address(const vn_string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(VN_UNIX_PATH_MAX < sizeof address.sun_path);
    memcpy(address.sun_path, path.text, path.length);  // at most VN_UNIX_PATH_MAX, checked at init
    return address;
}

int open_server(vn_unix *u)
{
    const char *path = u->path.text;
    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return syserr("invalid socket file path -- %s", path);
        if (unlink(path) && errno != ENOENT)
            return syserr_win("failed to remove socket file -- %s", path);
    } else if (errno != ENOENT) {
        return syserr_win("failed to open socket file -- %s", path);
    }
    fd_guard s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0)
        return syserr_win("failed to create unix socket");
    sockaddr_un address = socket_address(u->path);
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&address), sizeof address))
        return syserr_win("failed to bind unix socket -- %s", path);
    // Connecting needs write permission on the file: both ends of every
    // socket of the system run as the same user (or root).
    if (chmod(path, 0600)) {
        int saved = errno;
        unlink(path);
        errno = saved;
        return syserr_win("failed to set socket file mode -- %s", path);
    }
    if (listen(s.get(), kBacklog)) {
        int saved = errno;
        unlink(path);
        errno = saved;
        return syserr_win("failed to passive unix socket");
    }
    u->socket = s.release();
    return 0;
}

int open_client(vn_unix *u)
{
    const char *path = u->path.text;
    struct stat st {};
    for (int waited = 0; lstat(path, &st) != 0 && errno == ENOENT && waited < u->cfg->seconds; waited++)
        sleep(1);
    if (lstat(path, &st) != 0 && errno == ENOENT)
        return syserr("failed find socket file -- %s", path);
    const time_t first = monotonic_seconds();
    for (;;) {
        if (lstat(path, &st))
            return syserr_win("failed to open socket file -- %s", path);
        if (!S_ISSOCK(st.st_mode))
            return syserr("invalid socket file path -- %s", path);
        fd_guard s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (s.get() < 0)
            return syserr_win("failed to create unix socket");
        sockaddr_un address = socket_address(u->path);
        if (connect(s.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            u->socket = s.release();
            return 0;
        }
        s.reset();  // keeps errno
        if (monotonic_seconds() - first >= kConnectSeconds)
            return syserr_win("failed to connect to socket file -- %s", path);
        sleep(1);
    }
}

// Counts a start or stop frame and wakes every waiter of the record.
int receiver_signal(vn_unix_receiver *rec)
{
    if (!rec->event || pthread_mutex_lock(&rec->event->mutex))
        return 1;
    rec->signals++;
    rec->event->signalled = 1;
    pthread_mutex_unlock(&rec->event->mutex);
    return pthread_cond_broadcast(&rec->event->cond) ? 1 : 0;
}

}  // namespace

int vn_unix_cfg_init(vn_unix_cfg **cfg, vn_unix_cb callback, void *user)
{
    if (!cfg || *cfg || !callback)
        return syserr("failed for create unix cfg object");
    auto *c = static_cast<vn_unix_cfg *>(calloc(1, sizeof(vn_unix_cfg)));
    if (!c)
        return syserr("failed for create unix cfg object");
    c->seconds = 30;
    c->buffer_size = VN_UNIX_BUFFER_SIZE;
    c->callback = callback;
    c->user = user;
    *cfg = c;
    return 0;
}

int vn_unix_cfg_deit(vn_unix_cfg **cfg)
{
    if (!cfg || !*cfg)
        return 1;
    free(*cfg);
    *cfg = nullptr;
    return 0;
}

int vn_unix_cfg_seconds(vn_unix_cfg *cfg, int seconds)
{
    if (syserr_nil(1, cfg))
        return 1;
    if (seconds < 0)
        return syserr("invalid wait seconds -- %d", seconds);
    cfg->seconds = seconds;
    return 0;
}

int vn_unix_cfg_private(vn_unix_cfg *cfg, int idle_seconds)
{
    if (syserr_nil(1, cfg))
        return 1;
    if (idle_seconds < 0)
        return syserr("invalid idle seconds -- %d", idle_seconds);
    cfg->owner_only = 1;
    cfg->idle_seconds = idle_seconds;
    return 0;
}

int vn_unix_init(vn_unix **obj, vn_unix_cfg *cfg, const char *path, int kind)
{
    if (syserr_nil(3, obj, cfg, path))
        return 1;
    if (*obj)
        return syserr("failed to create unix object");
    std::unique_ptr<vn_unix, ObjectRelease> u(static_cast<vn_unix *>(calloc(1, sizeof(vn_unix))));
    if (!u)
        return syserr("failed to create unix object");
    u->socket = -1;
    u->connection = -1;
    if (vn_cond_init(&u->event) || vn_lock_init(&u->lock) || vn_buffer_init(&u->text, 0) || vn_thread_init(&u->thread))
        return syserr("failed to create unix object");
    if (*path == '\0')
        return syserr("invalid socket file path");
    const size_t length = strlen(path);
    if (vn_string_copy(&u->path, path, length))
        return syserr("failed to copy socket file path -- %s", path);
    if (length > VN_UNIX_PATH_MAX)
        return syserr("socket file path exceeded %u", VN_UNIX_PATH_MAX + 1);
    u->cfg = cfg;
    u->kind = kind;
    if (kind == VN_UNIX_SERVER) {
        if (open_server(u.get()))
            return 1;
        if (vn_thread_start(u->thread, accept_main, u.get())) {
            unlink(u->path.text);
            return syserr("failed to create master thread");
        }
    } else if (kind == VN_UNIX_CLIENT) {
        if (open_client(u.get()))
            return 1;
        if (vn_thread_start(u->thread, read_main, u.get()))
            return syserr("failed to create master thread");
    } else {
        return syserr("unknown type -- %d", kind);
    }
    *obj = u.release();
    return 0;
}

int vn_unix_deit(vn_unix **obj)
{
    if (!obj || !*obj)
        return 1;
    vn_unix *u = *obj;
    if (u->thread && u->thread->started) {
        __atomic_store_n(&u->stop, 1, __ATOMIC_RELEASE);
        if (u->kind == VN_UNIX_SERVER) {
            vn_lock_guard guard(u->lock.mutex);
            if (u->connection >= 0)
                shutdown(u->connection, SHUT_RD);
        }
        shutdown(u->socket, SHUT_RD);  // wakes a blocked wait or read
        vn_thread_join(u->thread);
    }
    if (u->kind == VN_UNIX_SERVER && u->path.text)
        unlink(u->path.text);
    free_object(u);
    *obj = nullptr;
    return 0;
}

int vn_unix_send_frame(int socket, const void *data, uint64_t length)
{
    if (length > 0 && syserr_nil(1, data))
        return 1;
    switch (frame_send(socket, data, length)) {
    case SendFailure::none: return 0;
    case SendFailure::too_long: return syserr("buffer length exceeded %u", unsigned(UINT32_MAX));
    case SendFailure::length: return syserr_win("failed to send frame length");
    case SendFailure::payload: break;
    }
    return syserr_win("failed to send frame");
}

int vn_unix_send(vn_unix *obj, const void *data, uint64_t length)
{
    if (syserr_nil(1, obj))
        return 1;
    return vn_unix_send_frame(obj->socket, data, length);
}

int vn_unix_send_opcode(vn_unix *obj, int opcode)
{
    if (syserr_nil(1, obj))
        return 1;
    vn_jansson_ptr value = make_value(opcode, nullptr, nullptr);
    if (!value || send_value(obj->socket, value.get()))
        return syserr_win("failed to send opcode -- %d", opcode);
    return 0;
}

int vn_unix_send_error(vn_unix *obj, int code)
{
    if (syserr_nil(1, obj))
        return 1;
    vn_jansson_ptr value = make_value(VN_UNIX_ERROR, "error", json_integer(code));
    if (!value || send_value(obj->socket, value.get()))
        return syserr_win("failed to send error -- %d", code);
    return 0;
}

int vn_unix_send_message(vn_unix *obj, const char *format, ...)
{
    if (syserr_nil(2, obj, format))
        return 1;
    enum class Step { none, buffer, create, members, encode, send, unlock };
    Step failed = Step::none;
    int saved_errno = 0;
    if (vn_lock_acquire(obj->lock.mutex))
        return syserr("failed to lock unix object");
    // Composed and sent under the lock; reported after it is released, since
    // the error log may itself be routed to this object.
    obj->text->length = 0;
    va_list args;
    va_start(args, format);
    int printed = vn_buffer_vprint(obj->text, format, args);
    va_end(args);
    if (printed) {
        failed = Step::buffer;
    } else {
        vn_jansson_ptr value(json_object());
        if (!value) {
            failed = Step::create;
        } else if (json_object_set_new(value.get(), "opcode", json_integer(VN_UNIX_MESSAGE)) ||
                   json_object_set_new(
                       value.get(), "message",
                       json_stringn(reinterpret_cast<const char *>(obj->text->data), obj->text->length))) {
            failed = Step::members;
        } else {
            uint64_t length = 0;
            text_ptr text = encode_payload(value.get(), &length);
            if (!text) {
                failed = Step::encode;
            } else if (frame_send(obj->socket, text.get(), length) != SendFailure::none) {
                failed = Step::send;
                saved_errno = errno;
            }
        }
    }
    if (vn_lock_release(obj->lock.mutex) && failed == Step::none)
        failed = Step::unlock;
    switch (failed) {
    case Step::none: return 0;
    case Step::buffer: return syserr("failed to write message to buffer object");
    case Step::create: return syserr("failed to create json object");
    case Step::members: return syserr("failed to write opcode and message into json object");
    case Step::encode: return syserr("failed to encode json object");
    case Step::send: errno = saved_errno; return syserr_win("failed to send message -- %s", obj->path.text);
    case Step::unlock: break;
    }
    return syserr("failed to unlock unix object");
}

int vn_unix_send_reason(vn_unix *obj, const char *text, uint64_t length)
{
    if (syserr_nil(2, obj, text))
        return 1;
    json_t *message = json_stringn(text, length);
    if (!message) {
        std::string repaired = utf8_repaired(text, length);
        message = json_stringn(repaired.data(), repaired.size());
    }
    vn_jansson_ptr value = make_value(VN_UNIX_MESSAGE, "message", message);
    if (!value || json_object_set_new(value.get(), "stderr", json_true()))
        return syserr("failed to create json object");
    bool sent = false;
    {
        // Reported after the lock is released: the error log may be routed here.
        vn_lock_guard guard(obj->lock.mutex);
        sent = guard.held() && send_value(obj->socket, value.get()) == 0;
    }
    if (!sent)
        return syserr("failed to send reason -- %s", obj->path.text);
    return 0;
}

void vn_unix_syslog_cb(const char *text, uint64_t length, void *obj, unsigned)
{
    auto *u = static_cast<vn_unix *>(obj);
    if (!u || !text || length == 0)
        return;
    vn_lock_guard guard(u->lock.mutex);
    if (!guard.held())
        return;
    json_t *message = json_stringn(text, length);
    if (!message) {
        std::string repaired = utf8_repaired(text, length);
        message = json_stringn(repaired.data(), repaired.size());
    }
    vn_jansson_ptr value = make_value(VN_UNIX_MESSAGE, "message", message);
    if (value)
        send_value(u->socket, value.get());
}

int vn_unix_server(int, const char *data, uint64_t length, void *user)
{
    auto *rec = static_cast<vn_unix_receiver *>(user);
    if (syserr_nil(1, rec))
        return 1;
    json_error_t error;
    vn_jansson_ptr value(length > 0 && data ? json_loadb(data, length - 1, 0, &error) : nullptr);
    if (!value)
        return syserr("failed to decode frame");
    json_t *opcode = json_object_get(value.get(), "opcode");
    if (!json_is_integer(opcode))
        return syserr("failed to get frame opcode");
    switch (json_integer_value(opcode)) {
    case VN_UNIX_MESSAGE: {
        json_t *message = json_object_get(value.get(), "message");
        if (!json_is_string(message))
            return syserr("failed to get message");
        FILE *out = json_is_true(json_object_get(value.get(), "stderr")) ? stderr : stdout;
        fwrite(json_string_value(message), 1, json_string_length(message), out);
        fflush(out);
        return 0;
    }
    case VN_UNIX_ERROR: {
        json_t *code = json_object_get(value.get(), "error");
        if (!json_is_integer(code) || json_integer_value(code) < INT_MIN || json_integer_value(code) > INT_MAX)
            return syserr("failed to get error");
        if (!rec->event || pthread_mutex_lock(&rec->event->mutex))
            return syserr("failed to get error");
        rec->error = int(json_integer_value(code));
        pthread_mutex_unlock(&rec->event->mutex);
        return 0;
    }
    case VN_UNIX_START:
        if (receiver_signal(rec))
            return syserr("failed to send start signal");
        return 0;
    default:
        if (receiver_signal(rec))
            syserr("failed to send stop signal");
        return 1;
    }
}

int vn_unix_client(int, const char *, uint64_t, void *)
{
    return 0;
}

int vn_unix_server_wait(vn_unix_receiver *rec, int count, uint64_t ms)
{
    if (syserr_nil(1, rec) || syserr_nil(1, rec->event))
        return 1;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);  // the clock of a default condition variable
    deadline.tv_sec += time_t(ms / 1000);
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    if (pthread_mutex_lock(&rec->event->mutex))
        return 1;
    int rc = 0;
    while (rec->signals < count && rc == 0)
        rc = pthread_cond_timedwait(&rec->event->cond, &rec->event->mutex, &deadline);
    const bool seen = rec->signals >= count;
    pthread_mutex_unlock(&rec->event->mutex);
    return seen ? 0 : 1;
}

int vn_unix_read_frame(int socket, vn_buffer *frame, uint64_t *length)
{
    if (syserr_nil(2, frame, length))
        return 1;
    unsigned char prefix[4];
    uint64_t got = 0;
    if (read_all(socket, prefix, sizeof prefix, &got)) {
        if (got == 0 && errno == 0)
            return 2;  // the peer closed between frames
        return syserr_win("failed to get frame length");
    }
    const uint32_t n =
        uint32_t(prefix[0]) << 24 | uint32_t(prefix[1]) << 16 | uint32_t(prefix[2]) << 8 | uint32_t(prefix[3]);
    if (n > VN_UNIX_FRAME_MAX)
        return syserr("frame length exceeded %u -- %u", VN_UNIX_FRAME_MAX, n);
    frame->length = 0;
    if (n > 0 && vn_buffer_resize(frame, n))
        return syserr("failed to resize frame buffer -- %u", n);
    if (n > 0 && read_all(socket, frame->data, n, &got))
        return syserr_win("failed to read frame -- %u", n);
    frame->length = n;
    *length = n;
    return 0;
}

int vn_unix_serve(int socket, const vn_unix_cfg *cfg, const int *stop)
{
    if (syserr_nil(2, cfg, stop) || syserr_nil(1, cfg->callback))
        return 1;
    vn_buffer *raw = nullptr;
    if (vn_buffer_init(&raw, cfg->buffer_size))
        return syserr("failed to create buffer object");
    std::unique_ptr<vn_buffer *, int (*)(vn_buffer **)> frame(&raw, vn_buffer_deit);
    const int wait_ms =
        cfg->idle_seconds > 0 && cfg->idle_seconds * 1000 < kFrameWaitMs ? cfg->idle_seconds * 1000 : kFrameWaitMs;
    time_t last = monotonic_seconds();
    while (!stop_set(stop)) {
        pollfd p{socket, POLLIN, 0};
        int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR)
            return syserr_win("failed to wait for frame");
        if (ready == 0 && cfg->idle_seconds > 0 && monotonic_seconds() - last >= cfg->idle_seconds) {
            syserr("dropped a connection idle for %d seconds", cfg->idle_seconds);
            return 0;
        }
        if (ready <= 0 || stop_set(stop))
            continue;
        uint64_t length = 0;
        int status = vn_unix_read_frame(socket, raw, &length);
        if (status == 2)
            return 0;
        if (status)
            return 1;
        last = monotonic_seconds();
        const char *payload = raw->data ? reinterpret_cast<const char *>(raw->data) : "";
        if (cfg->callback(socket, payload, length, cfg->user))
            return 0;
    }
    return 0;
}
