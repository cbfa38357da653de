// Passwords and the process list: any local user reads every process's
// /proc/PID/cmdline. The console's commands, run by the console's own
// runner against the real coordinator, agent, vn_exa, vn_ace and vn_ssh
// (with a real SSH host), are watched by a process of uid 65534 polling
// every command line; each tool takes its "-" secrets from standard input
// in option order; a password given on a command line anyway is blanked in
// the running program; and what the run leaves in the state tree is root's
// alone.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "ssh_host.h"
#include "subject_harness.h"
#include "tool_run.h"
#include "vn_aux.h"
#include "vn_json.h"
#include "vn_model.h"
#include "vn_pwd.h"
#include "vn_users.h"
#include "vn_work.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;
using tools::Result;
using tools::SshHost;

const std::string COORD = VN_COORD_PATH;
const std::string EXA = VN_EXA_PATH;
const std::string ACE = VN_ACE_PATH;
const std::string SSH = VN_SSH_PATH;
const std::string WATCH = VN_WATCH_PATH;
const std::string USER = "examiner";

// A password of this run alone, so that no other program on the machine
// can have it on its command line.
std::string fresh_secret(const char *what)
{
    std::random_device random;
    return std::string(what) + "-" + std::to_string(random()) + "-" + std::to_string(random());
}

