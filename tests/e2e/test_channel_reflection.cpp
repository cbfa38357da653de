// A client without the channel key tries to pass the key negotiation by
// reflection against the real vn_coord and vn_subject on loopback: it gets a
// server to MAC the server's own challenge on a second connection and hands
// that MAC back as its proof.
//
// The first version's wire cannot stop this across two servers that share
// the channel key (the coordinator's challenge reflected off an agent, or
// the reverse): the test shows that weakness. A server no longer answers its
// own challenge on another connection, the second version has nothing to
// reflect (a server only MACs under its own role label), and with
// "minimum_protocol" 2 a first-version client is refused at the upgrade.
#include <openssl/rand.h>

#include "test_coord_peer.h"
#include "vn_settings.h"
#include "wire_peer.h"

using namespace coord;
using wire::Bytes;
using wire::RawClient;

namespace {

enum class Outcome { UpgradeRefused, ProofRefused, ProofAccepted };

const char *outcome_name(Outcome o)
{
    switch (o) {
    case Outcome::UpgradeRefused: return "upgrade refused";
    case Outcome::ProofRefused: return "proof refused";
    case Outcome::ProofAccepted: return "proof accepted";
    }
    return "?";
}

struct Endpoint {
    int port;
    std::string path;
};

Bytes random_message(uint8_t type, size_t length)
{
    Bytes m(length);
    RAND_bytes(m.data(), int(m.size()));
    m[0] = type;
    return m;
}

// First version: the victim's challenge goes to the mirror as our own.
Outcome reflect_first(const Endpoint &victim, const Endpoint &mirror)
{
    RawClient a, b;
    if (!a.upgrade(victim.port, victim.path, nullptr))
        return Outcome::UpgradeRefused;
    Bytes m2;
    if (!a.send(random_message(vt::nego::v1_client_challenge, 129)) || !a.receive(&m2) || m2.size() != 161)
        return Outcome::ProofRefused;
    if (!b.upgrade(mirror.port, mirror.path, nullptr))
        return Outcome::UpgradeRefused;
    Bytes reflected = random_message(vt::nego::v1_client_challenge, 129);
    std::copy(m2.begin() + 1, m2.begin() + 129, reflected.begin() + 1);
    Bytes mirrored;
    if (!b.send(reflected) || !b.receive(&mirrored) || mirrored.size() != 161)
        return Outcome::ProofRefused;
    Bytes m3(33);
    m3[0] = vt::nego::v1_client_proof;
    std::copy(mirrored.begin() + 129, mirrored.end(), m3.begin() + 1);
    Bytes m4;
    if (!a.send(m3) || !a.receive(&m4) || m4.empty() || m4[0] != vt::nego::v1_group)
        return Outcome::ProofRefused;
    return Outcome::ProofAccepted;
}

// Second version: every value a server MACed is offered back as the
// client's proof, also the server's answer to its own challenge and public
// value sent from a second connection.
Outcome reflect_second(const Endpoint &victim, const Endpoint &mirror)
{
    RawClient a, b;
    if (!a.upgrade(victim.port, victim.path, "varnel-2, varnel-1") ||
        wire::header_value(a.response, "Sec-WebSocket-Protocol") != "varnel-2")
        return Outcome::UpgradeRefused;
    Bytes msg_b;
    if (!a.send(random_message(vt::nego::v2_a, vt::nego::v2_a_length)) || !a.receive(&msg_b) ||
        msg_b.size() != vt::nego::v2_b_length)
        return Outcome::ProofRefused;
    Bytes proof(msg_b.end() - 32, msg_b.end());
    if (b.upgrade(mirror.port, mirror.path, "varnel-2, varnel-1")) {
        Bytes reflected(vt::nego::v2_a_length);
        reflected[0] = vt::nego::v2_a;
        reflected[1] = vt::nego::v2_group_x25519;
        std::copy(msg_b.begin() + 1, msg_b.begin() + 65, reflected.begin() + 2);
        Bytes mirrored;
        if (b.send(reflected) && b.receive(&mirrored) && mirrored.size() == vt::nego::v2_b_length)
            proof.assign(mirrored.end() - 32, mirrored.end());
    }
    Bytes c(vt::nego::v2_c_length);
    c[0] = vt::nego::v2_c;
    std::copy(proof.begin(), proof.end(), c.begin() + 1);
    Bytes d;
    if (!a.send(c) || !a.receive(&d) || d.empty() || d[0] != vt::nego::v2_d)
        return Outcome::ProofRefused;
    return Outcome::ProofAccepted;
}

enum class Side { Coordinator, Subject };

struct Case {
    const char *label;
    int minimum;
    int version;
    Side victim;
    Side mirror;
    Outcome expected;
};

// clang-format off
const Case cases[] = {
    {"FirstVersionCoordinatorRefusesItsOwnChallenge", 1, 1, Side::Coordinator, Side::Coordinator, Outcome::ProofRefused},
    {"FirstVersionSubjectRefusesItsOwnChallenge",     1, 1, Side::Subject,     Side::Subject,     Outcome::ProofRefused},
    {"FirstVersionCoordinatorFallsToItsAgentsMac",    1, 1, Side::Coordinator, Side::Subject,     Outcome::ProofAccepted},
    {"FirstVersionSubjectFallsToTheCoordinatorsMac",  1, 1, Side::Subject,     Side::Coordinator, Outcome::ProofAccepted},
    {"SecondVersionCoordinatorHasNothingToReflect",   1, 2, Side::Coordinator, Side::Coordinator, Outcome::ProofRefused},
    {"SecondVersionSubjectHasNothingToReflect",       1, 2, Side::Subject,     Side::Subject,     Outcome::ProofRefused},
    {"SecondVersionAcrossBothServers",                2, 2, Side::Coordinator, Side::Subject,     Outcome::ProofRefused},
    {"CoordinatorRequiringTheSecondRefusesTheFirst",  2, 1, Side::Coordinator, Side::Subject,     Outcome::UpgradeRefused},
    {"SubjectRequiringTheSecondRefusesTheFirst",      2, 1, Side::Subject,     Side::Coordinator, Outcome::UpgradeRefused},
};
// clang-format on

struct Reflection : ::testing::TestWithParam<Case> {
    Foreground coordinator;
    pid_t subject = -1;
    std::string subject_out = "/tmp/vn-reflection-subject-" + std::to_string(getpid());
    std::string image = subject_out + ".img";
    ~Reflection() override
    {
        if (subject > 0) {
            kill(subject, SIGKILL);
            waitpid(subject, nullptr, 0);
        }
        unlink(subject_out.c_str());
        unlink(image.c_str());
    }
};

TEST_P(Reflection, AKeylessClientGetsInOnlyWhereTheFirstVersionsWireAllows)
{
    const Case &c = GetParam();
    const vn_settings *installed = nullptr;
    ASSERT_EQ(vn_settings_get_(&installed), 0);
    int coord_port = free_port();
    configure(coord_port);
    set_minimum(c.minimum);
    ASSERT_TRUE(coordinator.start()) << coordinator.err();
    int subject_port = free_port();
    ASSERT_TRUE(write_file(image, std::string(4096, 's')));
    subject = vt::spawn_program(
        {VN_SUBJECT_PATH, "-v", "-t", "disk0=" + image, "-l", "127.0.0.1:" + std::to_string(subject_port) + "/subject"},
        subject_out);
    ASSERT_GT(subject, 0);
    ASSERT_TRUE(eventually([&] { return read_file(subject_out).find("Serving") != std::string::npos; }, 60s))
        << read_file(subject_out);

    Endpoint coord_end{coord_port, "/coord"}, subject_end{subject_port, "/subject"};
    const Endpoint &victim = c.victim == Side::Coordinator ? coord_end : subject_end;
    const Endpoint &mirror = c.mirror == Side::Coordinator ? coord_end : subject_end;
    Outcome got = c.version == 1 ? reflect_first(victim, mirror) : reflect_second(victim, mirror);
    EXPECT_STREQ(outcome_name(got), outcome_name(c.expected)) << coordinator.err() << "\n" << read_file(subject_out);
    if (c.expected == Outcome::UpgradeRefused) {
        const std::string line = "refusing first-version channel from 127.0.0.1";
        bool logged = c.victim == Side::Coordinator
                          ? coordinator.wait_err(line)
                          : eventually([&] { return read_file(subject_out).find(line) != std::string::npos; });
        EXPECT_TRUE(logged) << coordinator.err() << "\n" << read_file(subject_out);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Reflection, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

namespace {

// The credential secret goes only to agents that passed the negotiation, and
// every request for it is logged with the asking peer's address and the
// channel version it came over.
TEST(CoordinatorSecret, EveryRequestIsLoggedWithThePeersAddressAndChannelVersion)
{
    const vn_settings *installed = nullptr;
    ASSERT_EQ(vn_settings_get_(&installed), 0);
    int coord_port = free_port();
    configure(coord_port);
    Foreground coordinator;
    ASSERT_TRUE(coordinator.start()) << coordinator.err();
    std::string out = "/tmp/vn-secret-subject-" + std::to_string(getpid());
    std::string image = out + ".img";
    ASSERT_TRUE(write_file(image, std::string(4096, 's')));
    pid_t subject = vt::spawn_program({VN_SUBJECT_PATH, "-v", "-t", "disk0=" + image, "-l", "127.0.0.1:0/subject", "-c",
                                       "127.0.0.1:" + std::to_string(coord_port), "--hostname", "asker"},
                                      out);
    ASSERT_GT(subject, 0);
    EXPECT_TRUE(coordinator.wait_out("from 127.0.0.1 (channel version 2)", 60s))
        << coordinator.out() << coordinator.err() << read_file(out);
    EXPECT_NE(coordinator.out().find("secret request for subject ["), std::string::npos) << coordinator.out();
    kill(subject, SIGKILL);
    waitpid(subject, nullptr, 0);
    unlink(out.c_str());
    unlink(image.c_str());
}

}  // namespace

namespace {

struct Registration {
    const char *label;
    int minimum;  // the coordinator's "minimum_protocol"
    int version;  // the only version the agent speaks
    bool registers;
};

// clang-format off
const Registration registrations[] = {
    {"FirstVersionAgentWhereTheSettingAllowsIt",   1, 1, true},
    {"SecondVersionAgentWhereTheFirstIsAllowed",   1, 2, true},
    {"FirstVersionAgentUnderMinimumTwo",           2, 1, false},
    {"SecondVersionAgentUnderMinimumTwo",          2, 2, true},
};
// clang-format on

struct AgentVersions : ::testing::TestWithParam<Registration> {};

TEST_P(AgentVersions, AnAgentRegistersOverEveryVersionTheCoordinatorAcceptsAndLearnsThatVersionsSecret)
{
    const Registration &c = GetParam();
    const vn_settings *installed = nullptr;
    ASSERT_EQ(vn_settings_get_(&installed), 0);
    int port = free_port();
    configure(port);
    set_minimum(c.minimum);
    Foreground coordinator;
    ASSERT_TRUE(coordinator.start()) << coordinator.err();
    Peer agent(false, c.version);
    bool connected = agent.connect(port);
    EXPECT_EQ(connected, c.registers) << coordinator.err();
    if (!connected) {
        EXPECT_TRUE(coordinator.wait_err("refusing first-version channel from 127.0.0.1")) << coordinator.err();
        return;
    }
    Response r = agent.start(subject_json("", "127.0.0.1", now_units()), targets_json({{"disk0", 1}}));
    EXPECT_EQ(r.opcode, 2);
    EXPECT_EQ(r.error, 0u);
    std::string uuid = get_string(r.json, "uuid");
    EXPECT_EQ(uuid.size(), 36u);
    // The secret of the channel's version: the first version's agents get
    // the digest they check passwords with, the second version's only the
    // subject's verifier.
    Response secret = agent.secret(subject_json(uuid, "127.0.0.1", now_units()));
    ASSERT_EQ(secret.opcode, 25);
    if (c.version == 1) {
        EXPECT_EQ(get_string(secret.json, "hash"), credential_digest());
        EXPECT_EQ(secret.json.find("\"verifier\""), std::string::npos) << secret.json;
    } else {
        EXPECT_EQ(get_string(secret.json, "verifier"), subject_verifier(uuid));
        EXPECT_EQ(secret.json.find("\"hash\""), std::string::npos) << secret.json;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentVersions, ::testing::ValuesIn(registrations),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
