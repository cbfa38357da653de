// vn_ace: the command lines the console runs for subjects with stored
// credentials, and the JSON it reads from the listings.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tool_run.h"

using tools::Json;
using tools::Result;

namespace {

const std::string ACE = VN_ACE_PATH;
const std::string STATE = "/var/lib/varnel/ace";

Result ace(const std::vector<std::string> &args)
{
    return tools::run(ACE, args);
}

// The console decodes the whole output of a JSON command (standard error
// joined): it must be the JSON text alone.
Json listing(const std::vector<std::string> &args)
{
    Result r = ace(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Json j(r.out);
    EXPECT_TRUE(j.ok()) << r.out;
    return j;
}

// Running, not a zombie left for the system to reap.
bool alive(pid_t pid)
{
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    std::string stat = tools::read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class AceTest : public ::testing::Test {
protected:
    std::string base;  // mount directory
    std::vector<pid_t> holders;

    void SetUp() override
    {
        std::filesystem::remove_all(STATE);
        char name[] = "/var/lib/varnel/ace-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        base = name;
    }

    void TearDown() override
    {
        for (pid_t pid : holders)
            if (alive(pid))
                kill(pid, SIGKILL);
        std::filesystem::remove_all(base);
    }

    pid_t mounted_pid(const std::string &url, const std::string &target)
    {
        for (auto &t : listing({"cache", "--json", "-s", url}).array("targets"))
            if (t.str("name") == target && t.has("pid"))
                return pid_t(std::stol(t.str("pid")));
        return 0;
    }
};

TEST_F(AceTest, AddedSubjectsAreListedWithTheSubjectMembers)
{
    struct Case {
        std::string address;
        std::vector<std::string> extra;
        std::string hostname, port, path, url;
    } cases[] = {
        {"10.0.0.5", {"-v"}, "10.0.0.5", "5682", "/subject", "10.0.0.5:5682/subject"},
        {"host.lab:7000", {}, "host.lab", "7000", "/subject", "host.lab:7000/subject"},
        {"host2/agent", {}, "host2", "5682", "/agent", "host2:5682/agent"},
        {"[fe80::1]:443/x", {}, "fe80::1", "443", "/x", "fe80::1:443/x"},
        {"::1", {}, "::1", "5682", "/subject", "::1:5682/subject"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"add", "-s", c.address, "-u", "user", "-p", "pw"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = ace(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Added subject " + c.url + ".\n");
    }
    Json j = listing({"cache", "--json"});
    auto subjects = j.array("subjects");
    ASSERT_EQ(subjects.size(), std::size(cases));
    for (size_t i = 0; i < subjects.size(); i++) {
        const Json &s = subjects[i];
        SCOPED_TRACE(cases[i].address);
        EXPECT_EQ(s.str("hostname"), cases[i].hostname);
        EXPECT_EQ(s.str("address"), cases[i].hostname);
        EXPECT_EQ(s.str("port"), cases[i].port);
        EXPECT_EQ(s.str("path"), cases[i].path);
        EXPECT_EQ(s.str("module"), "infinite");
        for (const char *key : {"version", "platform", "subject_type", "seconds"})
            EXPECT_NE(s.str(key), "<missing>") << key;
        EXPECT_GT(std::stoull(s.str("seconds")), 130000000000000000ULL);  // after 2012
        // Credentials stay in the tool.
        EXPECT_FALSE(s.has("username"));
        EXPECT_FALSE(s.has("password"));
    }
    // The password is stored, obfuscated: never as typed.
    std::string file = tools::read_text(STATE + "/subjects.json");
    EXPECT_NE(file.find("\"user\""), std::string::npos);
    EXPECT_EQ(file.find("\"pw\""), std::string::npos);
}

TEST_F(AceTest, AddingAgainUpdatesTheSubject)
{
    ASSERT_EQ(ace({"add", "-s", "h1", "-u", "a", "-p", "one"}).status, 0);
    Result r = ace({"add", "-s", "h1:5682/subject", "-u", "b", "-p", "two", "-v"});
    EXPECT_EQ(r.out, "Updated subject h1:5682/subject.\n");
    EXPECT_EQ(listing({"cache", "--json"}).array("subjects").size(), 1u);
    // The new credentials are the ones that log in.
    EXPECT_EQ(ace({"mount", "-s", "h1", "-t", "disk1", "-m", base, "-u", "a", "-p", "one", "-d"}).status, 3);
    Result m = ace({"mount", "-s", "h1", "-t", "disk1", "-m", base, "-u", "b", "-p", "two", "-d"});
    EXPECT_EQ(m.status, 0) << m.err;
    holders.push_back(mounted_pid("h1", "disk1"));
}

TEST_F(AceTest, RefusedAddresses)
{
    for (const char *address : {"", "h:0", "h:65536", "h:12ab", "h/a/b", "h/", "[::1", "../x", "h:1:2:/p/q"}) {
        SCOPED_TRACE(address);
        EXPECT_NE(ace({"add", "-s", address, "-u", "a", "-p", "b"}).status, 0);
    }
    EXPECT_EQ(listing({"cache", "--json"}).array("subjects").size(), 0u);
}

TEST_F(AceTest, TargetsOfASubject)
{
    ASSERT_EQ(ace({"add", "-s", "h1", "-u", "a", "-p", "b"}).status, 0);
    // By url, host name or address, as the console and a user name it.
    for (const char *name : {"h1:5682/subject", "h1"}) {
        auto targets = listing({"cache", "--json", "-s", name}).array("targets");
        ASSERT_EQ(targets.size(), 2u);
        EXPECT_EQ(targets[0].str("name"), "disk0");
        EXPECT_EQ(targets[0].str("block_count"), "41943040");  // a decimal string
        EXPECT_EQ(targets[0].num("block_size"), 512);           // an integer
        EXPECT_FALSE(targets[0].has("pid"));
        EXPECT_FALSE(targets[0].has("mount_path"));
    }
    Result r = ace({"cache", "--json", "-s", "nobody"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
}

// Mount in the background, list it as active with pid and mount path,
// unmount: the mount's process and mount point are gone again.
TEST_F(AceTest, MountActiveUmount)
{
    ASSERT_EQ(ace({"add", "-s", "h1", "-u", "a", "-p", "b"}).status, 0);
    EXPECT_EQ(listing({"active", "--json"}).array("subjects").size(), 0u);

    Result m = ace({"mount", "-s", "h1:5682/subject", "-t", "disk0", "-m", base, "-u", "a", "-p", "b", "-d"});
    ASSERT_EQ(m.status, 0) << m.err;
    pid_t pid = mounted_pid("h1", "disk0");
    holders.push_back(pid);
    EXPECT_TRUE(alive(pid));
    std::string point = base + "/h1/disk0";
    EXPECT_TRUE(std::filesystem::is_directory(point));

    Json active = listing({"active", "--json"});
    auto subjects = active.array("subjects");
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_EQ(subjects[0].str("hostname"), "h1");
    auto targets = subjects[0].array("targets");
    ASSERT_EQ(targets.size(), 1u);  // only the mounted target
    EXPECT_EQ(targets[0].str("name"), "disk0");
    EXPECT_EQ(targets[0].str("pid"), std::to_string(pid));
    EXPECT_EQ(targets[0].str("mount_path"), point);

    // Mounted once only.
    EXPECT_EQ(ace({"mount", "-s", "h1", "-t", "disk0", "-m", base, "-d"}).status, 9);

    Result u = ace({"umount", "-s", "h1:5682/subject", "-t", "disk0"});
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(tools::exists(point));
    EXPECT_FALSE(tools::exists(base + "/h1"));
    EXPECT_EQ(listing({"active", "--json"}).array("subjects").size(), 0u);
    EXPECT_EQ(ace({"umount", "-s", "h1", "-t", "disk0"}).status, 11);
}

// A mount whose process has gone counts as not mounted.
TEST_F(AceTest, MountWhoseProcessIsGoneIsNotListed)
{
    ASSERT_EQ(ace({"add", "-s", "h1", "-u", "a", "-p", "b"}).status, 0);
    ASSERT_EQ(ace({"mount", "-s", "h1", "-t", "disk0", "-m", base, "-d"}).status, 0);
    pid_t pid = mounted_pid("h1", "disk0");
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    for (int i = 0; i < 200 && alive(pid); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mounted_pid("h1", "disk0"), 0);
    EXPECT_EQ(listing({"active", "--json"}).array("subjects").size(), 0u);
}

TEST_F(AceTest, MountFailures)
{
    ASSERT_EQ(ace({"add", "-s", "h1", "-u", "a", "-p", "b"}).status, 0);
    ASSERT_TRUE(std::filesystem::create_directories(base + "/h1/disk1/busy"));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {"no such subject", {"-s", "h2", "-t", "disk0"}, 10},
        {"no such target", {"-s", "h1", "-t", "disk9"}, 6},
        {"wrong password", {"-s", "h1", "-t", "disk0", "-u", "a", "-p", "c"}, 3},
        {"wrong user", {"-s", "h1", "-t", "disk0", "-u", "z", "-p", "b"}, 3},
        {"mount point not empty", {"-s", "h1", "-t", "disk1"}, 9},
        {"no target given", {"-s", "h1"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"mount"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-m", base, "-d"});
        Result r = ace(args);
        EXPECT_EQ(r.status, c.exit) << r.err;
    }
    EXPECT_EQ(listing({"active", "--json"}).array("subjects").size(), 0u);
}

// A "tactical" subject needs no credentials; stop ends its mounts and it
// cannot be reached until it is added again.
TEST_F(AceTest, TacticalSubjectStop)
{
    ASSERT_EQ(ace({"add", "-s", "t1", "-u", "a", "-p", "b", "-e", "tactical"}).status, 0);
    EXPECT_EQ(listing({"cache", "--json"}).array("subjects")[0].str("module"), "tactical");
    ASSERT_EQ(ace({"mount", "-s", "t1", "-t", "disk0", "-m", base, "-u", "x", "-p", "y", "-d"}).status, 0);
    pid_t pid = mounted_pid("t1", "disk0");
    holders.push_back(pid);

    Result s = ace({"stop", "-s", "t1:5682/subject"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "Subject t1:5682/subject was told to stop.\n");
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(listing({"active", "--json"}).array("subjects").size(), 0u);
    EXPECT_EQ(ace({"mount", "-s", "t1", "-t", "disk0", "-m", base, "-d"}).status, 2);

    ASSERT_EQ(ace({"add", "-s", "t1", "-u", "a", "-p", "b", "-e", "tactical"}).status, 0);
    EXPECT_EQ(ace({"mount", "-s", "t1", "-t", "disk0", "-m", base, "-d"}).status, 0);
    holders.push_back(mounted_pid("t1", "disk0"));
}

TEST_F(AceTest, StopChecksCredentials)
{
    ASSERT_EQ(ace({"add", "-s", "h1", "-u", "a", "-p", "b"}).status, 0);
    EXPECT_EQ(ace({"stop", "-s", "h1", "-u", "a", "-p", "wrong"}).status, 3);
    EXPECT_EQ(ace({"stop", "-s", "h1", "-u", "a", "-p", "b"}).status, 0);
    EXPECT_EQ(ace({"stop", "-s", "h9"}).status, 10);
}

TEST_F(AceTest, RemoveEndsMountsAndDropsTheSubject)
{
    ASSERT_EQ(ace({"add", "-s", "h1", "-u", "a", "-p", "b"}).status, 0);
    ASSERT_EQ(ace({"add", "-s", "h2:6000", "-u", "a", "-p", "b"}).status, 0);
    ASSERT_EQ(ace({"mount", "-s", "h1", "-t", "disk0", "-m", base, "-d"}).status, 0);
    pid_t pid = mounted_pid("h1", "disk0");
    holders.push_back(pid);

    // The console removes by url, or by host after undeploying an agent.
    Result r = ace({"remove", "-s", "h1:5682/subject"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(ace({"remove", "-s", "h2", "-v"}).status, 0);
    EXPECT_EQ(listing({"cache", "--json"}).array("subjects").size(), 0u);
    EXPECT_EQ(ace({"remove", "-s", "h2"}).status, 10);
}

TEST_F(AceTest, CommandLineErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "Missing command"},
        {{"list"}, "Invalid command -- list"},
        {{"add", "-s", "h"}, "Missing -s,--subject, -u,--username or -p,--password argument."},
        {{"cache", "--bogus"}, "Invalid option -- --bogus."},
        {{"cache", "-s", "a", "-s", "b"}, "given twice"},
    };
    for (const auto &c : cases) {
        Result r = ace(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
