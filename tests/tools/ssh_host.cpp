#include "ssh_host.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tool_run.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

// A user id no account of this machine has.
unsigned free_uid()
{
    for (unsigned uid = 4711;; uid++)
        if (!getpwuid(uid))
            return uid;
}

std::string sha512_crypt(const std::string &password)
{
    const char *hash = crypt(password.c_str(), "$6$vntestsalt$");
    return hash ? hash : "";
}

bool can_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool ran(const std::string &program, const std::vector<std::string> &args, std::string *why)
{
    Result r = run(program, args);
    if (r.status != 0)
        *why = program + " failed: " + r.out + r.err;
    return r.status == 0;
}

// root's line of the shadow file gets a known password.
std::string shadow_with(const std::string &shadow, const std::string &user_line)
{
    std::string out;
    size_t at = 0;
    while (at < shadow.size()) {
        size_t end = shadow.find('\n', at);
        std::string line = shadow.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? shadow.size() : end + 1;
        if (line.rfind("root:", 0) == 0) {
            size_t second = line.find(':', 5);
            line = "root:" + sha512_crypt(SshHost::ROOT_PASSWORD) + line.substr(second);
        }
        out += line + "\n";
    }
    return out + user_line;
}

}  // namespace

SshHost::SshHost()
{
    dir_ = tmp_.path;
    if (!dir_.empty())
        chmod(dir_.c_str(), 0711);  // the user reaches its home below
}

SshHost::~SshHost()
{
    stop();
}

bool SshHost::prepare(std::string *why)
{
    unsigned uid = free_uid();
    std::string home = dir_ + "/home";
    fs::create_directories(home + "/.ssh");
    if (!ran("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"}, why) ||
        !ran("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", KEY_PASS_PHRASE, "-f", key_path()}, why))
        return false;
    // The server reads authorized keys from a root-owned place of its own.
    fs::create_directories(dir_ + "/authorized");
    write_text(dir_ + "/authorized/" + USER, read_text(key_path() + ".pub"), 0644);
    chown(home.c_str(), uid, uid);
    chown((home + "/.ssh").c_str(), uid, uid);

    std::string user = USER;
    write_text(dir_ + "/passwd", read_text("/etc/passwd") + user + ":x:" + std::to_string(uid) + ":" +
                                     std::to_string(uid) + "::" + home + ":/bin/sh\n");
    write_text(dir_ + "/group", read_text("/etc/group") + user + ":x:" + std::to_string(uid) + ":\n");
    write_text(dir_ + "/shadow",
               shadow_with(read_text("/etc/shadow"), user + ":" + sha512_crypt(PASSWORD) + ":19000:0:99999:7:::\n"),
               0640);
    fs::create_directories(dir_ + "/sudoers.d");
    write_text(dir_ + "/sudoers.d/" + user, user + " ALL=(ALL:ALL) ALL\n", 0440);
    write_text(dir_ + "/sshd_config",
               "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
                   "/host_key\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n"
                   "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nAuthorizedKeysFile " +
                   dir_ +
                   "/authorized/%u\nPermitRootLogin no\nStrictModes no\nSubsystem sftp internal-sftp\n"
                   "LogLevel VERBOSE\nMaxStartups 50\n",
               0600);
    return true;
}

bool SshHost::launch(std::string *why)
{
    // The namespace's own mounts, then the server in the foreground.
    std::string script = "set -eu\n"
                         "for d in /usr/local /etc/varnel /etc/systemd/system /var/lib/varnel /run; do\n"
                         "    mount -t tmpfs -o mode=0755 vn-test-host \"$d\"\n"
                         "done\n"
                         "mkdir -m 0755 /run/sshd\n"
                         "for f in passwd group shadow sudoers.d; do mount --bind \"$1/$f\" \"/etc/$f\"; done\n"
                         "exec /usr/sbin/sshd -D -f \"$1/sshd_config\" -E \"$1/sshd.log\"\n";
    pid_ = fork();
    if (pid_ == 0) {
        execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
              script.c_str(), "vn-test-host", dir_.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (can_connect(port_))
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *why = "the SSH server ended: " + log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "the SSH server did not listen: " + log();
    return false;
}

bool SshHost::start(std::string *why)
{
    if (dir_.empty()) {
        *why = "no directory";
        return false;
    }
    port_ = free_port();
    return prepare(why) && launch(why);
}

std::string SshHost::path(const std::string &inside) const
{
    return "/proc/" + std::to_string(pid_) + "/root" + inside;
}

std::string SshHost::files_below(const std::string &inside) const
{
    std::string list;
    std::error_code ec;
    std::string base = path("");
    for (fs::recursive_directory_iterator it(path(inside), ec), end; !ec && it != end; it.increment(ec))
        list += it->path().string().substr(base.size()) + "\n";
    return list;
}

std::string SshHost::log() const
{
    return read_text(dir_ + "/sshd.log");
}

void SshHost::stop()
{
    if (pid_ <= 0)
        return;
    // An agent left running inside the namespace goes first.
    std::string pid_text = read_text(path("/run/vn_subject.pid"));
    pid_t agent = pid_t(std::atoi(pid_text.c_str()));
    if (agent > 0 && kill(agent, SIGTERM) == 0) {
        for (int i = 0; i < 600 && kill(agent, 0) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(agent, SIGKILL);
    }
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool SshHost::restart_with_new_host_key(std::string *why)
{
    stop();
    fs::remove(dir_ + "/host_key");
    fs::remove(dir_ + "/host_key.pub");
    return ran("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"}, why) && launch(why);
}

}  // namespace tools
