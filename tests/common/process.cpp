#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vt {

namespace {

std::vector<char *> argv_of(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Reads both pipes until both are closed or the deadline passes; true when
// both closed.
bool drain(int out, int err, RunResult &r, std::chrono::steady_clock::time_point deadline)
{
    bool open_out = true, open_err = true;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    while ((open_out || open_err) && std::chrono::steady_clock::now() < deadline) {
        fds[0].fd = open_out ? out : -1;
        fds[1].fd = open_err ? err : -1;
        if (poll(fds, 2, 200) <= 0)
            continue;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if (!fds[i].revents)
                continue;
            ssize_t n = read(i == 0 ? out : err, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            else if (n == 0 || errno != EINTR)
                (i == 0 ? open_out : open_err) = false;
        }
    }
    return !open_out && !open_err;
}

}  // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args, int timeout_s,
                      const std::string *input)
{
    RunResult r;
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || (input && pipe2(in, O_CLOEXEC))) {
        for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
            if (fd >= 0)
                close(fd);
        return r;
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv = argv_of(all);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(input ? in[0] : open("/dev/null", O_RDONLY), 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (input) {
        // The input is a line or two (passwords): it fits the pipe, and a
        // program that exits without reading it must not kill the test.
        close(in[0]);
        signal(SIGPIPE, SIG_IGN);
        ssize_t written = write(in[1], input->data(), input->size());
        (void)written;
        close(in[1]);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    if (pid > 0) {
        drain(out[0], err[0], r, deadline);
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (done == pid && WIFEXITED(status))
            r.status = WEXITSTATUS(status);
    }
    close(out[0]);
    close(err[0]);
    return r;
}

pid_t spawn_program(const std::vector<std::string> &args, const std::string &output, const std::string &error)
{
    if (args.empty())
        return -1;
    std::vector<char *> argv = argv_of(args);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int o = output.empty() ? null_fd : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = error.empty() ? o : open(error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null_fd, 0);
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace vt
