// vn_ace against a real vn_subject agent registered with the real vn_coord,
// and against one that never registered with any (a direct subject, with no
// coordinator running): what the console's Subjects page runs for subjects
// with stored credentials, mounts through the real vn_exa and imaging
// through the real vn_img included.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "ssh_host.h"
#include "subject_harness.h"
#include "tool_run.h"
#include "vn_identity.h"
#include "vn_pwd.h"
#include "wait.h"

using tools::Json;
using tools::Result;
namespace fs = std::filesystem;

namespace {

const std::string ACE = VN_ACE_PATH;
const std::string COORD = VN_COORD_PATH;
const std::string EXA = VN_EXA_PATH;
const std::string USER = "examiner";
const std::string PASSWORD = "stored pass 77";
const std::string AGENT_KEY = "/var/lib/varnel/agent/identity.key";  // beside the agent's default state file

template <typename F> bool eventually(F condition, int timeout_s = 90)
{
    return vt::eventually(condition, timeout_s, 100);
}

Result ace(const std::vector<std::string> &args)
{
    return tools::run(ACE, args);
}

// The console decodes the whole output of a JSON command: the JSON alone.
Json listing(const std::vector<std::string> &args)
{
    Result r = ace(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Json j(r.out);
    EXPECT_TRUE(j.ok()) << r.out;
    return j;
}

// A password as vn_ace stores it (obfuscated as in the configuration file).
std::string stored_password(const std::string &password)
{
    vn_json_obj *o = nullptr;
    vn_string clear{const_cast<char *>(password.data()), password.size()};
    const char *text = nullptr;
    uint64_t length = 0;
    std::string hidden;
    if (vn_json_obj_init(&o) == 0 && vn_json_obj_pwd(o, "p", &clear) == 0 &&
        vn_json_obj_get_string(o, "p", &text, &length) == 0)
        hidden.assign(text, length);
    vn_json_obj_deit(&o);
    return hidden;
}

// The subject list as an earlier add left it, whatever the agents say now
// (one went away, one changed its password): add itself stores only a
// subject it could log into.
struct StoredSubject {
    std::string address, port, user, password;
};
bool store_subjects(const std::vector<StoredSubject> &list)
{
    std::string text = "{\"subjects\": [";
    for (size_t i = 0; i < list.size(); i++)
        text += std::string(i ? ", " : "") + "{\"address\": \"" + list[i].address + "\", \"port\": \"" + list[i].port +
                "\", \"path\": \"/subject\", \"username\": \"" + list[i].user + "\", \"password\": \"" +
                stored_password(list[i].password) + "\"}";
    return tools::write_text("/var/lib/varnel/ace/subjects.json", text + "]}", 0600);
}

class AceTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<AgentProcess> agent;
    std::string disk, usb, url;
    bool coordinator_started = false;

    void SetUp() override
    {
        ASSERT_TRUE(install_settings());
        // vn_ace finds vn_exa on PATH, as the console finds its tools.
        std::string exa_dir = fs::path(EXA).parent_path();
        const char *path = getenv("PATH");
        setenv("PATH", (exa_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        int coord_port = tools::free_port();
        Result set = tools::run(COORD, {"set", "-u", USER, "-p", PASSWORD, "--port", std::to_string(coord_port)});
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        Result start = tools::run(COORD, {"start", "-d"});
        ASSERT_EQ(start.status, 0) << start.out << start.err;
        coordinator_started = true;
        disk = dir.file("disk0.img");
        usb = dir.file("usb0.img");
        ASSERT_TRUE(write_file(disk, random_bytes(16 << 20, 3)));
        ASSERT_TRUE(write_file(usb, random_bytes(4 << 20, 4)));
        agent = std::make_unique<AgentProcess>();
        std::string why;
        ASSERT_TRUE(agent->start({"-l", ":0/subject", "-t", "disk0=" + disk, "-t", "usb0=" + usb, "-b", "4096", "-c",
                                  "127.0.0.1:" + std::to_string(coord_port), "--hostname", "acehost"},
                                 &why))
            << why;
        url = "127.0.0.1:" + std::to_string(agent->port()) + "/subject";
        // Mounts need the subject in the coordinator's cache.
        ASSERT_TRUE(eventually([this] { return tools::run(EXA, {"cache"}).out.find(url) != std::string::npos; }));
    }

    void TearDown() override
    {
        agent.reset();
        if (coordinator_started)
            tools::run(COORD, {"stop"});
    }
};

TEST_F(AceTest, AStoredSubjectIsListedWithWhatTheAgentReportsAndItsRealTargets)
{
    Result add = ace({"add", "-s", url, "-u", USER, "-p", PASSWORD});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "Added subject " + url + ".\n");

    auto subjects = listing({"cache", "--json"}).array("subjects");
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_EQ(subjects[0].str("hostname"), "acehost");
    EXPECT_EQ(subjects[0].str("address"), "127.0.0.1");
    EXPECT_EQ(subjects[0].str("port"), std::to_string(agent->port()));
    EXPECT_EQ(subjects[0].str("path"), "/subject");
    for (const char *member : {"module", "version", "platform", "subject_type", "seconds"})
        EXPECT_TRUE(subjects[0].has(member)) << member;

    auto targets = listing({"cache", "--json", "-s", url}).array("targets");
    ASSERT_EQ(targets.size(), 2u);
    std::map<std::string, std::pair<std::string, int64_t>> seen;
    for (auto &t : targets)
        seen[t.str("name")] = {t.str("block_count"), t.num("block_size")};
    EXPECT_EQ(seen["disk0"], std::make_pair(std::string("4096"), int64_t(4096)));
    EXPECT_EQ(seen["usb0"], std::make_pair(std::string("1024"), int64_t(4096)));

    // The password is kept obfuscated, in a file only root reads.
    struct stat st {};
    ASSERT_EQ(stat("/var/lib/varnel/ace/subjects.json", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tools::read_text("/var/lib/varnel/ace/subjects.json").find(PASSWORD), std::string::npos);
    ASSERT_EQ(stat("/var/lib/varnel/ace", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AceTest, AMountIsByteIdenticalListedAsActiveAndEnds)
{
    ASSERT_EQ(ace({"add", "-s", url, "-u", USER, "-p", PASSWORD}).status, 0);
    std::string mnt = dir.file("mnt");
    fs::create_directories(mnt);
    Result mount = ace({"mount", "-s", url, "-t", "usb0", "-m", mnt, "-d"});
    ASSERT_EQ(mount.status, 0) << mount.out << mount.err;
    EXPECT_EQ(sha256_file(mnt + "/acehost/usb0/usb0"), sha256_file(usb));

    auto active = listing({"active", "--json"}).array("subjects");
    ASSERT_EQ(active.size(), 1u);
    auto mounted = active[0].array("targets");
    ASSERT_EQ(mounted.size(), 1u);
    EXPECT_EQ(mounted[0].str("name"), "usb0");
    for (auto &t : listing({"cache", "--json", "-s", url}).array("targets"))
        EXPECT_EQ(t.has("pid"), t.str("name") == "usb0") << t.str("name");
    // No credentials file of the call is left behind.
    for (const auto &e : fs::directory_iterator("/var/lib/varnel/ace"))
        EXPECT_EQ(e.path().filename().string().rfind("call-", 0), std::string::npos) << e.path();

    Result umount = ace({"umount", "-s", url, "-t", "usb0"});
    EXPECT_EQ(umount.status, 0) << umount.out << umount.err;
    EXPECT_TRUE(listing({"active", "--json"}).array("subjects").empty());

    Result stop = ace({"stop", "-s", url});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(agent->wait_exit(60), 0);
}

TEST_F(AceTest, AgentsThatCannotBeReachedOrRefuseTheLoginAreErrors)
{
    std::string gone_port = std::to_string(tools::free_port());
    std::string gone = "127.0.0.1:" + gone_port + "/subject";
    ASSERT_EQ(ace({"add", "-s", url, "-u", USER, "-p", PASSWORD}).status, 0);
    std::string refused = "localhost:" + std::to_string(agent->port()) + "/subject";
    ASSERT_TRUE(store_subjects({{"127.0.0.1", std::to_string(agent->port()), USER, PASSWORD},
                                {"127.0.0.1", gone_port, USER, PASSWORD},
                                {"localhost", std::to_string(agent->port()), USER, "wrong"}}));
    std::string mnt = dir.file("mnt");
    fs::create_directories(mnt);
    struct Case {
        const char *label;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {"targets of an unreachable agent", {"cache", "--json", "-s", gone}, 2, "Failed to connect to subject"},
        {"mount of an unreachable agent", {"mount", "-s", gone, "-t", "disk0", "-m", mnt, "-d"}, -2, ""},
        {"targets with a refused login", {"cache", "--json", "-s", refused}, 3, "Failed to log into subject"},
        {"an unknown subject", {"cache", "--json", "-s", "10.9.9.9:1/x"}, 10, "does not exist"},
        {"an invalid address", {"add", "-s", "host:99999", "-u", "u", "-p", "p"}, 1, "Invalid subject address"},
        // add logs in first and stores nothing it could not log into.
        {"add of an unreachable agent",
         {"add", "-s", "127.0.0.1:" + std::to_string(tools::free_port())},
         2,
         "Failed to connect to subject 127.0.0.1:"},
        {"add with a refused login",
         {"add", "-s", url, "-u", USER, "-p", "wrong"},
         3,
         "Failed to log into subject -- " + USER + " @ " + url + ".\nSubject " + url + " was not added."},
    };
    for (auto &c : cases)
        if (c.args[0] == "add" && c.args.size() == 3)
            c.args.insert(c.args.end(), {"-u", USER, "-p", PASSWORD});
    for (const auto &c : cases) {
        Result r = ace(c.args);
        if (c.status == -2)
            EXPECT_NE(r.status, 0) << c.label << ": " << r.out << r.err;
        else
            EXPECT_EQ(r.status, c.status) << c.label << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.label << ": " << r.out << r.err;
        EXPECT_EQ(r.out.find("Mounted"), std::string::npos) << c.label;
    }
    // The listing of all subjects shows those online, as the coordinator's does.
    auto subjects = listing({"cache", "--json"}).array("subjects");
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_EQ(subjects[0].str("port"), std::to_string(agent->port()));
    Result text = ace({"cache"});
    EXPECT_NE(text.status, 0);
    EXPECT_NE(text.err.find("Failed to connect to subject " + gone), std::string::npos) << text.err;
    // The refused add left the stored login as it was.
    EXPECT_EQ(listing({"cache", "--json", "-s", url}).array("targets").size(), 2u);
}

TEST_F(AceTest, ASubjectIsStoredOnlyOnceItsLoginWorksAtTheAgentsDefaultEndpointAndRemoved)
{
    // A host that does not answer is not stored; the message names the
    // agent's default endpoint.
    Result away = ace({"add", "-s", "web1.example.org", "-u", USER, "-p", PASSWORD, "-v"});
    EXPECT_EQ(away.status, 2) << away.out << away.err;
    EXPECT_EQ(away.out, "");
    EXPECT_NE(away.err.find("Failed to connect to subject web1.example.org:5682/subject.\n"
                            "Subject web1.example.org:5682/subject was not added.\n"),
              std::string::npos)
        << away.err;
    EXPECT_EQ(ace({"remove", "-s", "web1.example.org"}).status, 10);

    // Without a path, the agent's default path.
    std::string address = "127.0.0.1:" + std::to_string(agent->port());
    Result add = ace({"add", "-s", address, "-u", USER, "-p", PASSWORD, "-v"});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "Added subject " + url + ".\n");
    Result again = ace({"add", "-s", url, "-u", USER, "-p", PASSWORD, "-v"});
    EXPECT_EQ(again.out, "Updated subject " + url + ".\n");
    Result remove = ace({"remove", "-s", url, "-v"});
    EXPECT_EQ(remove.status, 0) << remove.err;
    EXPECT_EQ(remove.out, "Removed subject " + url + ".\n");
    EXPECT_EQ(ace({"remove", "-s", url}).status, 10);
}

// The fingerprint of the identity key at path, created there when missing
// (an agent given that state directory proves this key).
std::string fingerprint_of_key(const std::string &path)
{
    vn_identity *identity = nullptr;
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    char text[VN_FINGERPRINT_SIZE] = "";
    if (vn_identity_load(&identity, path.c_str()) == 0 && vn_identity_public_(identity, key) == 0)
        vn_identity_fingerprint(key, text);
    vn_identity_deit(&identity);
    return text;
}

// vn_ace pins its direct subjects: the first add records the agent's
// identity; another agent at that address (the attack: posing as the
// subject) is refused with both fingerprints until the operator forgets the
// recorded one.
TEST_F(AceTest, TheFirstAddPinsTheAgentsIdentityAndOnlyForgetReKeysIt)
{
    std::string first = fingerprint_of_key(AGENT_KEY);
    ASSERT_FALSE(first.empty());
    Result add = ace({"add", "-s", url, "-u", USER, "-p", PASSWORD});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "Added subject " + url + ".\n");
    EXPECT_NE(add.err.find("Recorded the identity " + first + " of subject " + url + ".\n"), std::string::npos)
        << add.err;
    auto subjects = listing({"cache", "--json"}).array("subjects");
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_EQ(subjects[0].str("fingerprint"), first);
    Result text = ace({"cache"});
    EXPECT_EQ(text.out.rfind("name,platform,url,version,fingerprint\n", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("\"" + url + "\","), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(",\"" + first + "\"\n"), std::string::npos) << text.out;

    // Another machine, its own key, takes over the agent's address.
    int port = agent->port();
    agent.reset();
    std::string other_state = dir.file("other") + "/state.json";
    std::string second = fingerprint_of_key(dir.file("other") + "/" + VN_IDENTITY_FILE_NAME);
    ASSERT_FALSE(second.empty());
    ASSERT_NE(second, first);
    // It claims the subject's uuid (its state file holds the one the agent
    // was registered under), as a machine posing as the subject would.
    std::string first_state = read_file("/var/lib/varnel/agent/state.json");
    size_t at = first_state.find("\"uuid\"");
    at = at == std::string::npos ? at : first_state.find('"', first_state.find(':', at));
    ASSERT_NE(at, std::string::npos) << first_state;
    std::string uuid = first_state.substr(at + 1, first_state.find('"', at + 1) - at - 1);
    ASSERT_EQ(uuid.size(), 36u) << first_state;
    ASSERT_TRUE(write_file(other_state, "{\"uuid\": \"" + uuid + "\"}", 0600));
    std::string credentials = dir.file("credentials.json");
    ASSERT_TRUE(write_file(credentials, "{\"username\": \"" + USER + "\", \"password\": \"" + PASSWORD + "\"}", 0600));
    agent = std::make_unique<AgentProcess>();
    std::string why;
    ASSERT_TRUE(agent->start({"-l", ":" + std::to_string(port) + "/subject", "-t", "disk0=" + disk, "--hostname",
                              "acehost", "--state", other_state, "--credentials", credentials},
                             &why))
        << why;
    std::string changed =
        "The identity of subject " + url + " has changed: it proved " + second + ", but vn_ace recorded " + first + ".";
    const struct {
        const char *label;
        std::vector<std::string> args;
    } refused[] = {
        {"add again", {"add", "-s", url, "-u", USER, "-p", PASSWORD}},
        {"its targets", {"cache", "-s", url}},
        {"all subjects", {"cache"}},
    };
    for (const auto &c : refused) {
        Result r = ace(c.args);
        EXPECT_EQ(r.status, 2) << c.label << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(changed), std::string::npos) << c.label << ": " << r.err;
        EXPECT_EQ(r.out.find("acehost"), std::string::npos) << c.label << ": " << r.out;
    }
    EXPECT_EQ(listing({"cache", "--json"}).array("subjects").size(), 0u);

    // The operator re-keys the subject: the next add records the new key.
    Result forget = ace({"forget", "-s", url});
    EXPECT_EQ(forget.status, 0) << forget.err;
    EXPECT_EQ(forget.out,
              "Forgot the identity " + first + " of subject " + url + "; the next add records the one it proves.\n");
    Result rekeyed = ace({"add", "-s", url, "-u", USER, "-p", PASSWORD});
    ASSERT_EQ(rekeyed.status, 0) << rekeyed.err;
    EXPECT_EQ(rekeyed.out, "Updated subject " + url + ".\n");
    EXPECT_NE(rekeyed.err.find("Recorded the identity " + second + " of subject " + url + ".\n"), std::string::npos)
        << rekeyed.err;
    subjects = listing({"cache", "--json"}).array("subjects");
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_EQ(subjects[0].str("fingerprint"), second);
    EXPECT_EQ(ace({"forget", "-s", "10.9.9.9:1/x"}).status, 10);
}

}  // namespace

namespace {

const std::string IMG = VN_IMG_PATH;

// A direct subject: an agent that serves from a credentials file and has
// never registered with any coordinator; none runs on this workstation.
class DirectSubject : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<AgentProcess> agent;
    std::string disk, credentials, url, mnt;
    int port = 0;

    void SetUp() override
    {
        ASSERT_TRUE(install_settings());
        std::string exa_dir = fs::path(EXA).parent_path();
        const char *path = getenv("PATH");
        setenv("PATH", (exa_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        fs::remove_all("/var/lib/varnel/subject");
        fs::remove_all("/var/lib/varnel/ace");
        fs::remove_all("/var/lib/varnel/image");
        disk = dir.file("disk0.img");
        ASSERT_TRUE(write_file(disk, random_bytes(3 << 20, 29)));
        credentials = dir.file("credentials.json");
        ASSERT_TRUE(
            write_file(credentials, "{\"username\": \"" + USER + "\", \"password\": \"" + PASSWORD + "\"}", 0600));
        ASSERT_NO_FATAL_FAILURE(start_agent(dir.file("first")));
        url = "127.0.0.1:" + std::to_string(port) + "/subject";
        mnt = dir.file("mnt");
        fs::create_directories(mnt);
    }

    void TearDown() override
    {
        if (fs::exists(mnt + "/directhost/disk0/disk0"))
            ace({"umount", "-s", url, "-t", "disk0"});
        agent.reset();
    }

    // The agent with its state (and so its key) in state_dir, on the port
    // it had before when there was one.
    void start_agent(const std::string &state_dir)
    {
        fs::create_directories(state_dir);
        agent = std::make_unique<AgentProcess>();
        std::string why;
        ASSERT_TRUE(agent->start({"-l", "127.0.0.1:" + std::to_string(port) + "/subject", "-t", "disk0=" + disk,
                                  "--credentials", credentials, "--hostname", "directhost", "--state",
                                  state_dir + "/state.json"},
                                 &why))
            << why;
        port = agent->port();
    }

    std::string exported() const { return mnt + "/directhost/disk0/disk0"; }
};

}  // namespace

// What the console does with a subject it added itself: mount, list,
// image, unmount and stop it, all from vn_ace's own records; the
// coordinator's cache never holds it.
TEST_F(DirectSubject, AnAgentThatNeverRegisteredIsMountedImagedUnmountedAndStoppedFromVnAcesOwnRecords)
{
    ASSERT_EQ(ace({"add", "-s", url, "-u", USER, "-p", PASSWORD}).status, 0);
    Result mount = ace({"mount", "-s", url, "-t", "disk0", "-m", mnt, "-d"});
    ASSERT_EQ(mount.status, 0) << mount.out << mount.err;
    EXPECT_EQ(sha256_file(exported()), sha256_file(disk));
    EXPECT_TRUE(!fs::exists("/var/lib/varnel/subject") || fs::is_empty("/var/lib/varnel/subject"))
        << "the coordinator's cache is not vn_ace's";

    auto active = listing({"active", "--json"}).array("subjects");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].str("hostname"), "directhost");
    ASSERT_EQ(active[0].array("targets").size(), 1u);
    EXPECT_EQ(active[0].array("targets")[0].str("mount_path"), mnt + "/directhost/disk0");
    auto targets = listing({"cache", "--json", "-s", url}).array("targets");
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_TRUE(targets[0].has("pid"));

    Result umount = ace({"umount", "-s", url, "-t", "disk0"});
    EXPECT_EQ(umount.status, 0) << umount.out << umount.err;
    EXPECT_FALSE(fs::exists(exported()));
    EXPECT_TRUE(listing({"active", "--json"}).array("subjects").empty());

    // An imaging job names the subject by its url, as the console writes it.
    std::string evidence = dir.file("evidence");
    fs::create_directories(evidence);
    fs::create_directories("/var/lib/varnel/image/direct");
    ASSERT_TRUE(write_file("/var/lib/varnel/image/direct/json",
                           "{\"ewf\": {\"case_number\": \"1\", \"evidence_number\": \"1\", \"examiner_name\": \"A\", "
                           "\"unique_description\": \"d\", \"notes\": \"\"}, \"varnel\": {\"username\": \"" +
                               USER + "\", \"password\": \"" + stored_password(PASSWORD) + "\", \"subject\": \"" + url +
                               "\", \"target\": \"disk0\"}, \"imager\": {\"format\": \"raw\", \"hash\": \"md5\", "
                               "\"image_name\": \"direct\", \"image_path\": \"" +
                               evidence + "\"}}"));
    Result image = tools::run(IMG, {"start", "-c", "/var/lib/varnel/image/direct/json"});
    EXPECT_EQ(image.status, 0) << image.out << image.err << tools::read_text("/var/lib/varnel/image/direct/log");
    EXPECT_EQ(sha256_file(evidence + "/direct.raw"), sha256_file(disk));

    Result stop = ace({"stop", "-s", url});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(agent->wait_exit(60), 0);
}

// The records carry vn_ace's pin: another machine at the subject's address
// is neither mounted nor told to stop, and nothing is left mounted.
TEST_F(DirectSubject, AnotherKeyAtTheSubjectsAddressIsNeitherMountedNorStopped)
{
    ASSERT_EQ(ace({"add", "-s", url, "-u", USER, "-p", PASSWORD}).status, 0);
    agent.reset();
    ASSERT_NO_FATAL_FAILURE(start_agent(dir.file("second")));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"mount", "-s", url, "-t", "disk0", "-m", mnt, "-d"},
          std::vector<std::string>{"stop", "-s", url}}) {
        Result r = ace(args);
        EXPECT_EQ(r.status, 2) << args[0] << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("The identity of subject " + url + " has changed"), std::string::npos)
            << args[0] << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(exported()));
    EXPECT_TRUE(agent->running());
    // vn_exa itself, given the records, checks the same pin.
    std::string config = dir.file("config.json");
    ASSERT_TRUE(write_file(config,
                           "{\"username\": \"" + USER + "\", \"password\": \"" + stored_password(PASSWORD) +
                               "\", \"subject_cache\": \"/var/lib/varnel/ace/cache\"}",
                           0600));
    Result direct = tools::run(EXA, {"mount", "-s", url, "-t", "disk0", "-m", mnt, "-c", config, "-d"});
    EXPECT_EQ(direct.status, 2) << direct.out << direct.err;
    EXPECT_FALSE(fs::exists(exported()));
}