// /proc/PID/cmdline with the NULs as spaces; "" when the process is gone.
std::string cmdline_of(pid_t pid)
{
    std::string text = tools::read_text("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

// cmdline_watch (uid 65534) polling the process list while it lives.
class Watcher {
public:
    struct Secret {
        std::string text;
        std::string scope;  // counts only in command lines that hold this too
    };
    explicit Watcher(const std::vector<Secret> &secrets)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(WATCH.c_str(), "cmdline_watch", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        std::string list;
        for (const auto &s : secrets)
            list += s.text + "\t" + s.scope + "\n";
        list += "\n";
        if (write(in_, list.data(), list.size()) != ssize_t(list.size()))
            return;
        first_ = read_line();
    }
    ~Watcher() { finish(); }
    // "watching as uid N"
    const std::string &first_line() const { return first_; }
    // Everything it saw, then "scans N".
    std::string finish()
    {
        if (pid_ <= 0)
            return report_;
        close(in_);
        char buffer[4096];
        ssize_t n;
        while ((n = read(out_, buffer, sizeof buffer)) > 0)
            report_.append(buffer, size_t(n));
        close(out_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return report_;
    }

private:
    std::string read_line()
    {
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string first_, report_;
};

// The console's runner: one worker thread, one command at a time.
class ConsoleRunner {
public:
    struct Ran {
        int status = -1;
        std::string output;
    };
    ConsoleRunner() { EXPECT_EQ(vn_worker_thread_init(&worker_), 0); }
    ~ConsoleRunner() { vn_worker_thread_deit(&worker_); }
    Ran run(const vn_command &command)
    {
        struct Slot {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            Ran ran;
        } slot;
        auto cb = [](vn_work *work, int status, vn_buffer *output) {
            auto *s = static_cast<Slot *>(work->data);
            std::lock_guard<std::mutex> g(s->m);
            s->ran.status = status;
            s->ran.output.assign(reinterpret_cast<const char *>(output->data), output->length ? output->length - 1 : 0);
            s->done = true;
            s->cv.notify_all();
        };
        const char *input = command.input.empty() ? nullptr : command.input.c_str();
        EXPECT_EQ(vn_worker_thread_dispatch_input(worker_, command.line.c_str(), input, cb, &slot, 0), 0);
        std::unique_lock<std::mutex> lock(slot.m);
        slot.cv.wait(lock, [&] { return slot.done; });
        return slot.ran;
    }

private:
    vn_worker_thread *worker_ = nullptr;
};

// A TCP port that accepts connections (the kernel's backlog) and never
// says a word: a tool connecting there keeps waiting, and running.
struct SilentPort {
    int fd = -1;
    int port = 0;
    SilentPort()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(fd, 16) ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len))
            return;
        port = ntohs(a.sin_port);
    }
    ~SilentPort() { close(fd); }
};

class SecretsTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<AgentProcess> agent;
    std::string disk, url, mnt;
    std::string password = fresh_secret("examiner");
    int coord_port = 0;
    bool coordinator_started = false;

    void SetUp() override
    {
        ASSERT_TRUE(install_settings());
        // vn_ace finds vn_exa on PATH, as the console finds its tools.
        std::string exa_dir = fs::path(EXA).parent_path();
        const char *path = getenv("PATH");
        setenv("PATH", (exa_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        coord_port = tools::free_port();
        disk = dir.file("disk0.img");
        ASSERT_TRUE(write_file(disk, random_bytes(4 << 20, 5)));
        mnt = dir.file("mnt");
        fs::create_directories(mnt);
    }

    void TearDown() override
    {
        tools::run(EXA, {"umount", "-s", url, "-t", "disk0"});
        agent.reset();
        if (coordinator_started)
            tools::run(COORD, {"stop"});
    }

    // An agent serving disk0 that registers with the coordinator.
    void start_agent()
    {
        agent = std::make_unique<AgentProcess>();
        std::string why;
        ASSERT_TRUE(agent->start({"-l", ":0/subject", "-t", "disk0=" + disk, "-b", "4096", "-c",
                                  "127.0.0.1:" + std::to_string(coord_port), "--hostname", "secrethost"},
                                 &why))
            << why;
        url = "127.0.0.1:" + std::to_string(agent->port()) + "/subject";
        ASSERT_TRUE(
            vt::eventually([this] { return tools::run(EXA, {"cache"}).out.find(url) != std::string::npos; }, 90, 100));
    }

    static std::string tool(const std::string &path) { return vn_escape(path); }
};

// Every file below path is 0600 and every directory 0700; the offenders.
std::string looser_than_root(const std::string &path)
{
    std::string found;
    for (const auto &e : fs::recursive_directory_iterator(path)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st))
            continue;
        mode_t want = S_ISDIR(st.st_mode) ? 0700 : S_ISSOCK(st.st_mode) ? st.st_mode & 07777 : 0600;
        if ((st.st_mode & 07777) != want)
            found += e.path().string() + " " + std::to_string(st.st_mode & 07777) + "\n";
    }
    return found;
}

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST_F(SecretsTest, NoPasswordIsOnAnyCommandLineWhileTheConsolesCommandsRun)
{
    SshHost host;
    std::string why;
    ASSERT_TRUE(host.start(&why)) << why;
    // The SSH host's passwords are the fixture's, shared with the tests of
    // other checkouts: they count in our own programs' command lines.
    const std::string ours = VN_BINARY_DIR;
    // The canary stands on a command line on purpose: the watcher must see it.
    const std::string canary = fresh_secret("canary");
    Watcher watch({{canary, ""},
                   {password, ""},
                   {SshHost::PASSWORD, ours},
                   {SshHost::ROOT_PASSWORD, ours},
                   {SshHost::KEY_PASS_PHRASE, ours}});
    ASSERT_EQ(watch.first_line(), "watching as uid 65534");
    pid_t shown = vt::spawn_program({"/bin/sh", "-c", "sleep 0.5", "sh", canary});
    ASSERT_GT(shown, 0);
    waitpid(shown, nullptr, 0);

    ConsoleRunner console;
    std::string printed;
    auto ok = [&](const vn_command &c) {
        ConsoleRunner::Ran r = console.run(c);
        printed += r.output;
        EXPECT_EQ(r.status, 0) << c.display << "\n" << r.output;
        return r.output;
    };
    // Start Coordinator: set, then start.
    ok(vn_cmd::coord_set(tool(COORD), USER, password, std::to_string(coord_port)));
    ok(vn_cmd::coord_start(tool(COORD)));
    coordinator_started = true;
    ASSERT_NO_FATAL_FAILURE(start_agent());

    // Add Subject, a mount with credentials through vn_ace, and its end.
    EXPECT_NE(ok(vn_cmd::ace_add(tool(ACE), url, USER, password)).find("Added subject " + url + "."),
              std::string::npos);
    ok(vn_cmd::mount_auth(tool(ACE), url, "disk0", mnt, USER, password));
    EXPECT_EQ(sha256_file(mnt + "/secrethost/disk0/disk0"), sha256_file(disk));

    // What the mount leaves in the state tree is root's alone.
    EXPECT_EQ(mode_of("/var/lib/varnel/subject"), 0700u);
    EXPECT_EQ(looser_than_root("/var/lib/varnel/subject"), "");
    EXPECT_EQ(mode_of("/var/lib/varnel/config"), 0600u);
    EXPECT_EQ(mode_of("/var/lib/varnel/dh.der"), 0600u);
    ok(vn_cmd::umount(tool(ACE), url, "disk0"));

    // The Deploy page's status query with a login and a root password (su),
    // and with a key, its pass phrase and sudo's password.
    vn_deploy_tools t{tool(SSH), vn_escape("vn_win"), tool(ACE), USER, password};
    userObject su, sudo;
    su.deployment = sudo.deployment = vn_user_choice::sshUnix;
    su.authentication = vn_user_choice::pwdAuth;
    su.administrator = vn_user_choice::suAdmin;
    sudo.authentication = vn_user_choice::keyAuth;
    sudo.administrator = vn_user_choice::sudoAdmin;
    sudo.key_path = host.key_path();
    sudo.key_password = SshHost::KEY_PASS_PHRASE;
    su.username = sudo.username = SshHost::USER;
    su.password = sudo.password = SshHost::PASSWORD;
    su.root_password = SshHost::ROOT_PASSWORD;
    for (userObject *user : {&su, &sudo}) {
        hostObject *h = user->addHost(host.address());
        tools::Json status(ok(vn_cmd::deploy_status(t, *user, *h)));
        EXPECT_EQ(status.num("is_executable_installed"), 0) << user->administrator;
    }

    // Stop Subject with credentials.
    ok(vn_cmd::stop_auth(tool(ACE), url, USER, password));
    EXPECT_EQ(agent->wait_exit(60), 0);

    std::string report = watch.finish();
    std::string canary_line = "seen: /bin/sh -c sleep 0.5 sh " + canary + " \n";
    ASSERT_EQ(report.rfind(canary_line, 0), 0u) << report;
    EXPECT_EQ(report.find("seen: ", canary_line.size()), std::string::npos) << report;
    EXPECT_NE(report.find("scans "), std::string::npos) << report;
    for (const std::string &secret : {password, std::string(SshHost::PASSWORD), std::string(SshHost::ROOT_PASSWORD)})
        EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    host.stop();
}

