#include "vn_platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "vn_error.h"

namespace {

constexpr const char *unmount_tool = "fusermount";

std::string platform_name()
{
    struct utsname names {};
    if (uname(&names)) {
        syserr_win("failed to get uname information");
        return "unknown";
    }
    if (strcmp(names.sysname, "Darwin") == 0)
        return "OSX";
    return names.sysname;
}

}  // namespace

const char *vn_platform_name()
{
    static const std::string name = platform_name();
    return name.c_str();
}

int vn_platform_unmount(const char *path, bool *refused, bool lazy)
{
    if (refused)
        *refused = false;
    if (syserr_nil(1, path))
        return 1;
    if (!*path)
        return syserr("invalid empty mount path");

    // The child reports a failed exec through this pipe; a successful exec
    // closes it, so the parent reads end of file.
    int report[2];
    if (pipe2(report, O_CLOEXEC))
        return syserr_win("failed to create pipe for %s", unmount_tool);
    // "--" keeps a path that begins with "-" from being taken as an option.
    const char *plain[] = {unmount_tool, "-u", "--", path, nullptr};
    const char *detach[] = {unmount_tool, "-u", "-z", "--", path, nullptr};
    const char *const *argv = lazy ? detach : plain;
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return syserr_win("failed to execute %s", unmount_tool);
    }
    if (child == 0) {
        close(report[0]);
        execvp(unmount_tool, const_cast<char *const *>(argv));
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int exec_error = 0;
    ssize_t got;
    do
        got = read(report[0], &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    close(report[0]);

    int status = 0;
    pid_t waited;
    do
        waited = waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return syserr_win("failed to wait for %s", unmount_tool);
    if (got == sizeof exec_error) {
        errno = exec_error;
        return syserr_win("failed to execute %s", unmount_tool);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    if (!WIFEXITED(status))
        return syserr("%s ended by signal %d unmounting %s", unmount_tool, WTERMSIG(status), path);
    if (refused)
        *refused = true;
    return syserr("%s failed to unmount %s; exit status %d", unmount_tool, path, WEXITSTATUS(status));
}

unsigned vn_platform_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}
