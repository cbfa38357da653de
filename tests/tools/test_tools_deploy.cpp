// vn_ssh and vn_win: the command lines the console's Deploy page runs and
// the status JSON it reads back, with failures injected per host.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool_run.h"

using tools::Json;
using tools::Result;

namespace {

struct Tool {
    const char *name;
    std::string path;
    std::string state;                    // its state directory
    std::vector<std::string> credentials; // what the console appends
};

const Tool SSH{"vn_ssh", VN_SSH_PATH, "/var/lib/varnel/ssh", {"-u", "admin", "-p", "secret"}};
const Tool WIN{"vn_win", VN_WIN_PATH, "/var/lib/varnel/win", {"-u", "LAB\\admin", "-p", "secret"}};

class DeployTest : public ::testing::TestWithParam<Tool> {
protected:
    const Tool &tool = GetParam();

    void SetUp() override { std::filesystem::remove_all(tool.state); }

    Result cmd(const std::string &command, const std::string &host, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {command};
        if (command == "status")
            args.push_back("--json");
        args.push_back("-s");
        args.push_back(host);
        args.insert(args.end(), tool.credentials.begin(), tool.credentials.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return tools::run(tool.path, args);
    }

    // The two members the console reads; {-1, -1} when the output is not
    // the JSON object alone.
    std::pair<int64_t, int64_t> status(const std::string &host)
    {
        Result r = cmd("status", host);
        Json j(r.out);
        if (r.status != 0 || !r.err.empty() || !j.ok())
            return {-1, -1};
        return {j.num("is_executable_installed"), j.num("is_executable_started")};
    }

    void fail_marker(const std::string &host, const std::string &content)
    {
        std::filesystem::create_directories(tool.state + "/" + host);
        ASSERT_TRUE(tools::write_text(tool.state + "/" + host + "/fail", content));
    }
};

// The agent's life on one host as the console drives it: each step's exit
// status and the status members afterwards.
TEST_P(DeployTest, LifecycleSteps)
{
    struct Step {
        const char *command;
        std::vector<std::string> extra;
        int exit;
        int64_t installed, started;
    } steps[] = {
        {"status", {}, 0, 0, 0},
        {"start", {}, 1, 0, 0},     // nothing installed yet
        {"stop", {}, 0, 0, 0},      // nothing running: nothing to do
        {"install", {}, 0, 1, 0},
        {"install", {}, 0, 1, 0},   // again: still installed, not started
        {"start", {"-i"}, 0, 1, 1}, // infinite subject
        {"start", {}, 0, 1, 1},
        {"stop", {}, 0, 1, 0},
        {"start", {}, 0, 1, 1},
        {"uninstall", {}, 0, 0, 0}, // stops the running agent as well
        {"uninstall", {}, 0, 0, 0},
    };
    const std::string host = "host-a:2222";
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.command));
        Result r = cmd(s.command, host, s.extra);
        EXPECT_EQ(r.status, s.exit) << r.out << r.err;
        EXPECT_EQ(status(host), std::make_pair(s.installed, s.started));
    }
    // Other hosts are untouched.
    EXPECT_EQ(status("host-b"), std::make_pair(int64_t(0), int64_t(0)));
}

TEST_P(DeployTest, StatusPrintsTheJsonObjectAlone)
{
    ASSERT_EQ(cmd("install", "h1").status, 0);
    Result r = cmd("status", "h1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\n    \"is_executable_installed\": 1,\n    \"is_executable_started\": 0\n}");
}

TEST_P(DeployTest, RefusedHostNames)
{
    for (const char *host : {".", "..", "a/b", "../etc", "/"}) {
        SCOPED_TRACE(host);
        Result r = cmd("install", host);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Invalid host"), std::string::npos) << r.err;
    }
    EXPECT_EQ(tools::run(tool.path, {"install", "-s", "", "-u", "a", "-p", "b"}).status, 1);
    // Nothing was created outside the state directory.
    EXPECT_FALSE(tools::exists("/var/lib/varnel/etc"));
    EXPECT_FALSE(tools::exists(tool.state + "/a"));
}

// An empty marker makes the host unreachable: every command fails, the
// status command too, which the console shows as "failed".
TEST_P(DeployTest, MarkerFailsEveryCommand)
{
    fail_marker("down", "");
    for (const char *c : {"install", "start", "stop", "uninstall", "status"}) {
        SCOPED_TRACE(c);
        Result r = cmd(c, "down");
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Failed to connect to host -- down."), std::string::npos) << r.err;
    }
    std::filesystem::remove(tool.state + "/down/fail");
    EXPECT_EQ(cmd("install", "down").status, 0);
    EXPECT_EQ(status("down"), std::make_pair(int64_t(1), int64_t(0)));
}

