#include "vn_misc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "vn_error.h"
#include "vn_scope.h"
#include "vn_secret.h"

namespace {

struct buffer_deleter {
    void operator()(vn_buffer *b) const { vn_buffer_deit(&b); }
};
using buffer_ptr = std::unique_ptr<vn_buffer, buffer_deleter>;

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

// Seconds since 1970 of a system time; negative before 1970.
time_t unix_seconds(uint64_t t)
{
    constexpr int64_t epoch_seconds = int64_t(VN_SYSTEM_TIME_UNIX_EPOCH / VN_SYSTEM_TIME_PER_SECOND);
    return time_t(int64_t(t / VN_SYSTEM_TIME_PER_SECOND) - epoch_seconds);
}

int format_date(uint64_t t, bool local, char **text, uint64_t *length)
{
    time_t seconds = unix_seconds(t);
    struct tm parts {};
    if (!(local ? localtime_r(&seconds, &parts) : gmtime_r(&seconds, &parts)))
        return syserr("invalid unix time %llu", (unsigned long long)seconds);
    char date[128];
    size_t n = strftime(date, sizeof date, "%FT%TZ", &parts);
    if (n == 0)
        return syserr("invalid buffer size for date string");
    if (str_copy(text, date, n))
        return syserr("out of memory");
    *length = n;
    return 0;
}

int acquire_date(uint64_t t, bool local, char **text, uint64_t *length)
{
    if (syserr_nil(2, text, length))
        return 1;
    if (*text)
        return syserr("date text slot is not empty");
    return format_date(t, local, text, length);
}

int check_output_slot(const vn_string *str)
{
    if (syserr_nil(1, str))
        return 1;
    if (str->text)
        return syserr("output string is not empty");
    return 0;
}

bool is_owner_executable(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

constexpr const char *REPORT_ROOT = "/run/varnel";
constexpr int kReadTimedOut = 2;
constexpr int kReadLimited = 3;
// After its time-out a command gets SIGTERM, and SIGKILL when it has not
// ended this long after.
constexpr int kTermGraceMs = 2000;

// Waits for the child; 1 (errno set) when it cannot be waited for.
int wait_child(pid_t child, int *status)
{
    for (;;) {
        if (waitpid(child, status, 0) == child)
            return 0;
        if (errno != EINTR)
            return 1;
    }
}

// Runs command through /bin/sh in its own process group with standard
// output on out and standard input on in (-1: this process's own); the
// child's pid, or -1.
pid_t start_shell(const char *command, int out, int in)
{
    pid_t child = fork();
    if (child > 0)
        setpgid(child, child);  // both sides set it: neither waits for the other
    if (child != 0)
        return child;
    // Its own group, so that ending it reaches whatever the shell started.
    setpgid(0, 0);
    if (dup2(out, STDOUT_FILENO) < 0 || (in >= 0 && dup2(in, STDIN_FILENO) < 0))
        _exit(127);
    execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
    _exit(127);
}

// Ends a command that went silent: SIGTERM to its group, SIGKILL after a
// grace period, then reaps it. Its wait status, or 1.
int end_command(pid_t child)
{
    kill(-child, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < kTermGraceMs; waited += 50) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            kill(-child, SIGKILL);  // what the shell left behind in its group
            return status;
        }
        if (done < 0 && errno != EINTR)
            return 1;
        usleep(50000);
    }
    kill(-child, SIGKILL);
    return wait_child(child, &status) ? 1 : status;
}

// Appends the command's output until its end; 1 after a syserr line when
// the output could not be collected completely, kReadTimedOut when the
// command stayed silent for the whole time-out, kReadLimited once `limit`
// bytes (0: no limit) are in.
int vn_popen_buffer_read(int fd, vn_buffer *buffer, uint64_t seconds, uint64_t limit)
{
    uint64_t taken = 0;
    int timeout = seconds > uint64_t(INT_MAX / 1000) ? INT_MAX : int(seconds * 1000);
    unsigned char chunk[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            syserr("timeout from reading file descriptor");
            return kReadTimedOut;
        }
        if (ready < 0 || !(p.revents & (POLLIN | POLLHUP)))
            return syserr_win("failed on mismatch file descriptor");
        size_t want = sizeof chunk;
        if (limit && limit - taken < want)
            want = size_t(limit - taken);
        ssize_t n = read(fd, chunk, want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return syserr_win("failed to read file descriptor");
        if (n == 0)
            return 0;
        if (vn_buffer_write(buffer, chunk, uint64_t(n)))
            return syserr("failed to write buffer object");
        taken += uint64_t(n);
        if (limit && taken == limit)
            return kReadLimited;
    }
}

