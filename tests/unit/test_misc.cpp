// Host utilities and the platform module: time scale and dates, pid files,
// paths, executable search, command output, the password prompt on a real
// terminal, detaching into the background and unmounting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "vn_error.h"
#include "vn_misc.h"
#include "vn_platform.h"
#include "wait.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path &path, const std::string &content, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, fs::perms(mode));
}

// Sets an environment variable for the length of a scope.
class scoped_env {
public:
    scoped_env(const char *name, const char *value) : name_(name)
    {
        if (const char *old = getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~scoped_env()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
private:
    const char *name_;
    std::optional<std::string> old_;
};

// Captures syserr lines and provides a private temporary directory.
struct MiscTest : ::testing::Test {
    vt::LogCapture log;
    std::vector<std::string> &lines = log.lines;
    vt::TempDir tmp{"vn-misc"};
    fs::path dir;

    void SetUp() override
    {
        ASSERT_EQ(log.start(), 0);
        ASSERT_FALSE(tmp.path.empty());
        dir = tmp.path;
    }
    void TearDown() override { log.stop(); }

    // The one line written since the last call, or a note on how many came.
    std::string one_line()
    {
        std::string got = lines.size() == 1 ? lines[0] : std::to_string(lines.size()) + " lines";
        lines.clear();
        return got;
    }
};

// A vn_string that frees itself.
struct owned_string : vn_string {
    owned_string() : vn_string{nullptr, 0} {}
    explicit owned_string(const std::string &s) : vn_string{nullptr, 0}
    {
        if (!s.empty())
            vn_string_copy(this, s.data(), s.size());
    }
    ~owned_string() { vn_string_free(this); }
    std::string str() const { return text ? std::string(text, length) : std::string(); }
};

// ---- time and dates ----

std::string system_date(uint64_t t, bool local = false)
{
    char *text = nullptr;
    uint64_t length = 0;
    int rc = local ? vn_acquire_local_date(t, &text, &length) : vn_acquire_system_date(t, &text, &length);
    if (rc)
        return "failed";
    std::string s(text, length);
    free(text);
    return s;
}

TEST_F(MiscTest, SystemTimeAndDateTexts)
{
    EXPECT_EQ(VN_SYSTEM_TIME_UNIX_EPOCH, 116444736000000000ULL);
    struct Case {
        uint64_t t;
        const char *utc;
    } cases[] = {
        {116444736000000000ULL, "1970-01-01T00:00:00Z"},
        {116444736000000000ULL + 9999999, "1970-01-01T00:00:00Z"},  // sub-second part dropped
        {116444736000000000ULL + 1700000000ULL * 10000000, "2023-11-14T22:13:20Z"},
        {0, "1601-01-01T00:00:00Z"},  // before 1970 is still a date
    };
    for (const auto &c : cases)
        EXPECT_EQ(system_date(c.t), c.utc) << c.t;

    {
        scoped_env tz("TZ", "EST5");
        tzset();
        EXPECT_EQ(system_date(VN_SYSTEM_TIME_UNIX_EPOCH, true), "1969-12-31T19:00:00Z");
    }
    tzset();

    uint64_t before = uint64_t(time(nullptr)), now = 0;
    ASSERT_EQ(vn_get_system_time(&now), 0);
    uint64_t after = uint64_t(time(nullptr));
    EXPECT_EQ(now % 10000000, 0u);
    EXPECT_GE(now, before * 10000000 + VN_SYSTEM_TIME_UNIX_EPOCH);
    EXPECT_LE(now, after * 10000000 + VN_SYSTEM_TIME_UNIX_EPOCH);

    char *text = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vn_get_system_date(&text, &length), 0);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(text[10], 'T');
    EXPECT_EQ(text[19], 'Z');
    EXPECT_EQ(vn_acquire_system_date(0, &text, &length), 1) << "occupied slot";
    free(text);
    EXPECT_TRUE(lines.size() == 1) << lines.size();
}

TEST_F(MiscTest, PlatformTextsComeFromUname)
{
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    owned_string s;
    ASSERT_EQ(vn_get_platform_string(&s), 0);
    EXPECT_EQ(s.str(), std::string(u.release) + ":" + u.sysname + "-" + u.machine);
    EXPECT_EQ(vn_get_platform_string(&s), 1) << "occupied slot";
    std::string expected_name = strcmp(u.sysname, "Darwin") == 0 ? "OSX" : u.sysname;
    EXPECT_STREQ(vn_platform_name(), expected_name.c_str());
}

// ---- pid files ----

TEST_F(MiscTest, PidFileIsRewrittenInPlaceWithoutTruncation)
{
    owned_string path((dir / "pid").string());
    write_file(path.str(), "123456789012 ");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(vn_create_pid(&path));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string number = std::to_string(child) + " ";
    std::string expected = number + std::string("123456789012 ").substr(number.size());
    EXPECT_EQ(read_file(path.str()), expected);
    pid_t got = 0;
    ASSERT_EQ(vn_query_pid(&path, &got), 0);
    EXPECT_EQ(got, child);

    // A fresh file holds exactly the number and its space.
    owned_string fresh((dir / "fresh").string());
    ASSERT_EQ(vn_create_pid(&fresh), 0);
    EXPECT_EQ(read_file(fresh.str()), std::to_string(getpid()) + " ");
    EXPECT_TRUE(lines.empty());
}

TEST_F(MiscTest, PidFileQueries)
{
    struct Case {
        const char *content;  // null: no file
        pid_t pid;            // 0: refused
        const char *message;
    } cases[] = {
        {"99 456 ", 99, nullptr},
        {"4194304", 4194304, nullptr},
        {nullptr, 0, "failed to open pid file; "},
        {"", 0, "failed to read pid file; "},
        {" 99 ", 0, "failed to parse pid file; "},
        {"abc", 0, "failed to parse pid file; "},
        {"0 ", 0, "failed to parse pid file; "},           // would signal the process group
        {"2147483648 ", 0, "failed to parse pid file; "},  // no pid_t
        {"99999999999999999999999 ", 0, "failed to parse pid file; "},
    };
    int i = 0;
    for (const auto &c : cases) {
        owned_string path((dir / ("pid" + std::to_string(i++))).string());
        if (c.content)
            write_file(path.str(), c.content);
        pid_t got = 0;
        int rc = vn_query_pid(&path, &got);
        std::string line = one_line();
        if (c.pid) {
            EXPECT_EQ(rc, 0) << c.content << line;
            EXPECT_EQ(got, c.pid) << c.content;
        } else {
            EXPECT_EQ(rc, 1) << (c.content ? c.content : "(none)");
            EXPECT_NE(line.find(std::string(c.message) + path.str()), std::string::npos) << line;
        }
    }
}

TEST_F(MiscTest, PidFileRemovalAndInvalidPaths)
{
    owned_string path((dir / "pid").string());
    ASSERT_EQ(vn_create_pid(&path), 0);
    ASSERT_EQ(vn_remove_pid(&path), 0);
    EXPECT_FALSE(fs::exists(path.str()));
    EXPECT_EQ(vn_remove_pid(&path), 1);
    EXPECT_NE(one_line().find("failed to remove pid file path -- " + path.str()), std::string::npos);

    owned_string empty;
    EXPECT_EQ(vn_create_pid(&empty), 1);
    EXPECT_NE(one_line().find("invalid pid file path"), std::string::npos);
    EXPECT_EQ(vn_remove_pid(&empty), 1);
    EXPECT_NE(one_line().find("invalid pid file path"), std::string::npos);

    owned_string missing_dir((dir / "no" / "pid").string());
    EXPECT_EQ(vn_create_pid(&missing_dir), 1);
    EXPECT_NE(one_line().find("failed to create pid file -- "), std::string::npos);
}

// ---- paths ----

TEST_F(MiscTest, EmptyDirectoryCheck)
{
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "full");
    write_file(dir / "full" / "f", "x");
    fs::create_directory(dir / "subdir");
    fs::create_directory(dir / "subdir" / "d");
    write_file(dir / "file", "x");
    fs::create_directory_symlink(dir / "empty", dir / "link");
    struct Case {
        const char *name;
        const char *message;  // null: empty
    } cases[] = {
        {"empty", nullptr},
        {"full", "path is not empty -- "},
        {"subdir", "path is not empty -- "},
        {"file", "path is not a directory -- "},
        {"link", "path is not a directory -- "},  // a final link is not followed
        {"missing", "path does not exist -- "},
    };
    for (const auto &c : cases) {
        owned_string path((dir / c.name).string());
        int rc = vn_is_path_empty(&path);
        std::string line = one_line();
        if (!c.message) {
            EXPECT_EQ(rc, 0) << c.name << line;
        } else {
            EXPECT_EQ(rc, 1) << c.name;
            EXPECT_NE(line.find(c.message + path.str()), std::string::npos) << line;
        }
    }
}