TEST_F(SecretsTest, EachToolTakesItsDashSecretsFromStandardInputInOptionOrder)
{
    SshHost host;
    std::string why;
    ASSERT_TRUE(host.start(&why)) << why;
    const std::string port = std::to_string(coord_port);
    const std::string key = host.key_path();
    const std::string login = SshHost::PASSWORD, phrase = SshHost::KEY_PASS_PHRASE, root = SshHost::ROOT_PASSWORD;
    struct Case {
        const char *label;
        std::string program;
        std::vector<std::string> args;
        std::string input;
        int status;  // -1: any failure
        std::string text;
    };
    // A coordinator started with its password on standard input: the
    // agents then accept that password from examiners.
    const std::vector<Case> coordinator = {
        {"vn_coord set",
         COORD,
         {"set", "-u", USER, "-p", "-", "--port", port},
         "config only\n",
         0,
         "Updated /var/lib/varnel/config."},
        {"vn_coord start, input ended",
         COORD,
         {"start", "-u", USER, "-p", "-", "--port", port, "-d"},
         "",
         1,
         "Missing"},
        {"vn_coord start", COORD, {"start", "-u", USER, "-p", "-", "--port", port, "-d"}, password + "\n", 0, ""},
    };
    auto run = [&](const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            Result r = tools::run_with_input(c.program, c.args, c.input);
            if (c.status < 0)
                EXPECT_NE(r.status, 0) << c.label << ": " << r.out << r.err;
            else
                EXPECT_EQ(r.status, c.status) << c.label << ": " << r.out << r.err;
            EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << c.label << ": " << r.out << r.err;
        }
    };
    run(coordinator);
    coordinator_started = true;
    // set stored the line it read, obfuscated.
    vn_json_obj *config = nullptr;
    ASSERT_EQ(vn_json_obj_decode_file(&config, "/var/lib/varnel/config"), 0);
    vn_string stored{};
    ASSERT_EQ(vn_json_obj_get_pwd(config, "password", &stored), 0);
    EXPECT_EQ(std::string(stored.text, stored.length), "config only");
    vn_string_free(&stored);
    vn_json_obj_deit(&config);
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::vector<Case> examiner = {
        {"vn_ace add, the wrong line",
         ACE,
         {"add", "-s", url, "-u", USER, "-p", "-"},
         "config only\n",
         3,
         "Failed to log into subject"},
        {"vn_ace add, input ended",
         ACE,
         {"add", "-s", url, "-u", USER, "-p", "-"},
         "",
         1,
         "Missing the value of --password on standard input."},
        {"vn_ace add", ACE, {"add", "-s", url, "-u", USER, "-p", "-"}, password + "\n", 0, "Added subject"},
        {"vn_exa mount, the wrong line",
         EXA,
         {"mount", "-s", url, "-t", "disk0", "-m", mnt, "-u", USER, "-p", "-", "-d"},
         "config only\n",
         -1,
         ""},
        {"vn_exa mount",
         EXA,
         {"mount", "-s", url, "-t", "disk0", "-m", mnt, "-u", USER, "--password", "-", "-d"},
         password + "\n",
         0,
         ""},
        {"vn_exa umount", EXA, {"umount", "-s", url, "-t", "disk0"}, "", 0, ""},
        // vn_ssh: the lines in the order of the options, whatever it is.
        {"vn_ssh key, pass phrase first",
         SSH,
         {"status", "--json", "-s", host.address(), "-k", key, "-w", "-", "-u", SshHost::USER, "-p", "-"},
         phrase + "\n" + login + "\n",
         0,
         "is_executable_installed"},
        {"vn_ssh key, password first",
         SSH,
         {"status", "--json", "-s", host.address(), "-u", SshHost::USER, "-p", "-", "-k", key, "-w", "-"},
         login + "\n" + phrase + "\n",
         0,
         "is_executable_installed"},
        {"vn_ssh key, lines swapped",
         SSH,
         {"status", "--json", "-s", host.address(), "-k", key, "-w", "-", "-u", SshHost::USER, "-p", "-"},
         login + "\n" + phrase + "\n",
         -1,
         ""},
        {"vn_ssh su",
         SSH,
         {"status", "--json", "-s", host.address(), "-r", "-", "-u", SshHost::USER, "-p", "-"},
         root + "\n" + login + "\n",
         0,
         "is_executable_installed"},
        {"vn_ssh su, lines swapped",
         SSH,
         {"status", "--json", "-s", host.address(), "-r", "-", "-u", SshHost::USER, "-p", "-"},
         login + "\n" + root + "\n",
         -1,
         ""},
    };
    run(examiner);
    host.stop();
}