// Restores the terminal settings it saved, on every way out.
class echo_off {
public:
    int start()
    {
        if (tcgetattr(STDIN_FILENO, &saved_))
            return syserr_win("failed to get stdin terminal properties");
        struct termios quiet = saved_;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet))
            return syserr_win("failed to set stdin terminal properties");
        active_ = true;
        return 0;
    }
    int restore()
    {
        if (!active_)
            return 0;
        active_ = false;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &saved_))
            return syserr_win("failed to set stdin terminal properties");
        return 0;
    }
    ~echo_off() { restore(); }
private:
    struct termios saved_ {};
    bool active_ = false;
};

// A fresh directory for one report socket: under /run/varnel (made by root,
// writable by root alone) when the process may create it there, else a
// fresh mkdtemp directory in /tmp. Either way no other user can have made
// the name first or put anything in it.
int report_dir(std::string *out)
{
    std::string base = REPORT_ROOT;
    bool usable = mkdir(base.c_str(), 0755) == 0 || errno == EEXIST;
    struct stat st {};
    if (usable)
        usable = lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && access(base.c_str(), W_OK) == 0;
    std::string templ = usable ? base + "/report-XXXXXX" : std::string("/tmp/varnel-report-XXXXXX");
    if (!mkdtemp(templ.data()))
        return syserr_win("failed to create socket directory -- %s", templ.c_str());
    *out = templ;
    return 0;
}

}  // namespace

int vn_get_system_time(uint64_t *t)
{
    if (syserr_nil(1, t))
        return 1;
    // Clamped at 1970: a clock set before it has no meaning here.
    time_t now = time(nullptr);
    *t = uint64_t(now > 0 ? now : 0) * VN_SYSTEM_TIME_PER_SECOND + VN_SYSTEM_TIME_UNIX_EPOCH;
    return 0;
}

int vn_get_system_date(char **text, uint64_t *length)
{
    uint64_t now = 0;
    if (vn_get_system_time(&now))
        return 1;
    return acquire_date(now, false, text, length);
}

int vn_acquire_system_date(uint64_t t, char **text, uint64_t *length)
{
    return acquire_date(t, false, text, length);
}

int vn_acquire_local_date(uint64_t t, char **text, uint64_t *length)
{
    return acquire_date(t, true, text, length);
}

int vn_get_platform_string(vn_string *str)
{
    if (check_output_slot(str))
        return 1;
    struct utsname names {};
    if (uname(&names))
        return syserr_win("failed to get uname information");
    vn_buffer *raw = nullptr;
    if (vn_buffer_init(&raw, 0))
        return syserr("failed to create uname buffer object");
    buffer_ptr text(raw);
    if (vn_buffer_print(text.get(), "%s:%s-%s", names.release, names.sysname, names.machine))
        return syserr("failed to write uname into buffer");
    if (vn_string_copy(str, reinterpret_cast<const char *>(text->data), text->length))
        return syserr("failed to create platform string");
    return 0;
}