TEST_F(MiscTest, AbsolutePathResolvesLinksAndDots)
{
    fs::create_directories(dir / "real" / "sub");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    auto saved = fs::current_path();
    fs::current_path(dir);
    owned_string abs;
    int rc = vn_absolute_path(&abs, "alias/sub/../sub");
    owned_string missing;
    int rc_missing = vn_absolute_path(&missing, "nothing/here");
    fs::current_path(saved);

    ASSERT_EQ(rc, 0);
    EXPECT_EQ(abs.str(), fs::canonical(dir / "real" / "sub").string());
    EXPECT_EQ(rc_missing, 1);
    EXPECT_NE(one_line().find("failed to resolve 'nothing/here' to absolute path"), std::string::npos);
}

TEST_F(MiscTest, EachSocketPathIsInAFreshDirectoryOnlyItsOwnerCanEnter)
{
    owned_string first, second;
    ASSERT_EQ(vn_socket_path(&first), 0);
    ASSERT_EQ(vn_socket_path(&second), 0);
    for (const owned_string *s : {&first, &second}) {
        fs::path path(s->str());
        EXPECT_EQ(path.filename(), "socket");
        EXPECT_EQ(path.parent_path().parent_path(), "/run/varnel") << "made by root";
        struct stat st {};
        ASSERT_EQ(lstat(path.parent_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_FALSE(fs::exists(path)) << "the server creates the socket itself";
    }
    EXPECT_NE(first.str(), second.str());
    for (const owned_string *s : {&first, &second}) {
        std::string dir = fs::path(s->str()).parent_path();
        EXPECT_EQ(vn_socket_path_remove(s), 0);
        EXPECT_FALSE(fs::exists(dir));
    }
}

TEST_F(MiscTest, ExecutableSearchFollowsPathOrderAndOwnerExecuteBit)
{
    fs::path a = dir / "a", b = dir / "b", work = dir / "work";
    fs::create_directory(a);
    fs::create_directory(b);
    fs::create_directory(work);
    const std::string tool = "vn-misc-tool-" + std::to_string(getpid());
    write_file(a / (tool + "-1"), "#!/bin/sh\n", 0644);  // not executable: passed over
    write_file(b / (tool + "-1"), "#!/bin/sh\n", 0755);
    write_file(a / (tool + "-2"), "#!/bin/sh\n", 0755);  // first in order wins
    write_file(b / (tool + "-2"), "#!/bin/sh\n", 0755);
    write_file(b / (tool + "-3"), "#!/bin/sh\n", 0655);     // group/other execute only
    write_file(work / (tool + "-4"), "#!/bin/sh\n", 0700);  // only in the working directory

    auto saved = fs::current_path();
    fs::current_path(work);
    std::string found[5];
    int rc[5];
    {
        scoped_env path("PATH", (a.string() + "::" + b.string()).c_str());
        for (int i = 1; i <= 4; i++) {
            owned_string out;
            rc[i] = vn_getenv_path((tool + "-" + std::to_string(i)).c_str(), &out);
            found[i] = out.str();
        }
        owned_string out;
        rc[0] = vn_getenv_path("sh", &out);  // through PATH's fallbacks
        found[0] = out.str();
    }
    fs::current_path(saved);

    EXPECT_EQ(rc[1], 0);
    EXPECT_EQ(found[1], (b / (tool + "-1")).string());
    EXPECT_EQ(found[2], (a / (tool + "-2")).string());
    EXPECT_EQ(rc[3], 1);
    EXPECT_EQ(found[3], "");
    EXPECT_EQ(found[4], (work / (tool + "-4")).string());
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(found[0], "/usr/bin/sh");
    EXPECT_TRUE(lines.empty()) << "not found is silent";

    scoped_env unset("PATH", nullptr);
    owned_string out;
    EXPECT_EQ(vn_getenv_path("sh", &out), 1);
    EXPECT_NE(one_line().find("failed to find PATH environment variable"), std::string::npos);
}

// ---- running a command ----

struct PopenTest : MiscTest {
    vn_buffer *buf = nullptr;
    void SetUp() override
    {
        MiscTest::SetUp();
        ASSERT_EQ(vn_buffer_init(&buf, 0), 0);
    }
    void TearDown() override
    {
        vn_buffer_deit(&buf);
        MiscTest::TearDown();
    }
    std::string data() const { return std::string(reinterpret_cast<char *>(buf->data), buf->length); }
};

TEST_F(PopenTest, CollectsOutputWithCountedNulAndReturnsWaitStatus)
{
    int status = vn_popen_buffer("printf 'a\\nb'; echo hidden >&2; exit 3", buf, 10);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(data(), std::string("a\nb\0", 4));
    EXPECT_TRUE(lines.empty());
}

TEST_F(PopenTest, CollectsOutputLongerThanOneRead)
{
    EXPECT_EQ(vn_popen_buffer("head -c 100000 /dev/zero | tr '\\0' x", buf, 10), 0);
    ASSERT_EQ(buf->length, 100001u);
    EXPECT_EQ(data(), std::string(100000, 'x') + std::string(1, '\0'));
}

// The input is the command's standard input, its lines in order; written
// before the command starts, it never blocks on a command that does not
// read it, and one that would not fit in a pipe is refused before anything
// runs.
TEST_F(PopenTest, InputIsTheCommandsStandardInputWholeBeforeItStarts)
{
    const std::string two = "first line\nsecond line\n";
    EXPECT_EQ(
        vn_popen_buffer_input("read a; read b; echo \"[$b][$a]\"; read c || echo end", two.data(), two.size(), buf, 10),
        0);
    EXPECT_EQ(data(), std::string("[second line][first line]\nend\n") + std::string(1, '\0'));
    buf->length = 0;
    EXPECT_EQ(vn_popen_buffer_input("exit 0", two.data(), two.size(), buf, 10), 0);
    EXPECT_TRUE(lines.empty());
    const std::string huge(1 << 20, 'x');
    buf->length = 0;
    EXPECT_EQ(vn_popen_buffer_input("touch ran", huge.data(), huge.size(), buf, 10), 1);
    EXPECT_NE(access("ran", F_OK), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("input does not fit in a pipe"), std::string::npos) << lines[0];
}

TEST_F(PopenTest, AHungCommandIsEndedAfterItsSilenceAndTheTimeOutIsReported)
{
    struct Case {
        const char *what;
        const char *traps;  // what the hung command does with SIGTERM
    };
    const Case cases[] = {
        {"a command that ends on SIGTERM", ""},
        {"a command that ignores SIGTERM and needs SIGKILL", "trap '' TERM; "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        buf->length = 0;
        lines.clear();
        fs::path marker = dir / "ended", pid_file = dir / "pid";
        fs::remove(marker);
        // The command and what it started would run for a minute.
        std::string command = std::string(c.traps) + "echo $$ > '" + pid_file.string() +
                              "'; echo early; sleep 60 & wait; touch '" + marker.string() + "'";
        int status = vn_popen_buffer(command.c_str(), buf, 1);
        EXPECT_NE(status, 0) << "the output is incomplete";
        EXPECT_EQ(data(), std::string("early\n\0", 7));
        std::string text;
        std::ifstream(pid_file) >> text;
        ASSERT_FALSE(text.empty());
        pid_t shell = pid_t(std::stol(text));
        // Ended and reaped, its sleep with it: no process of its group is left.
        EXPECT_TRUE(vt::eventually([&] { return killpg(shell, 0) != 0 && errno == ESRCH; }, 10));
        EXPECT_FALSE(fs::exists(marker));
        bool timed_out = std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return l.find("timeout from reading file descriptor") != std::string::npos;
        });
        bool ended = std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return l.find("command ended after 1 seconds without output") != std::string::npos;
        });
        EXPECT_TRUE(timed_out);
        EXPECT_TRUE(ended);
    }
}