// A marker naming "install": the deployment chain install, start stops at
// its first step, and the start that would follow cannot succeed either,
// while the status query keeps working.
TEST_P(DeployTest, MarkerFailsNamedCommandsOnly)
{
    fail_marker("flaky", "install\n  \nstop \n");
    Result install = cmd("install", "flaky");
    EXPECT_NE(install.status, 0);
    EXPECT_NE(cmd("start", "flaky").status, 0);
    EXPECT_EQ(status("flaky"), std::make_pair(int64_t(0), int64_t(0)));

    fail_marker("flaky", "stop\n");
    EXPECT_EQ(cmd("install", "flaky").status, 0);
    EXPECT_EQ(cmd("start", "flaky").status, 0);
    EXPECT_NE(cmd("stop", "flaky").status, 0);
    EXPECT_EQ(status("flaky"), std::make_pair(int64_t(1), int64_t(1)));
}

INSTANTIATE_TEST_SUITE_P(Tools, DeployTest, ::testing::Values(SSH, WIN),
                         [](const auto &info) { return std::string(info.param.name); });

// The credential options the console builds for each kind of user.
TEST(DeployCredentials, OptionsPerUserKind)
{
    std::filesystem::remove_all("/var/lib/varnel/ssh");
    std::string key = "/var/lib/varnel/test-key";
    std::filesystem::create_directories("/var/lib/varnel");
    ASSERT_TRUE(tools::write_text(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0600));
    struct Case {
        const char *what;
        std::string tool;
        std::vector<std::string> options;
        int exit;
    } cases[] = {
        {"ssh password, root", VN_SSH_PATH, {"-u", "root", "-p", "pw"}, 0},
        {"ssh password, su", VN_SSH_PATH, {"-r", "rootpw", "-u", "bob", "-p", "pw"}, 0},
        {"ssh key, root, no pass phrase", VN_SSH_PATH, {"-k", key, "-u", "root"}, 0},
        {"ssh key, sudo", VN_SSH_PATH, {"-k", key, "-w", "phrase", "-u", "bob", "-p", "pw"}, 0},
        {"ssh key, su", VN_SSH_PATH, {"-k", key, "-u", "bob", "-r", "rootpw"}, 0},
        {"ssh key file missing", VN_SSH_PATH, {"-k", "/var/lib/varnel/none", "-u", "root"}, 1},
        {"ssh without user", VN_SSH_PATH, {"-p", "pw"}, 1},
        {"ssh without password or key", VN_SSH_PATH, {"-u", "bob"}, 1},
        {"ssh option twice", VN_SSH_PATH, {"-u", "bob", "-u", "eve", "-p", "pw"}, 1},
        {"windows domain user", VN_WIN_PATH, {"-u", "LAB\\admin", "-p", "pw"}, 0},
        {"windows local user", VN_WIN_PATH, {"-u", "admin", "-p", "pw"}, 0},
        {"windows without password", VN_WIN_PATH, {"-u", "admin"}, 1},
        {"windows has no key option", VN_WIN_PATH, {"-k", key, "-u", "admin", "-p", "pw"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"install", "-s", "h"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = tools::run(c.tool, args);
        EXPECT_EQ(r.status, c.exit) << r.out << r.err;
    }
}

// Passwords given on the command line are not kept in the host state.
TEST(DeployCredentials, PasswordsAreNotStored)
{
    std::filesystem::remove_all("/var/lib/varnel/ssh");
    ASSERT_EQ(tools::run(VN_SSH_PATH, {"install", "-s", "h", "-r", "root-secret", "-u", "bob", "-p", "user-secret"})
                  .status,
              0);
    std::string state = tools::read_text("/var/lib/varnel/ssh/h/state");
    EXPECT_NE(state.find("\"bob\""), std::string::npos);
    EXPECT_EQ(state.find("secret"), std::string::npos) << state;
}

TEST(DeployCommandLine, Errors)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "Missing command"},
        {{"deploy", "-s", "h", "-u", "a", "-p", "b"}, "Invalid command -- deploy"},
        {{"install", "-u", "a", "-p", "b"}, "Missing -s,--subject argument."},
        {{"install", "-s", "h", "-u", "a", "-p", "b", "-i"}, "applies to start only"},
        {{"install", "-s", "h", "-u", "a", "-p"}, "Missing value of -p,--password."},
        {{"install", "extra", "-s", "h"}, "Invalid argument -- 'extra'"},
    };
    for (const auto &c : cases) {
        Result r = tools::run(VN_SSH_PATH, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    Result help = tools::run(VN_WIN_PATH, {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("vn_win status    -s <host>"), std::string::npos) << help.out;
}

}  // namespace