int upgrade_daemon(int *role, int keep)
{
    if (role)
        *role = VN_DAEMON_CALLER;
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return syserr_win("failed to create child process as background");
    if (child > 0)
        return VN_DAEMON_CALLER;

    if (role)
        *role = VN_DAEMON_INTERMEDIATE;
    if (setsid() < 0)
        return syserr_win("failed to create a new session");
    pid_t grandchild = fork();
    if (grandchild < 0)
        return syserr_win("failed to create child process as non-session leader");
    if (grandchild > 0)
        return VN_DAEMON_INTERMEDIATE;

    if (role)
        *role = VN_DAEMON_BACKGROUND;
    // Every file the background creates gets an explicit mode; this only
    // keeps a forgotten one from being writable by others.
    umask(022);
    // "/" always exists; the point is only not to keep a directory busy.
    if (chdir("/") != 0) {
    }
    // Everything the caller had open is let go, whatever the descriptor
    // limit, but `keep`; the plain loop is for kernels without close_range.
    bool closed = keep > STDERR_FILENO
                      ? close_range(0, unsigned(keep) - 1, 0) == 0 && close_range(unsigned(keep) + 1, ~0U, 0) == 0
                      : close_range(0, ~0U, 0) == 0;
    if (!closed) {
        struct rlimit limit {};
        rlim_t count = 4096;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            count = limit.rlim_cur;
        for (rlim_t fd = 0; fd < count; fd++)
            if (int(fd) != keep || keep <= STDERR_FILENO)
                close(int(fd));
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || (null_fd != STDIN_FILENO && dup2(null_fd, STDIN_FILENO) < 0) ||
        dup2(STDIN_FILENO, STDOUT_FILENO) < 0 || dup2(STDIN_FILENO, STDERR_FILENO) < 0)
        return syserr_win("failed to direct standard file descriptors to /dev/null");
    if (null_fd > STDERR_FILENO)
        close(null_fd);
    return VN_DAEMON_BACKGROUND;
}

int vn_getenv_path(const char *name, vn_string *path)
{
    if (syserr_nil(1, name) || check_output_slot(path))
        return 1;
    const char *env = getenv("PATH");
    if (!env)
        return syserr("failed to find PATH environment variable");
    try {
        std::string found;
        std::string dirs(env);
        std::string_view rest(dirs);
        while (found.empty()) {
            size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) {
                std::string candidate = std::string(dir) + "/" + name;
                if (is_owner_executable(candidate))
                    found = std::move(candidate);
            }
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
        if (found.empty()) {
            std::unique_ptr<char, free_deleter> cwd(getcwd(nullptr, 0));
            std::string fallbacks[] = {"/usr/local/bin", "/usr/bin", cwd ? std::string(cwd.get()) : std::string()};
            for (const auto &dir : fallbacks) {
                if (dir.empty())
                    continue;
                std::string candidate = dir + "/" + name;
                if (is_owner_executable(candidate)) {
                    found = std::move(candidate);
                    break;
                }
            }
        }
        if (found.empty())
            return 1;
        if (vn_string_copy(path, found.data(), found.size()))
            return syserr("out of memory");
        return 0;
    } catch (const std::bad_alloc &) {
        return syserr("out of memory");
    }
}

int vn_is_path_empty(const vn_string *path)
{
    if (syserr_nil(1, path))
        return 1;
    if (!path->text)
        return syserr("invalid empty path");
    struct stat st {};
    if (lstat(path->text, &st)) {
        if (errno == ENOENT)
            return syserr("path does not exist -- %s", path->text);
        return syserr_win("failed to stat path -- %s", path->text);
    }
    if (!S_ISDIR(st.st_mode))
        return syserr("path is not a directory -- %s", path->text);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path->text), closedir);
    if (!dir)
        return syserr_win("failed to open directory -- %s", path->text);
    // Every directory lists "." and "..", in whatever order: a third entry
    // is a real one.
    int entries = 0;
    while (entries < 3 && readdir(dir.get()))
        entries++;
    if (entries >= 3)
        return syserr("path is not empty -- %s", path->text);
    return 0;
}

int vn_absolute_path(vn_string *str, const char *path)
{
    if (syserr_nil(1, path) || check_output_slot(str))
        return 1;
    // realpath allocates: a fixed buffer shorter than PATH_MAX could overflow.
    std::unique_ptr<char, free_deleter> resolved(realpath(path, nullptr));
    if (!resolved)
        return syserr_win("failed to resolve '%s' to absolute path", path);
    if (vn_string_copy(str, resolved.get(), strlen(resolved.get())))
        return syserr("out of memory");
    return 0;
}

