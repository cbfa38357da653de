// Registration of the subject agent with a coordinator: the real vn_subject
// process against a minimal coordinator written here, on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <jansson.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "subject_harness.h"
#include "vn_identity.h"

namespace {

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

json_ptr parse(const std::string &text)
{
    return json_ptr(json_loads(text.c_str(), 0, nullptr));
}

// The "uuid" of a start request's subject: the text, "null", or "" when missing.
std::string start_uuid(const CoordEvent &e)
{
    json_ptr body = parse(e.json);
    json_t *uuid = json_object_get(json_object_get(body.get(), "subject"), "uuid");
    if (json_is_null(uuid))
        return "null";
    return json_is_string(uuid) ? json_string_value(uuid) : "";
}

std::vector<std::string> notification_texts(TestCoordinator &coord)
{
    std::vector<std::string> out;
    for (const auto &e : coord.events(35)) {
        json_ptr body = parse(e.json);
        json_t *messages = json_object_get(body.get(), "messages");
        for (size_t i = 0; i < json_array_size(messages); i++) {
            json_t *m = json_array_get(messages, i);
            EXPECT_TRUE(json_is_integer(json_object_get(m, "tag")));
            json_t *msg = json_object_get(m, "msg");
            if (json_is_string(msg))
                out.push_back(json_string_value(msg));
        }
    }
    return out;
}

bool has_text(TestCoordinator &coord, const std::string &text, int timeout_s = 20)
{
    for (int i = 0; i < timeout_s * 20; i++) {
        for (const auto &t : notification_texts(coord))
            if (t.find(text) != std::string::npos)
                return true;
        usleep(50000);
    }
    return false;
}

class RegisterTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string image;
    std::string state;
    TestCoordinator coord;

    void SetUp() override
    {
        ASSERT_TRUE(install_settings());
        image = dir.file("disk.img");
        ASSERT_TRUE(write_file(image, random_bytes(65536, 1)));
        state = dir.file("agent/state.json");
        ASSERT_TRUE(coord.start());
    }

    void start(AgentProcess &agent, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {
            "-l",      ":0/subject", "-t", "disk=" + image, "-c", "127.0.0.1:" + std::to_string(coord.port()),
            "--state", state};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(agent.start(args, &why)) << why;
    }
};

TEST_F(RegisterTest, StartsWithNullUuidThenKeepsTheAssignedOne)
{
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start(agent, {"--announce", "1"}));
    ASSERT_TRUE(coord.wait_for(1, 1));
    CoordEvent first = coord.events(1)[0];
    EXPECT_EQ(start_uuid(first), "null");
    json_ptr body = parse(first.json);
    json_t *subject = json_object_get(body.get(), "subject");
    EXPECT_EQ(std::string(json_string_value(json_object_get(subject, "port"))), std::to_string(agent.port()));
    EXPECT_EQ(std::string(json_string_value(json_object_get(subject, "path"))), "/subject");
    EXPECT_EQ(std::string(json_string_value(json_object_get(subject, "address"))), "127.0.0.1");
    json_t *targets = json_object_get(json_object_get(body.get(), "targets"), "targets");
    ASSERT_EQ(json_array_size(targets), 1u);
    EXPECT_EQ(std::string(json_string_value(json_object_get(json_array_get(targets, 0), "name"))), "disk");

    // Re-announced every second, with the assigned uuid.
    ASSERT_TRUE(coord.wait_for(1, 3));
    auto starts = coord.events(1);
    for (size_t i = 1; i < starts.size(); i++)
        EXPECT_EQ(start_uuid(starts[i]), coord.assigned_uuid) << "start " << i;
    json_ptr saved = parse(read_file(state));
    ASSERT_TRUE(saved) << read_file(state);
    EXPECT_EQ(std::string(json_string_value(json_object_get(saved.get(), "uuid"))), coord.assigned_uuid);

    EXPECT_EQ(agent.stop(SIGTERM), 0);
    ASSERT_TRUE(coord.wait_for(3, 1));
    json_ptr stop = parse(coord.events(3)[0].json);
    EXPECT_EQ(std::string(json_string_value(json_object_get(stop.get(), "uuid"))), coord.assigned_uuid);

    // A new run starts with the kept uuid.
    AgentProcess again;
    ASSERT_NO_FATAL_FAILURE(start(again));
    size_t before = coord.count(1);
    ASSERT_TRUE(coord.wait_for(1, before + 1));
    EXPECT_EQ(start_uuid(coord.events(1)[before]), coord.assigned_uuid);
}

