#include "vn_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "vn_error.h"

namespace {

// How often a waiting caller looks at the pipe.
constexpr uint64_t WATCH_MS = 100;

uint64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

void close_alive(vn_daemon *d)
{
    if (d->alive >= 0)
        close(d->alive);
    d->alive = -1;
}

// A descriptor above the standard ones, so that the detach, which puts
// /dev/null on 0, 1 and 2, cannot overwrite it.
int above_standard(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// True once the background process's end of the pipe has closed.
bool background_gone(vn_daemon *d)
{
    if (d->gone)
        return true;
    if (d->alive < 0)
        return false;
    pollfd p{d->alive, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char byte = 0;
    ssize_t n = read(d->alive, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        d->gone = 1;
    return d->gone != 0;
}

// Until the receiver has seen `count` start and stop frames, for at most ms
// milliseconds, or VN_DAEMON_DRAIN_MS after the background process went.
int wait_signals(vn_daemon *d, int count, uint64_t ms)
{
    uint64_t deadline = now_ms() + ms;
    uint64_t gone_deadline = 0;
    for (;;) {
        uint64_t now = now_ms();
        if (gone_deadline == 0 && background_gone(d))
            gone_deadline = now + VN_DAEMON_DRAIN_MS;
        uint64_t end = gone_deadline && gone_deadline < deadline ? gone_deadline : deadline;
        uint64_t slice = end > now ? end - now : 0;
        if (slice > WATCH_MS && !gone_deadline)
            slice = WATCH_MS;
        if (vn_unix_server_wait(&d->rec, count, slice) == 0)
            return 0;
        if (now_ms() >= end)
            return 1;
    }
}

}  // namespace

int vn_daemon_init(vn_daemon **d)
{
    if (syserr_nil(1, d))
        return 1;
    if (*d)
        return syserr("daemon slot is not empty");
    auto *obj = new (std::nothrow) vn_daemon{};
    if (!obj)
        return syserr("failed to create daemon object");
    obj->role = VN_DAEMON_CALLER;
    obj->alive = -1;
    if (vn_socket_path(&obj->path)) {
        delete obj;
        return syserr("failed to create unix socket path");
    }
    *d = obj;
    return 0;
}

int vn_daemon_deit(vn_daemon **d)
{
    if (!d || !*d)
        return 1;
    vn_daemon *obj = *d;
    vn_unix_deit(&obj->report);
    vn_unix_cfg_deit(&obj->cfg);
    close_alive(obj);
    if (obj->role == VN_DAEMON_CALLER) {
        vn_socket_path_remove(&obj->path);
        vn_cond_deit(&obj->rec.event);
    }
    vn_string_free(&obj->path);
    delete obj;
    *d = nullptr;
    return 0;
}

int vn_daemon_detach(vn_daemon *d, int *role)
{
    if (syserr_nil(2, d, role))
        return 1;
    *role = VN_DAEMON_CALLER;
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC))
        return syserr_win("failed to create pipe");
    ends[0] = above_standard(ends[0]);
    ends[1] = above_standard(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        if (ends[0] >= 0)
            close(ends[0]);
        if (ends[1] >= 0)
            close(ends[1]);
        return syserr_win("failed to create pipe");
    }
    int rc = upgrade_daemon(&d->role, ends[1]);
    *role = d->role;
    if (d->role == VN_DAEMON_INTERMEDIATE)
        _exit(rc == VN_DAEMON_INTERMEDIATE ? 0 : 1);
    if (d->role == VN_DAEMON_BACKGROUND) {
        if (rc != VN_DAEMON_BACKGROUND)
            _exit(1);
        d->alive = ends[1];  // the read end went with the detach
        return 0;
    }
    // The caller keeps only the read end, so that the pipe closes with the
    // background process.
    close(ends[1]);
    if (rc != VN_DAEMON_CALLER) {
        close(ends[0]);
        return 1;  // the first fork failed; upgrade_daemon said so
    }
    d->alive = ends[0];
    return 0;
}

int vn_daemon_listen(vn_daemon *d)
{
    if (syserr_nil(1, d))
        return 1;
    if (vn_cond_init(&d->rec.event))
        return syserr("failed to create condition object");
    if (vn_unix_cfg_init(&d->cfg, vn_unix_server, &d->rec))
        return syserr("failed to create unix configuration object");
    if (vn_unix_init(&d->report, d->cfg, d->path.text, VN_UNIX_SERVER))
        return syserr("failed to create unix object");
    return 0;
}

int vn_daemon_wait(vn_daemon *d, uint64_t start_ms, uint64_t stop_ms, int *error)
{
    if (syserr_nil(2, d, error) || !d->report || !d->rec.event)
        return 1;
    int rc = wait_signals(d, 1, start_ms) || wait_signals(d, 2, stop_ms);
    vn_unix_deit(&d->report);  // joins the server's thread: the record is final
    fflush(stdout);
    *error = d->rec.error;
    return rc;
}

int vn_daemon_connect(vn_daemon *d, int seconds)
{
    if (syserr_nil(1, d))
        return 1;
    if (d->report)
        return 0;
    if ((!d->cfg && vn_unix_cfg_init(&d->cfg, vn_unix_client, nullptr)) || vn_unix_cfg_seconds(d->cfg, seconds))
        return 1;
    // The reading thread inherits this mask: SIGTERM and the like reach
    // the program's threads (a sigwait loop, a handler), never the reader.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    int rc = vn_unix_init(&d->report, d->cfg, d->path.text, VN_UNIX_CLIENT);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc;
}

int vn_daemon_report_start(vn_daemon *d)
{
    if (syserr_nil(1, d) || syserr_nil(1, d->report))
        return 1;
    return vn_unix_send_opcode(d->report, VN_UNIX_START);
}

int vn_daemon_report_error(vn_daemon *d, int code)
{
    if (syserr_nil(1, d) || syserr_nil(1, d->report))
        return 1;
    return vn_unix_send_error(d->report, code);
}

int vn_daemon_report_stop(vn_daemon *d)
{
    if (syserr_nil(1, d))
        return 1;
    int rc = d->report ? vn_unix_send_opcode(d->report, VN_UNIX_STOP) : syserr_nil(1, d->report);
    close_alive(d);
    return rc;
}