int vn_socket_path(vn_string *str)
{
    if (check_output_slot(str))
        return 1;
    std::string dir;
    if (report_dir(&dir))
        return 1;
    std::string path = dir + "/socket";
    if (vn_string_copy(str, path.data(), path.size())) {
        rmdir(dir.c_str());
        return syserr("failed to copy path -- %s", path.c_str());
    }
    return 0;
}

int vn_socket_path_remove(const vn_string *path)
{
    if (!path || !path->text)
        return syserr("invalid socket file path");
    std::string file(path->text, path->length);
    size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return syserr("invalid socket file path -- %s", file.c_str());
    if (unlink(file.c_str()) && errno != ENOENT)
        return syserr_win("failed to remove socket file -- %s", file.c_str());
    std::string dir = file.substr(0, slash);
    if (rmdir(dir.c_str()) && errno != ENOENT)
        return syserr_win("failed to remove socket directory -- %s", dir.c_str());
    return 0;
}

int vn_write_file_atomic(const char *path, const void *data, uint64_t length, mode_t mode)
{
    if (!path || !*path || (length > 0 && !data)) {
        errno = EINVAL;
        return 1;
    }
    std::string file(path);
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string temporary = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
    vn_fd_guard fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return 1;
    auto *p = static_cast<const unsigned char *>(data);
    uint64_t left = length;
    int failed = fchmod(fd.get(), mode) != 0;
    while (!failed && left > 0) {
        ssize_t n = write(fd.get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            failed = 1;
            break;
        }
        p += n;
        left -= uint64_t(n);
    }
    // On disk before it takes the name: a crash leaves the old file or the
    // whole new one, never a torn one.
    if (!failed)
        failed = fsync(fd.get()) != 0;
    if (!failed)
        failed = close(fd.release()) != 0;
    if (!failed)
        failed = rename(temporary.c_str(), path) != 0;
    if (failed) {
        int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return 1;
    }
    vn_fd_guard directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        fsync(directory.get());  // makes the rename itself durable; best effort
    return 0;
}