// The subject is listed online once its start is answered, a moment before
// its credentials arrive: an examiner who logs in during that moment waits
// for them instead of being refused.
TEST_F(RegisterTest, ALoginRightAfterTheStartWaitsForTheCredentials)
{
    coord.secret_delay_ms = 2000;
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start(agent));
    // The secret request is in, its answer two seconds away.
    ASSERT_TRUE(coord.wait_for(24, 1));
    Examiner e;
    ASSERT_TRUE(e.connect(agent.port()));
    EXPECT_EQ(e.login(coord.username, coord.password, coord.assigned_uuid), 0u);
    EXPECT_EQ(e.login(coord.username, "guess", coord.assigned_uuid), 160u);
}

TEST_F(RegisterTest, ExaminersLogInWithTheCoordinatorsCredentials)
{
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start(agent));
    ASSERT_TRUE(coord.wait_for(24, 1));
    json_ptr secret = parse(coord.events(24)[0].json);
    EXPECT_TRUE(json_is_object(json_object_get(secret.get(), "subject")));

    Examiner e;
    ASSERT_TRUE(e.connect(agent.port()));
    uint32_t status = 0xffffffff;
    const std::string &uuid = coord.assigned_uuid;
    for (int i = 0; i < 100 && (status = e.login(coord.username, coord.password, uuid)) != 0; i++)
        usleep(50000);  // the verifier arrives just after the start response
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(e.login(coord.username, "guess", uuid), 160u);
    // The agent holds its own subject's verifier only: a proof salted
    // otherwise cannot be checked.
    EXPECT_EQ(e.login(coord.username, coord.password, ""), 160u);
    ASSERT_EQ(e.login(coord.username, coord.password, uuid), 0u);

    Reply login, logout;
    e.request(login, 11, "{\"id\": 1}");
    ASSERT_EQ(login.error, 0u);
    e.request(logout, 13, "{\"id\": 1}");
    ASSERT_EQ(logout.error, 0u);

    EXPECT_TRUE(has_text(coord, "examiner 'examiner' logged in from 127.0.0.1"));
    EXPECT_TRUE(has_text(coord, "login refused for 'examiner' from 127.0.0.1"));
    EXPECT_TRUE(has_text(coord, "target 'disk' logged into by 'examiner' from 127.0.0.1"));
    EXPECT_TRUE(has_text(coord, "target 'disk' logged out of by 'examiner' from 127.0.0.1"));
    for (const auto &t : notification_texts(coord))
        EXPECT_EQ(t.find(coord.password), std::string::npos) << t;
}

TEST_F(RegisterTest, ReconnectsWhenTheCoordinatorComesBack)
{
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start(agent));
    ASSERT_TRUE(coord.wait_for(24, 1));  // the start response went out before this
    int port = coord.port();
    coord.stop();
    sleep(2);  // the agent notices and backs off
    ASSERT_TRUE(coord.start(port));
    ASSERT_TRUE(coord.wait_for(1, 2, 60));
    EXPECT_EQ(start_uuid(coord.events(1)[1]), coord.assigned_uuid);
    ASSERT_TRUE(coord.wait_for(24, 2)) << agent.output();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.stop(SIGTERM), 0);
    EXPECT_TRUE(coord.wait_for(3, 1));
}

