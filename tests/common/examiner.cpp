#include "examiner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vn_mount_owner.h"
#include "wait.h"

namespace vt {

namespace {

// The directory of the program copy: a plain array, still there when the
// exit handler that removes the copy runs after every static object is gone.
char stand_in_dir[] = "/tmp/vn-examiner-XXXXXX";

// The program file, copied once per test process.
std::string stand_in_program()
{
    static const std::string program = [] {
        if (!mkdtemp(stand_in_dir))
            return std::string();
        std::string path = std::string(stand_in_dir) + "/vn_exa";
        std::error_code ec;
        std::filesystem::copy_file("/bin/sleep", path, ec);
        if (ec)
            return std::string();
        std::filesystem::permissions(path, std::filesystem::perms(0755), ec);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(stand_in_dir, ignored);
        });
        return path;
    }();
    return program;
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return bool(out.flush());
}

}  // namespace

ExaminerStandIn::ExaminerStandIn()
{
    std::string program = stand_in_program();
    if (program.empty())
        return;
    pid_ = fork();
    if (pid_ == 0) {
        signal(SIGTERM, SIG_DFL);
        execl(program.c_str(), "vn_exa", "infinity", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Started once its program is the copy (before exec it is still ours).
    uint64_t ticks = 0;
    eventually(
        [&] {
            char target[4096];
            ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), target, sizeof target - 1);
            return n > 0 && std::string(target, size_t(n)) == program && vn_process_start_time(pid_, &ticks) == 0;
        },
        10);
}

ExaminerStandIn::~ExaminerStandIn()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int ExaminerStandIn::ended_by(std::chrono::milliseconds limit)
{
    int status = 0, sig = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            sig = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            pid_ = -1;
            break;
        }
        usleep(20000);
    } while (std::chrono::steady_clock::now() < deadline);
    return sig;
}

bool write_mount_records(const std::string &dir, pid_t pid, const std::string &path)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    uint64_t ticks = 0;
    // A pid that names no process gets a start time no process has.
    if (vn_process_start_time(pid, &ticks))
        ticks = 1;
    return !ec && write_text(dir + "/start", std::to_string(ticks)) &&
           write_text(dir + "/pid", std::to_string(pid) + " ") && write_text(dir + "/path", path);
}

}  // namespace vt
