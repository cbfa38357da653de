// vn_ssh deploys the real agent to a test host over real SSH (an OpenSSH
// server in a namespace of its own), where it registers with the real
// coordinator of the test and serves its target to the real vn_exa; vn_win
// refuses. The command lines are those the console's Deploy page runs.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ssh_host.h"
#include "subject_harness.h"
#include "tool_run.h"
#include "wait.h"

using tools::Json;
using tools::Result;
using tools::SshHost;
namespace fs = std::filesystem;

namespace {

const std::string SSH = VN_SSH_PATH;
const std::string WIN = VN_WIN_PATH;
const std::string COORD = VN_COORD_PATH;
const std::string EXA = VN_EXA_PATH;
const std::string EXAMINER = "examiner";
const std::string EXAMINER_PASSWORD = "examiner pass 5";

template <typename F> bool eventually(F condition, int timeout_s = 90)
{
    return vt::eventually(condition, timeout_s, 100);
}

// Watches every process's command line while it runs: a password must never
// show up in one, here or on the host (sudo, su, the host's scripts). The
// console hands vn_ssh its passwords as arguments, which vn_ssh blanks as it
// starts; those few microseconds of vn_ssh's own are left out.
class CommandLineWatch {
public:
    explicit CommandLineWatch(std::vector<std::string> secrets, std::string exempt = {})
        : secrets_(std::move(secrets)), exempt_(exempt.empty() ? std::string() : exempt + " ")
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                scan();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~CommandLineWatch()
    {
        stop_ = true;
        thread_.join();
    }
    std::string seen() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

private:
    void scan()
    {
        DIR *d = opendir("/proc");
        if (!d)
            return;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            std::string line = tools::read_text(std::string("/proc/") + e->d_name + "/cmdline");
            for (char &c : line)
                if (c == '\0')
                    c = ' ';
            if (!exempt_.empty() && line.rfind(exempt_, 0) == 0)
                continue;
            for (const auto &s : secrets_) {
                if (line.find(s) != std::string::npos) {
                    std::lock_guard<std::mutex> guard(lock_);
                    seen_ += line + "\n";
                }
            }
        }
        closedir(d);
    }
    std::vector<std::string> secrets_;
    std::string exempt_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::string seen_;
};

class DeployTest : public ::testing::Test {
protected:
    SshHost host;
    TempDir dir;
    std::string image;
    int coord_port = 0, agent_port = 0;
    bool coordinator_started = false;

    void SetUp() override
    {
        ASSERT_TRUE(install_settings());
        std::string why;
        ASSERT_TRUE(host.start(&why)) << why;
        coord_port = tools::free_port();
        agent_port = tools::free_port();
        Result set =
            tools::run(COORD, {"set", "-u", EXAMINER, "-p", EXAMINER_PASSWORD, "--port", std::to_string(coord_port)});
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        Result start = tools::run(COORD, {"start", "-d"});
        ASSERT_EQ(start.status, 0) << start.out << start.err;
        coordinator_started = true;
        // The host's administrator names what the agent serves, and where.
        image = dir.file("evidence.img");
        ASSERT_TRUE(write_file(image, random_bytes(3 << 20, 17)));
        ASSERT_TRUE(write_file(host.path("/etc/varnel/subject.args"),
                               "-l\n:" + std::to_string(agent_port) + "/subject\n-t\ndisk0=" + image + "\n"));
    }

    void TearDown() override
    {
        host.stop();
        if (coordinator_started)
            tools::run(COORD, {"stop"});
    }

    // The console's credential options.
    std::vector<std::string> password_login() const { return {"-u", SshHost::USER, "-p", SshHost::PASSWORD}; }
    std::vector<std::string> key_login() const
    {
        return {"-k", host.key_path(), "-w", SshHost::KEY_PASS_PHRASE, "-u", SshHost::USER, "-p", SshHost::PASSWORD};
    }