TEST_F(RegisterTest, StopsPromptlyWithoutACoordinator)
{
    int port = coord.port();
    coord.stop();
    AgentProcess agent;
    std::string why;
    ASSERT_TRUE(agent.start(
        {"-l", ":0/subject", "-t", image, "-c", "127.0.0.1:" + std::to_string(port), "--state", state}, &why))
        << why;
    EXPECT_TRUE(agent.wait_output("Failed to register with the coordinator"));
    // Still serving examiners meanwhile: no credentials yet, so logins are refused.
    Examiner e;
    ASSERT_TRUE(e.connect(agent.port()));
    EXPECT_EQ(e.login("examiner", "anything"), 160u);
    EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST_F(RegisterTest, StopIsNotHeldUpByAnUnansweredStart)
{
    coord.answer_starts = false;
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start(agent));
    ASSERT_TRUE(coord.wait_for(1, 1));
    // The agent waits up to 30 s for a start response; a stop ends that wait.
    EXPECT_EQ(agent.stop(SIGTERM, 20), 0);
    EXPECT_TRUE(coord.wait_for(3, 1, 1)) << "the subject may count as online: it says it stops";
}

TEST_F(RegisterTest, RegistersOverTls)
{
    std::string ca = dir.file("coordinator.pem");
    ASSERT_TRUE(write_file(ca, coord.certificate()));
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start(agent, {"--tls", "--tls-ca", ca}));
    ASSERT_TRUE(coord.wait_for(1, 1));
    EXPECT_EQ(start_uuid(coord.events(1)[0]), "null");
    ASSERT_TRUE(coord.wait_for(24, 1));
    EXPECT_EQ(agent.stop(SIGTERM), 0);
    EXPECT_TRUE(coord.wait_for(3, 1));
}

// An IPv4 address of this machine other than a loopback one, or "".
std::string outside_address()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (ifaddrs *i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text))
            found = text;
    }
    freeifaddrs(list);
    return found;
}

