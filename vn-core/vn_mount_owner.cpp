#include "vn_mount_owner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "vn_error.h"
#include "vn_misc.h"
#include "vn_scope.h"

namespace {

// A small file of /proc or of the cache, whole; 1 when it cannot be read.
int read_small(const std::string &path, std::string *out)
{
    vn_fd_guard fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return 1;
    char chunk[1024];
    std::string text;
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        text.append(chunk, size_t(n));
        if (text.size() > 65536)
            return 1;
    }
    *out = std::move(text);
    return 0;
}

// The fields after the command name of /proc/PID/stat: "S ppid ...".
int stat_fields(pid_t pid, std::string *rest)
{
    std::string stat;
    if (read_small("/proc/" + std::to_string(pid) + "/stat", &stat))
        return 1;
    size_t close = stat.rfind(')');  // the name itself may hold ") "
    if (close == std::string::npos || close + 2 >= stat.size())
        return 1;
    *rest = stat.substr(close + 2);
    return 0;
}

// The file name of the program pid runs; a program replaced on disk shows
// as "NAME (deleted)", which still names it.
std::string program_name(pid_t pid)
{
    char target[PATH_MAX + 1];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), target, PATH_MAX);
    if (n <= 0)
        return std::string();
    std::string path(target, size_t(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool parse_number(const std::string &text, uint64_t *value)
{
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && i < 20 && text[i] >= '0' && text[i] <= '9'; i++)
        v = v * 10 + uint64_t(text[i] - '0');
    if (i == 0)
        return false;
    *value = v;
    return true;
}

}  // namespace

int vn_process_start_time(pid_t pid, uint64_t *ticks)
{
    std::string rest;
    if (pid <= 0 || !ticks || stat_fields(pid, &rest))
        return 1;
    // rest starts at field 3 (state); the start time is field 22.
    size_t at = 0;
    for (int field = 3; field < 22; field++) {
        at = rest.find(' ', at);
        if (at == std::string::npos)
            return 1;
        at++;
    }
    return parse_number(rest.substr(at), ticks) ? 0 : 1;
}

bool vn_mount_owner_is_examiner(pid_t pid, uint64_t ticks)
{
    std::string rest;
    if (pid <= 0 || stat_fields(pid, &rest) || rest.empty() || rest[0] == 'Z' || rest[0] == 'X')
        return false;
    uint64_t started = 0;
    if (vn_process_start_time(pid, &started) || started != ticks)
        return false;
    return program_name(pid) == VN_MOUNT_OWNER_PROGRAM;
}

int vn_mount_owner_write_start(const char *path)
{
    uint64_t ticks = 0;
    if (!path || vn_process_start_time(getpid(), &ticks))
        return syserr("failed to get process start time");
    std::string text = std::to_string(ticks);
    if (vn_write_file_atomic(path, text.data(), text.size(), 0600))
        return syserr_win("failed to write start file -- %s", path);
    return 0;
}

int vn_mount_owner_read_start(const char *path, uint64_t *ticks)
{
    std::string text;
    if (!path || !ticks || read_small(path, &text))
        return 1;
    return parse_number(text, ticks) ? 0 : 1;
}