// ---- password prompt on a pseudo-terminal ----

struct PromptResult {
    int rc = -1;
    std::string password;  // as stored
    bool echo_off_while_reading = false;
    bool echo_restored = false;
    std::string after_prompt;  // what the terminal showed after the prompt
    bool prompted = false;
};

// Reads from the terminal's master side until `want` appears or the child
// closes its side.
bool read_until(int master, std::string &seen, const std::string &want)
{
    char chunk[512];
    while (want.empty() || seen.find(want) == std::string::npos) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return false;
        ssize_t n = read(master, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return want.empty();
        seen.append(chunk, size_t(n));
    }
    return true;
}

// Runs vn_prompt_password in a child whose standard streams are the slave
// side of a new pseudo-terminal and types `typed` once the prompt shows.
PromptResult run_prompt(const std::string &typed)
{
    PromptResult r;
    int report[2];
    if (pipe(report))
        return r;
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
        return r;
    if (child == 0) {
        close(report[0]);
        owned_string s;
        int rc = vn_prompt_password(&s);
        struct termios t {};
        int echo = tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) ? 1 : 0;
        std::string out = std::to_string(rc) + " " + std::to_string(echo) + " " + s.str();
        ssize_t ignored = write(report[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    std::string seen;
    r.prompted = read_until(master, seen, "Enter password: ");
    if (r.prompted) {
        struct termios t {};
        r.echo_off_while_reading = tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO);
        ssize_t ignored = write(master, typed.data(), typed.size());
        (void)ignored;
        read_until(master, seen, "");
        r.after_prompt = seen.substr(seen.find("Enter password: ") + 16);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    std::string reported;
    char chunk[1024];
    ssize_t n;
    while ((n = read(report[0], chunk, sizeof chunk)) > 0)
        reported.append(chunk, size_t(n));
    close(report[0]);
    std::istringstream in(reported);
    int echo = 0;
    in >> r.rc >> echo;
    r.echo_restored = echo == 1;
    in.get();
    std::getline(in, r.password, '\0');
    return r;
}

TEST_F(MiscTest, PasswordPromptOnARealTerminal)
{
    struct Case {
        std::string typed;
        int rc;
        std::string stored;
        const char *message;  // shown on the terminal
    } cases[] = {
        {"s3cret pass\n", 0, "s3cret pass", nullptr},
        {std::string(255, 'p') + "\n", 0, std::string(255, 'p'), nullptr},
        {std::string(256, 'p') + "\n", 1, "", "Password must be less than 255 characters.\r\n"},
        {std::string(1000, 'p') + "\n", 1, "", "Password must be less than 255 characters.\r\n"},
        {"\n", 1, "", "Password cannot be empty.\r\n"},
        {"\x04", 1, "", "Password cannot be empty.\r\n"},  // end of input at once
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.size());
        PromptResult r = run_prompt(c.typed);
        ASSERT_TRUE(r.prompted);
        EXPECT_TRUE(r.echo_off_while_reading);
        EXPECT_TRUE(r.echo_restored);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.password, c.stored);
        EXPECT_EQ(r.after_prompt.rfind("\r\n", 0), 0u) << r.after_prompt;
        if (c.typed.size() > 1) {
            EXPECT_EQ(r.after_prompt.find(c.typed.substr(0, c.typed.size() - 1)), std::string::npos)
                << "password echoed";
        }
        if (c.message) {
            EXPECT_NE(r.after_prompt.find(c.message), std::string::npos) << r.after_prompt;
        }
    }
}