// The address the subject announces is that of the agent's own connection to
// the coordinator, over TLS as in plain text: reached on an outside address
// it is that address, never one of the loopback interface.
TEST_F(RegisterTest, OverTlsTheSubjectAnnouncesTheAddressOfItsConnection)
{
    std::string outside = outside_address();
    if (outside.empty())
        GTEST_SKIP() << "no IPv4 address besides the loopback one";
    std::string ca = dir.file("coordinator.pem");
    ASSERT_TRUE(write_file(ca, coord.certificate()));
    AgentProcess agent;
    std::string why;
    ASSERT_TRUE(agent.start({"-l", ":0/subject", "-t", "disk=" + image, "-c",
                             outside + ":" + std::to_string(coord.port()), "--state", state, "--tls", "--tls-ca", ca},
                            &why))
        << why;
    ASSERT_TRUE(coord.wait_for(1, 1));
    json_ptr body = parse(coord.events(1)[0].json);
    json_t *subject = json_object_get(body.get(), "subject");
    const char *address = json_string_value(json_object_get(subject, "address"));
    EXPECT_STREQ(address, outside.c_str());
    EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST_F(RegisterTest, TlsRefusesACoordinatorWithAnotherCertificate)
{
    TestCoordinator other;
    ASSERT_TRUE(other.start());
    std::string ca = dir.file("other.pem");
    ASSERT_TRUE(write_file(ca, other.certificate()));
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start(agent, {"--tls", "--tls-ca", ca, "-v"}));
    EXPECT_TRUE(agent.wait_output("Failed to register with the coordinator"));
    EXPECT_EQ(coord.count(1), 0u);
    EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST_F(RegisterTest, TlsVerifiesTheCoordinatorAgainstTheSettingsCertificateUnlessToldNotTo)
{
    TestCoordinator installed;
    installed.settings_certificate = true;
    ASSERT_TRUE(installed.start());
    const struct {
        const char *label;
        TestCoordinator *coordinator;
        std::vector<std::string> args;
        bool registers;
    } cases[] = {
        {"the installation's coordinator", &installed, {"--tls"}, true},
        {"a coordinator with another certificate", &coord, {"--tls", "-v"}, false},
        {"another certificate, verification skipped", &coord, {"--tls", "--tls-no-verify"}, true},
    };
    for (const auto &c : cases) {
        size_t before = c.coordinator->count(1);
        std::vector<std::string> args = {
            "-l",      ":0/subject", "-t", "disk=" + image, "-c", "127.0.0.1:" + std::to_string(c.coordinator->port()),
            "--state", state};
        args.insert(args.end(), c.args.begin(), c.args.end());
        AgentProcess agent;
        std::string why;
        ASSERT_TRUE(agent.start(args, &why)) << c.label << ": " << why;
        if (c.registers) {
            EXPECT_TRUE(c.coordinator->wait_for(1, before + 1)) << c.label << "\n" << agent.output();
        } else {
            EXPECT_TRUE(agent.wait_output("Failed to register with the coordinator")) << c.label;
            EXPECT_EQ(c.coordinator->count(1), before) << c.label;
        }
        EXPECT_EQ(agent.stop(SIGTERM), 0) << c.label;
    }
}

// The workstation's identity, as the agent pins it: recorded at the first
// successful registration, logged with its fingerprint, kept beside the uuid.
TEST_F(RegisterTest, TheFirstRegistrationPinsTheWorkstationKey)
{
    std::string workstation = vt::fingerprint_at(VN_IDENTITY_PATH);
    ASSERT_EQ(coord.fingerprint(), workstation) << "the coordinator speaks for the workstation";
    {
        AgentProcess agent;
        ASSERT_NO_FATAL_FAILURE(start(agent));
        ASSERT_TRUE(coord.wait_for(24, 1));
        EXPECT_TRUE(agent.wait_output("First contact with the workstation (coordinator): recorded its identity " +
                                      workstation + ".\n"))
            << agent.output();
        EXPECT_EQ(agent.stop(SIGTERM), 0);
    }
    json_ptr saved = parse(read_file(state));
    ASSERT_TRUE(saved) << read_file(state);
    EXPECT_EQ(std::string(json_string_value(json_object_get(saved.get(), "uuid"))), coord.assigned_uuid);
    json_t *pinned = json_object_get(saved.get(), "workstation_identity");
    ASSERT_TRUE(json_is_string(pinned)) << read_file(state);
    EXPECT_EQ(json_string_value(pinned), workstation_identity_b64());
    struct stat st {};
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next run starts pinned: no first contact again.
    AgentProcess again;
    ASSERT_NO_FATAL_FAILURE(start(again));
    size_t before = coord.count(24);
    ASSERT_TRUE(coord.wait_for(24, before + 1));
    EXPECT_NE(again.output().find("Workstation identity " + workstation + ".\n"), std::string::npos) << again.output();
    EXPECT_EQ(again.output().find("First contact"), std::string::npos) << again.output();
}

// Attack: a machine holding the channel key poses as the coordinator. Once
// the workstation is pinned (from the state file, or from the settings copy
// before any registration) the impostor is refused before any request, with
// both fingerprints logged; the agent keeps retrying, takes no verifier from
// it, and registers as soon as the real coordinator is back on that address.
TEST_F(RegisterTest, ACoordinatorWithAnotherKeyIsRefusedAndTheAgentWaitsForTheRealOne)
{
    std::string workstation = vt::fingerprint_at(VN_IDENTITY_PATH);
    std::string copy = dir.file("settings-copy.json");
    ASSERT_TRUE(write_settings_copy(copy, workstation_identity_b64()));
    const struct {
        const char *label;
        bool pin_by_registering;
        std::vector<std::string> args;
    } cases[] = {
        {"pinned at the first registration", true, {}},
        {"pinned in the settings copy", false, {"--settings", copy}},
    };
    for (const auto &c : cases) {
        std::remove(state.c_str());
        int port = coord.port();
        if (c.pin_by_registering) {
            AgentProcess first;
            ASSERT_NO_FATAL_FAILURE(start(first));
            ASSERT_TRUE(first.wait_output("First contact with the workstation")) << c.label;
            EXPECT_EQ(first.stop(SIGTERM), 0) << c.label;
        }
        coord.stop();
        size_t before = coord.count(1);
        TestCoordinator impostor;
        impostor.identity = PeerIdentity::other;
        ASSERT_TRUE(impostor.start(port)) << c.label;
        std::string posing = impostor.fingerprint();
        ASSERT_NE(posing, workstation);

        AgentProcess agent;
        ASSERT_NO_FATAL_FAILURE(start(agent, c.args));
        std::string refusal = "Refusing the coordinator: its identity " + posing +
                              " does not match the workstation's recorded " + workstation + ".\n";
        ASSERT_TRUE(agent.wait_output(refusal)) << c.label << "\n" << agent.output();
        // Still refused on the next attempt of its back-off.
        for (int i = 0; i < 100 && agent.output().find(refusal) == agent.output().rfind(refusal); i++)
            usleep(100000);
        EXPECT_NE(agent.output().find(refusal), agent.output().rfind(refusal)) << c.label << "\n" << agent.output();
        EXPECT_EQ(impostor.count(1), 0u) << c.label;
        EXPECT_EQ(impostor.count(24), 0u) << c.label << ": no verifier is taken from it";
        EXPECT_EQ(agent.output().find("First contact"), std::string::npos) << c.label << "\n" << agent.output();
        Examiner e;
        ASSERT_TRUE(e.connect(agent.port()));
        EXPECT_EQ(e.login(coord.username, coord.password, coord.assigned_uuid), 160u) << c.label;

        impostor.stop();
        ASSERT_TRUE(coord.start(port)) << c.label;
        ASSERT_TRUE(coord.wait_for(24, coord.count(24) + 1, 90)) << c.label << "\n" << agent.output();
        EXPECT_GT(coord.count(1), before) << c.label;
        Examiner real;
        ASSERT_TRUE(real.connect(agent.port()));
        EXPECT_EQ(real.login(coord.username, coord.password, coord.assigned_uuid), 0u) << c.label;
        EXPECT_EQ(agent.stop(SIGTERM), 0) << c.label;
    }
}

// Examiners speak for the workstation with the same key: on an agent that
// pinned it, one proving another key gets no login whatever it sends.
TEST_F(RegisterTest, AnExaminerWithAnotherKeyGetsNoLogin)
{
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start(agent));
    ASSERT_TRUE(coord.wait_for(24, 1));
    ASSERT_TRUE(agent.wait_output("First contact with the workstation"));
    EXPECT_EQ(posing_examiner_refused(agent, coord.username, coord.password, coord.assigned_uuid), "");
    Examiner real;
    ASSERT_TRUE(real.connect(agent.port()));
    EXPECT_EQ(real.login(coord.username, coord.password, coord.assigned_uuid), 0u);
    EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A first-version channel proves no identity: once the workstation is
// pinned, a coordinator arriving over it is refused (a downgrade would
// bypass the pin). Unpinned, a first-version coordinator registers as before.
TEST_F(RegisterTest, AFirstVersionCoordinatorIsRefusedOncePinned)
{
    std::string copy = dir.file("settings-copy.json");
    ASSERT_TRUE(write_settings_copy(copy, "", 1));
    int port = coord.port();
    coord.stop();
    TestCoordinator first_version;
    first_version.protocol = 1;
    ASSERT_TRUE(first_version.start(port));
    {
        AgentProcess unpinned;
        ASSERT_NO_FATAL_FAILURE(start(unpinned, {"--settings", copy}));
        ASSERT_TRUE(first_version.wait_for(24, 1)) << unpinned.output();
        EXPECT_EQ(unpinned.output().find("First contact"), std::string::npos) << unpinned.output();
        EXPECT_EQ(unpinned.stop(SIGTERM), 0);
    }
    ASSERT_TRUE(write_settings_copy(copy, workstation_identity_b64(), 1));
    size_t before = first_version.count(1);
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(start(agent, {"--settings", copy}));
    EXPECT_TRUE(agent.wait_output("Refusing the coordinator on a first-version channel, which proves no identity: "
                                  "the workstation's " +
                                  vt::fingerprint_at(VN_IDENTITY_PATH) + " is recorded.\n"))
        << agent.output();
    EXPECT_EQ(first_version.count(1), before);
    EXPECT_EQ(agent.stop(SIGTERM), 0);
}

}  // namespace