    Result ssh(const std::string &command, const std::vector<std::string> &credentials,
               std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {command, "-s", host.address()};
        args.insert(args.end(), credentials.begin(), credentials.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return tools::run(SSH, args);
    }

    // The status object, printed alone as the console reads it.
    std::pair<int64_t, int64_t> status(const std::vector<std::string> &credentials)
    {
        Result r = ssh("status", credentials, {"--json"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        Json j(r.out);
        EXPECT_TRUE(j.ok()) << r.out;
        return {j.num("is_executable_installed"), j.num("is_executable_started")};
    }

    std::string agent_url() const { return "127.0.0.1:" + std::to_string(agent_port) + "/subject"; }

    bool coordinator_lists_agent()
    {
        Result r = tools::run(EXA, {"cache", "--json"});
        return r.status == 0 && r.out.find("\"" + std::to_string(agent_port) + "\"") != std::string::npos;
    }

    // Mounts disk0 with vn_exa and compares it with the image.
    void expect_target_identical()
    {
        std::string mnt = dir.file("mnt");
        fs::create_directories(mnt);
        // The agent has just registered: its login waits for the
        // credentials that follow the registration, so the first mount works.
        Result m = tools::run(EXA, {"mount", "-s", agent_url(), "-t", "disk0", "-m", mnt, "-d"});
        ASSERT_EQ(m.status, 0) << m.out << m.err;
        std::string hostname;
        for (const auto &e : fs::directory_iterator(mnt))
            hostname = e.path().filename();
        std::string exported = mnt + "/" + hostname + "/disk0/disk0";
        EXPECT_EQ(sha256_file(exported), sha256_file(image));
        Result u = tools::run(EXA, {"umount", "-s", agent_url(), "-t", "disk0"});
        EXPECT_EQ(u.status, 0) << u.out << u.err;
    }

    std::string host_files() const
    {
        std::string list;
        for (const char *d : {"/usr/local", "/etc/varnel", "/etc/systemd/system", "/var/lib/varnel"})
            list += host.files_below(d);
        return list;
    }
};

TEST_F(DeployTest, TheAgentIsInstalledStartedServedStoppedAndRemovedWithoutATrace)
{
    std::string before = host_files();
    CommandLineWatch watch({SshHost::PASSWORD, SshHost::KEY_PASS_PHRASE, EXAMINER_PASSWORD}, SSH);
    std::string printed;

    Result install = ssh("install", password_login());
    printed += install.out + install.err;
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_NE(install.out.find("First contact with host " + host.address()), std::string::npos) << install.out;
    EXPECT_NE(install.out.find("Installed /usr/local/sbin/vn_subject."), std::string::npos) << install.out;
    EXPECT_NE(install.out.find("Installed /etc/varnel/settings.json."), std::string::npos) << install.out;
    EXPECT_EQ(status(key_login()), std::make_pair(int64_t(1), int64_t(0)));
    struct stat st {};
    ASSERT_EQ(stat(host.path("/etc/varnel/settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    Result start = ssh("start", password_login());
    printed += start.out + start.err;
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_NE(start.out.find("Started the agent in the background"), std::string::npos) << start.out;
    ASSERT_TRUE(eventually([this] { return coordinator_lists_agent(); })) << tools::run(EXA, {"cache"}).out;
    expect_target_identical();
    EXPECT_EQ(status(key_login()), std::make_pair(int64_t(1), int64_t(1)));

    Result stop = ssh("stop", key_login());
    printed += stop.out + stop.err;
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_NE(stop.out.find("Stopped the agent"), std::string::npos) << stop.out;
    EXPECT_EQ(status(key_login()), std::make_pair(int64_t(1), int64_t(0)));

    Result uninstall = ssh("uninstall", key_login());
    printed += uninstall.out + uninstall.err;
    ASSERT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
    EXPECT_NE(uninstall.out.find("Removed /usr/local/sbin/vn_subject."), std::string::npos) << uninstall.out;
    EXPECT_EQ(status(key_login()), std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(host_files(), before);
    EXPECT_EQ(tools::run("/usr/bin/find", {"/tmp", "-maxdepth", "1", "-name", "vn-deploy-*"}).out, "");

    EXPECT_EQ(watch.seen(), "");
    for (const std::string &secret : {std::string(SshHost::PASSWORD), std::string(SshHost::KEY_PASS_PHRASE)}) {
        EXPECT_EQ(printed.find(secret), std::string::npos);
        EXPECT_EQ(host.log().find(secret), std::string::npos);
    }
}

// The text after prefix up to the end of its line (or before stop).
std::string after(const std::string &text, const std::string &prefix, const std::string &stop = "\n")
{
    size_t at = text.find(prefix);
    if (at == std::string::npos)
        return "";
    at += prefix.size();
    return text.substr(at, text.find(stop, at) - at);
}

// Install pins the agent both ways before it ever registers: the host's
// agent pins the workstation key from its settings, and the coordinator
// pins the key the agent made on the host under the uuid install assigned.
// So another key claiming that uuid is refused even before the agent's
// first start, the agent's own first start is no first contact, and
// uninstall forgets the pin again.
TEST_F(DeployTest, ADeployedAgentIsPinnedBeforeItsFirstRegistrationAndUninstallForgetsIt)
{
    const std::string pins = "/var/lib/varnel/manager/identities";
    const std::string record = "/var/lib/varnel/ssh/deployed.json";
    Result install = ssh("install", password_login());
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    std::string fingerprint = after(install.out, "The agent's identity is ", ";");
    std::string uuid = after(install.out, "recorded it for subject ", " ");
    ASSERT_EQ(fingerprint.size(), 50u) << install.out;
    ASSERT_EQ(uuid.size(), 36u) << install.out;
    EXPECT_EQ(install.out.find("identity="), std::string::npos) << install.out;

    // The host holds its uuid, its own key and the workstation's public key.
    EXPECT_EQ(Json(read_file(host.path("/var/lib/varnel/agent/state.json"))).str("uuid"), uuid);
    EXPECT_EQ(Json(read_file(host.path("/etc/varnel/settings.json"))).str("workstation_identity"),
              workstation_identity_b64());
    struct stat st {};
    ASSERT_EQ(stat(host.path("/var/lib/varnel/agent/identity.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Json pinned(read_file(pins));
    ASSERT_TRUE(pinned.has(uuid.c_str())) << read_file(pins);
    EXPECT_EQ(Json(read_file(record)).child(host.address().c_str()).str("uuid"), uuid);

    // Another key with the deployed agent's uuid, before that agent ever
    // started: refused, never listed.
    std::string state = dir.file("impostor-state.json");
    ASSERT_TRUE(write_file(state, "{\"uuid\": \"" + uuid + "\"}\n", 0600));
    AgentProcess impostor;
    std::string why;
    ASSERT_TRUE(impostor.start({"-l", ":0/subject", "-t", "disk0=" + image, "-c",
                                "127.0.0.1:" + std::to_string(coord_port), "--tls", "--state", state, "-a", "1", "-v"},
                               &why))
        << why;
    EXPECT_TRUE(impostor.wait_output("coordinator refused request 1 with a0", 30)) << impostor.output();
    EXPECT_FALSE(coordinator_lists_agent());
    EXPECT_EQ(impostor.stop(), 0);

    // The deployed agent's first start is accepted as the known key: it is
    // listed under its uuid with the fingerprint install printed.
    Result start = ssh("start", password_login());
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    ASSERT_TRUE(eventually([this] { return coordinator_lists_agent(); })) << tools::run(EXA, {"cache"}).out;
    Json cache(tools::run(EXA, {"cache", "--json"}).out);
    auto subjects = cache.array("subjects");
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_EQ(subjects[0].str("uuid"), uuid);
    EXPECT_EQ(subjects[0].str("fingerprint"), fingerprint);
    EXPECT_EQ(Json(read_file(pins)).str(uuid.c_str()), pinned.str(uuid.c_str()));
    expect_target_identical();

    Result uninstall = ssh("uninstall", password_login());
    ASSERT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
    EXPECT_NE(uninstall.out.find("Forgot the agent's identity " + fingerprint + " (subject " + uuid + ")"),
              std::string::npos)
        << uninstall.out;
    EXPECT_FALSE(Json(read_file(pins)).has(uuid.c_str())) << read_file(pins);
    EXPECT_FALSE(Json(read_file(record)).has(host.address().c_str())) << read_file(record);
    EXPECT_FALSE(fs::exists(host.path("/var/lib/varnel/agent/identity.key")));
    EXPECT_FALSE(fs::exists(host.path("/etc/varnel/settings.json")));
}

// Installing again keeps the host's uuid; when the host's agent now has
// another key (the host was reinstalled, or is not the same machine), the
// pin is not replaced: install refuses with both fingerprints until the
// operator forgets it on purpose.
TEST_F(DeployTest, AReinstalledHostWithAnotherKeyIsRefusedUntilItsPinIsForgotten)
{
    Result first = ssh("install", password_login());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::string uuid = after(first.out, "recorded it for subject ", " ");
    std::string old_key = after(first.out, "The agent's identity is ", ";");
    Result again = ssh("install", key_login());
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(after(again.out, "recorded it for subject ", " "), uuid) << again.out;
    EXPECT_EQ(after(again.out, "The agent's identity is ", ";"), old_key) << again.out;

    ASSERT_TRUE(fs::remove(host.path("/var/lib/varnel/agent/identity.key")));
    Result rekeyed = ssh("install", password_login());
    EXPECT_EQ(rekeyed.status, 1) << rekeyed.out << rekeyed.err;
    std::string new_key = after(rekeyed.err, "has the identity ", ",");
    EXPECT_EQ(new_key.size(), 50u) << rekeyed.err;
    EXPECT_NE(new_key, old_key);
    EXPECT_NE(rekeyed.err.find("subject " + uuid + " is recorded with " + old_key +
                               "; if that host was re-keyed on "
                               "purpose, run vn_coord forget -u " +
                               uuid),
              std::string::npos)
        << rekeyed.err;
    EXPECT_NE(read_file("/var/lib/varnel/manager/identities").find(uuid), std::string::npos);

    ASSERT_EQ(tools::run(COORD, {"forget", "-u", uuid}).status, 0);
    Result accepted = ssh("install", password_login());
    ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err;
    EXPECT_EQ(after(accepted.out, "The agent's identity is ", ";"), new_key) << accepted.out;
}

// Install records the agent's identity with the running coordinator: with
// none running it refuses before it touches the host.
TEST_F(DeployTest, InstallRefusesWhileTheCoordinatorIsNotRunning)
{
    ASSERT_EQ(tools::run(COORD, {"stop"}).status, 0);
    coordinator_started = false;
    Result install = ssh("install", password_login());
    EXPECT_EQ(install.status, 1) << install.out << install.err;
    EXPECT_NE(install.err.find("The coordinator is not running on this workstation"), std::string::npos) << install.err;
    EXPECT_EQ(status(password_login()), std::make_pair(int64_t(0), int64_t(0)));
}

TEST_F(DeployTest, PasswordsGivenOnStandardInputAppearOnNoCommandLineAtAll)
{
    CommandLineWatch watch({SshHost::PASSWORD, SshHost::KEY_PASS_PHRASE});
    Result r = tools::run_with_input(
        SSH,
        {"status", "--json", "-s", host.address(), "-k", host.key_path(), "-w", "-", "-u", SshHost::USER, "-p", "-"},
        std::string(SshHost::KEY_PASS_PHRASE) + "\n" + SshHost::PASSWORD + "\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json j(r.out);
    EXPECT_EQ(j.num("is_executable_installed"), 0) << r.out;
    EXPECT_EQ(watch.seen(), "");
    Result missing = tools::run_with_input(SSH, {"status", "-s", host.address(), "-u", SshHost::USER, "-p", "-"}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Missing the value of --password on standard input.\n");
}

TEST_F(DeployTest, AnInfiniteSubjectGetsTheExaminerLoginDigestAndNoWorkstationSecret)
{
    ASSERT_EQ(ssh("install", password_login()).status, 0);
    Result start = ssh("start", password_login(), {"-i"});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    std::string credentials = tools::read_text(host.path("/etc/varnel/credentials.json"));
    EXPECT_NE(credentials.find(sha512_hex(EXAMINER + ":" + EXAMINER_PASSWORD)), std::string::npos) << credentials;
    // The host's settings hold the channel secrets, but not the secret that
    // unlocks the passwords stored on the workstation.
    Json mine(tools::read_text("/etc/varnel/settings.json"));
    Json theirs(tools::read_text(host.path("/etc/varnel/settings.json")));
    ASSERT_TRUE(mine.ok() && theirs.ok());
    EXPECT_EQ(theirs.str("channel_key"), mine.str("channel_key"));
    EXPECT_EQ(theirs.str("verification_block"), mine.str("verification_block"));
    EXPECT_NE(theirs.str("obfuscation_secret"), mine.str("obfuscation_secret"));
    ASSERT_TRUE(eventually([this] { return coordinator_lists_agent(); }));
    Result uninstall = ssh("uninstall", password_login());
    EXPECT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
    EXPECT_NE(uninstall.out.find("Stopped the agent"), std::string::npos) << uninstall.out;
    EXPECT_FALSE(tools::exists(host.path("/etc/varnel/credentials.json")));
}

TEST_F(DeployTest, SuElevatesWithTheRootPasswordOnItsTerminal)
{
    std::vector<std::string> su = {"-r", SshHost::ROOT_PASSWORD, "-u", SshHost::USER, "-p", SshHost::PASSWORD};
    Result install = ssh("install", su);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_EQ(status(su), std::make_pair(int64_t(1), int64_t(0)));
    Result wrong = ssh("status", {"-r", "not the root password", "-u", SshHost::USER, "-p", SshHost::PASSWORD});
    EXPECT_EQ(wrong.status, 3) << wrong.out << wrong.err;
    EXPECT_NE(wrong.err.find("Failed to gain administrative rights"), std::string::npos) << wrong.err;
    EXPECT_EQ(ssh("uninstall", su).status, 0);
}

TEST_F(DeployTest, RefusedLoginsAndUnreachableHostsFailWithTheirReason)
{
    ASSERT_EQ(ssh("status", password_login()).status, 0);  // first contact recorded
    struct Case {
        const char *label;
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    std::string unreachable = "127.0.0.1:" + std::to_string(tools::free_port());
    std::vector<Case> cases = {
        {"wrong password", {"-s", host.address(), "-u", SshHost::USER, "-p", "wrong"}, 3, "Failed to log into host"},
        {"wrong key pass phrase",
         {"-s", host.address(), "-k", host.key_path(), "-w", "wrong", "-u", SshHost::USER, "-p", SshHost::PASSWORD},
         3,
         "Failed to read private key"},
        {"wrong sudo password",
         {"-s", host.address(), "-k", host.key_path(), "-w", SshHost::KEY_PASS_PHRASE, "-u", SshHost::USER, "-p",
          "wrong"},
         3,
         "Failed to gain administrative rights"},
        {"unknown user", {"-s", host.address(), "-u", "nobody-here", "-p", "x"}, 3, "Failed to log into host"},
        {"unreachable host",
         {"-s", unreachable, "-u", SshHost::USER, "-p", SshHost::PASSWORD},
         2,
         "Failed to connect to host"},
        {"invalid host", {"-s", "-oProxyCommand=x", "-u", SshHost::USER, "-p", "x"}, 1, "Invalid host"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"install"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = tools::run(SSH, args);
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
        EXPECT_EQ(r.out.find("Installed"), std::string::npos) << c.label;
    }
    EXPECT_FALSE(tools::exists(host.path("/usr/local/sbin/vn_subject")));
}

TEST_F(DeployTest, AChangedHostKeyIsRefused)
{
    ASSERT_EQ(ssh("status", password_login()).status, 0);
    std::string why;
    ASSERT_TRUE(host.restart_with_new_host_key(&why)) << why;
    Result r = ssh("install", password_login());
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("differs from the one recorded"), std::string::npos) << r.err;
    EXPECT_FALSE(tools::exists(host.path("/usr/local/sbin/vn_subject")));
}

TEST(DeployWindows, EveryCommandIsRefusedWithTheReason)
{
    for (const char *command : {"install", "start", "stop", "uninstall", "status"}) {
        Result r = tools::run(WIN, {command, "-s", "winhost", "-u", "admin", "-p", "pw"});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.err, "Windows hosts are not supported by this installation.\n") << command;
        EXPECT_EQ(r.out, "") << command;
    }
}

}  // namespace