TEST_F(MiscTest, PasswordPromptNeedsATerminal)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        owned_string s;
        int rc = vn_prompt_password(&s);
        bool one = lines.size() == 1 && lines[0].find("failed to get stdin terminal properties") != std::string::npos;
        _exit(rc == 1 && one ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- detaching ----

TEST_F(MiscTest, DetachedProcessRunsInItsOwnSessionWithoutInheritedDescriptors)
{
    fs::path report = dir / "report";
    fs::path partial = dir / "report.partial";
    int inherited = open("/dev/zero", O_RDONLY);  // must not survive the detach
    ASSERT_GE(inherited, 0);
    pid_t caller = getpid();

    int role = 99;
    int rc = upgrade_daemon(&role);
    if (role == VN_DAEMON_INTERMEDIATE)
        _exit(rc == VN_DAEMON_INTERMEDIATE ? 0 : 1);
    if (role == VN_DAEMON_BACKGROUND) {
        mode_t mask = umask(0);
        char cwd[256] = "";
        char in[256] = "";
        if (!getcwd(cwd, sizeof cwd))
            cwd[0] = '\0';
        ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
        in[n > 0 ? n : 0] = '\0';
        std::ostringstream out;
        out << rc << ' ' << getpid() << ' ' << getppid() << ' ' << getsid(0) << ' ' << mask << ' '
            << (fcntl(inherited, F_GETFD) < 0 ? "closed" : "open") << ' ' << cwd << ' ' << in << '\n';
        std::ofstream(partial) << out.str();
        rename(partial.c_str(), report.c_str());
        _exit(0);
    }

    close(inherited);
    ASSERT_EQ(role, VN_DAEMON_CALLER);
    ASSERT_EQ(rc, -1);
    int status = 0;
    pid_t intermediate = waitpid(-1, &status, 0);  // this test's only child
    ASSERT_GT(intermediate, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (int i = 0; i < 200 && !fs::exists(report); i++)
        usleep(50000);
    ASSERT_TRUE(fs::exists(report));
    std::istringstream in(read_file(report));
    int brc = -1;
    pid_t pid = 0, ppid = 0, sid = 0;
    unsigned mask = 1;
    std::string fd_state, cwd, stdin_target;
    in >> brc >> pid >> ppid >> sid >> mask >> fd_state >> cwd >> stdin_target;
    EXPECT_EQ(brc, 0);
    EXPECT_NE(pid, caller);
    EXPECT_NE(pid, intermediate);
    EXPECT_NE(ppid, caller);
    EXPECT_EQ(sid, intermediate) << "the session is the intermediate's";
    EXPECT_NE(sid, pid) << "the background process must not lead its session";
    EXPECT_NE(sid, getsid(0));
    EXPECT_EQ(mask, 022u);
    EXPECT_EQ(fd_state, "closed");
    EXPECT_EQ(cwd, "/");
    EXPECT_EQ(stdin_target, "/dev/null");
}

// ---- unmounting ----

TEST_F(MiscTest, UnmountOfAPathThatIsNotMountedFailsCleanly)
{
    bool refused = false;
    std::string path = (dir / "not mounted").string();
    fs::create_directory(path);
    EXPECT_EQ(vn_platform_unmount(path.c_str(), &refused), 1);
    EXPECT_TRUE(refused);
    std::string line = one_line();
    EXPECT_NE(line.find("failed to unmount " + path), std::string::npos) << line;
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(MiscTest, UnmountWithoutTheToolSaysSo)
{
    bool refused = true;
    {
        scoped_env path("PATH", dir.c_str());
        EXPECT_EQ(vn_platform_unmount("/nowhere", &refused), 1);
    }
    EXPECT_FALSE(refused);
    std::string line = lines.empty() ? "" : lines[0];
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_NE(line.find("failed to execute fusermount"), std::string::npos) << line;
}

bool mounted(const std::string &path)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line, escaped;
    for (char c : path)
        escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    while (std::getline(in, line))
        if (line.find(" " + escaped + " ") != std::string::npos)
            return true;
    return false;
}

TEST_F(MiscTest, UnmountsRealFuseMountsWhosePathsLookOdd)
{
    // Mounting changes the mount table: only inside the tests' private namespace.
    const char *isolated = getenv("VN_ISOLATED");
    if (!isolated || strcmp(isolated, "1") != 0 || geteuid() != 0)
        GTEST_SKIP() << "needs root in a private mount namespace";
    if (access("/dev/fuse", R_OK | W_OK))
        GTEST_SKIP() << "no /dev/fuse";
    auto saved = fs::current_path();
    fs::current_path(dir);
    // Spaces must stay inside the one argument; a leading "-" must not turn
    // the path into options.
    const std::string paths[] = {(dir / "mount point with spaces").string(), "-q mount"};
    for (const auto &path : paths) {
        SCOPED_TRACE(path);
        fs::create_directory(path);
        // A connection nobody serves is enough to be unmounted; each mount
        // needs its own, as unmounting ends it.
        int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fuse, 0);
        std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
        ASSERT_EQ(mount("varnel-test", path.c_str(), "fuse.varnel-test", MS_NOSUID | MS_NODEV, options.c_str()), 0)
            << strerror(errno);
        std::string absolute = fs::absolute(path).string();
        ASSERT_TRUE(mounted(absolute));
        bool refused = true;
        EXPECT_EQ(vn_platform_unmount(path.c_str(), &refused), 0);
        EXPECT_FALSE(refused);
        EXPECT_FALSE(mounted(absolute));
        EXPECT_TRUE(lines.empty()) << lines[0];
        if (mounted(absolute))
            umount2(absolute.c_str(), MNT_DETACH);
        close(fuse);
    }
    fs::current_path(saved);
}

}  // namespace