TEST_F(SecretsTest, APasswordGivenOnTheCommandLineIsBlankedInTheRunningProgram)
{
    // The coordinator's daemon, started with -p PASSWORD.
    Result set = tools::run_with_input(COORD, {"set", "-u", USER, "-p", "-", "--port", std::to_string(coord_port)},
                                       "config only\n");
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    Result start = tools::run(COORD, {"start", "-u", USER, "-p", password, "--port", std::to_string(coord_port), "-d"});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    coordinator_started = true;
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::string blank(password.size(), 'x');
    std::string text = tools::read_text("/var/lib/varnel/manager/pid");
    pid_t coordinator = pid_t(atoi(text.c_str()));
    ASSERT_GT(coordinator, 0) << text;

    // A mount's examiner daemon, started with --password=PASSWORD.
    Result mount = tools::run(EXA, {"mount", "-s", url, "-t", "disk0", "-m", mnt, "-u", USER, "-p" + password, "-d"});
    ASSERT_EQ(mount.status, 0) << mount.out << mount.err;
    // This test's examiner: other tests may run mounts of their own meanwhile.
    pid_t examiner = -1;
    for (const auto &e : fs::directory_iterator("/proc")) {
        pid_t pid = pid_t(atoi(e.path().filename().c_str()));
        std::string line = pid > 0 ? cmdline_of(pid) : std::string();
        if (line.rfind(EXA + " mount ", 0) == 0 && line.find(" -m " + mnt + " ") != std::string::npos)
            examiner = pid;
    }
    ASSERT_GT(examiner, 0);

    struct Case {
        const char *label;
        std::string line;  // the running program's command line now
        std::string blanked;
    };
    std::vector<Case> cases = {
        {"vn_coord daemon (-p PASSWORD)", cmdline_of(coordinator), " -p " + blank + " "},
        {"vn_exa mount daemon (-pPASSWORD)", cmdline_of(examiner), " -p" + blank + " "},
    };
    // Tools still waiting for a peer that never answers.
    SilentPort silent;
    ASSERT_GT(silent.port, 0);
    const std::string quiet = "127.0.0.1:" + std::to_string(silent.port);
    struct Waiting {
        const char *label;
        std::vector<std::string> argv;
        std::string blanked;
    } waiting[] = {
        {"vn_ace add (-p PASSWORD)",
         {ACE, "add", "-s", quiet + "/subject", "-u", USER, "-p", password},
         " -p " + blank},
        {"vn_ssh status (--password PASSWORD)",
         {SSH, "status", "-s", quiet, "-u", "u", "--password", password},
         " --password " + blank},
    };
    for (const Waiting &w : waiting) {
        pid_t pid = vt::spawn_program(w.argv);
        ASSERT_GT(pid, 0);
        // The program blanks its argument as it parses it; on a loaded
        // machine it may not have run that far yet, so give it time (a
        // program that never blanks still shows the password at the end).
        std::string line;
        for (int i = 0; i < 100; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            line = cmdline_of(pid);
            if (line.find(w.blanked) != std::string::npos)
                break;
        }
        cases.push_back({w.label, line, w.blanked});
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (const Case &c : cases) {
        EXPECT_NE(c.line.find(c.blanked), std::string::npos) << c.label << ": " << c.line;
        EXPECT_EQ(c.line.find(password), std::string::npos) << c.label << ": " << c.line;
    }
}

}  // namespace