int vn_create_pid(const vn_string *path)
{
    if (!path || !path->text)
        return syserr("invalid pid file path");
    vn_fd_guard fd(open(path->text, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return syserr_win("failed to create pid file -- %s", path->text);
    char number[16];
    int n = snprintf(number, sizeof number, "%u ", unsigned(getpid()));
    if (n <= 0 || size_t(n) >= sizeof number)
        return syserr("failed to write pid file");
    ssize_t written;
    do
        written = pwrite(fd.get(), number, size_t(n), 0);
    while (written < 0 && errno == EINTR);
    if (written != n)
        return syserr_win("failed to write pid file");
    return 0;
}

int vn_remove_pid(const vn_string *path)
{
    if (!path || !path->text)
        return syserr("invalid pid file path");
    if (unlink(path->text))
        return syserr_win("failed to remove pid file path -- %s", path->text);
    return 0;
}

int vn_query_pid(const vn_string *path, pid_t *pid)
{
    if (syserr_nil(1, pid))
        return 1;
    if (!path || !path->text)
        return syserr("invalid pid file path");
    vn_fd_guard fd(open(path->text, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return syserr_win("failed to open pid file; %s", path->text);
    char text[64];
    size_t got = 0;
    while (got < sizeof text) {
        ssize_t n = read(fd.get(), text + got, sizeof text - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got == 0)
        return syserr_win("failed to read pid file; %s", path->text);
    uint64_t value = 0;
    size_t digits = 0;
    while (digits < got && text[digits] >= '0' && text[digits] <= '9' && value <= uint64_t(INT_MAX)) {
        value = value * 10 + uint64_t(text[digits] - '0');
        digits++;
    }
    if (digits == 0 || value == 0 || value > uint64_t(INT_MAX))
        return syserr("failed to parse pid file; %s", path->text);
    *pid = pid_t(value);
    return 0;
}

namespace {

// A pipe whose read end holds input whole (the write end is closed): the
// text is written before any child exists, so no write can block on a
// reader or raise SIGPIPE. Stores the read end in *fd.
int input_pipe(const char *input, size_t length, int *fd)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC))
        return syserr_win("failed to create pipe");
    int rc = 0;
    int capacity = fcntl(p[1], F_GETPIPE_SZ);
    if (capacity < 0 || length > size_t(capacity))
        rc = syserr("input does not fit in a pipe");
    for (size_t done = 0; rc == 0 && done < length;) {
        ssize_t n = write(p[1], input + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            rc = syserr_win("failed to write pipe");
        else
            done += size_t(n);
    }
    close(p[1]);
    if (rc)
        close(p[0]);
    else
        *fd = p[0];
    return rc;
}

}  // namespace

int vn_popen_buffer_run(const char *command, const char *input, size_t length, vn_buffer *buffer, uint64_t seconds,
                        uint64_t limit)
{
    if (syserr_nil(2, command, buffer))
        return 1;
    int in = -1;
    if (input && input_pipe(input, length, &in))
        return 1;
    int out[2];
    if (pipe2(out, O_CLOEXEC)) {
        if (in >= 0)
            close(in);
        return syserr_win("failed to create pipe");
    }
    pid_t child = start_shell(command, out[1], in);
    int saved = errno;
    close(out[1]);
    if (in >= 0)
        close(in);
    if (child < 0) {
        close(out[0]);
        errno = saved;
        // Only the program: the rest of a command line may carry a password.
        std::string_view program(command);
        program = program.substr(0, program.find_first_of(" \t"));
        return syserr_win("failed to execute command -- %.*s", int(program.size()), program.data());
    }
    int collected = vn_popen_buffer_read(out[0], buffer, seconds, limit);
    if (vn_buffer_write(buffer, "", 1)) {
        syserr("failed to write buffer object");
        collected = 1;
    }
    // Closing first means a command still writing gets SIGPIPE instead of
    // blocking on a full pipe.
    close(out[0]);
    int status = 0;
    if (collected == kReadTimedOut || collected == kReadLimited) {
        status = end_command(child);
        if (collected == kReadLimited)
            return 0;
        syserr("command ended after %llu seconds without output", static_cast<unsigned long long>(seconds));
        return status == 0 ? 1 : status;
    }
    if (wait_child(child, &status))
        return syserr_win("failed to wait for command");
    if (collected != 0 && status == 0)
        return 1;
    return status;
}

int vn_popen_buffer(const char *command, vn_buffer *buffer, uint64_t seconds)
{
    return vn_popen_buffer_run(command, nullptr, 0, buffer, seconds, 0);
}

int vn_popen_buffer_input(const char *command, const char *input, size_t length, vn_buffer *buffer, uint64_t seconds)
{
    return vn_popen_buffer_run(command, input, length, buffer, seconds, 0);
}

int vn_popen_buffer_limit(const char *command, vn_buffer *buffer, uint64_t seconds, uint64_t limit)
{
    return vn_popen_buffer_run(command, nullptr, 0, buffer, seconds, limit);
}

int vn_prompt_password(vn_string *str)
{
    if (check_output_slot(str))
        return 1;
    echo_off terminal;
    if (terminal.start())
        return 1;
    fputs("Enter password: ", stdout);
    fflush(stdout);

    // One byte more than accepted, so an over-long line is seen as such.
    char secret[256];
    size_t length = 0;
    bool too_long = false;
    vn_secret_read_bytes(secret, sizeof secret, &length, &too_long);
    fputc('\n', stdout);
    fflush(stdout);

    int rc = 0;
    if (terminal.restore())
        rc = 1;
    else if (length == 0) {
        fputs("Password cannot be empty.\n", stderr);
        rc = syserr("failed on empty password");
    } else if (too_long || length > 255) {
        fputs("Password must be less than 255 characters.\n", stderr);
        rc = syserr("failed on password length exceeding 255");
    } else if (vn_string_copy(str, secret, length)) {
        rc = syserr("out of memory");
    }
    explicit_bzero(secret, sizeof secret);
    return rc;
}
