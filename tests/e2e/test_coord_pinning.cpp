// Pinned identities against the real vn_coord on loopback: the key a
// subject's first start proved is recorded with its uuid, and another key
// (or a first-version channel) can neither read that subject's verifier
// nor move, stop or restart its listing; `vn_coord forget` re-keys one
// subject, and the pins outlive a restart of the coordinator. Notifications
// are logged only for a key pinned to a registered subject.
#include "test_coord_peer.h"

#include <sys/stat.h>

#include "vn_wire.h"

using namespace coord;

namespace {

constexpr const char *PIN_FILE = "/var/lib/varnel/manager/identities";

class Pinning : public ::testing::Test {
protected:
    // minimum: the installation's "minimum_protocol".
    void start_coordinator(int minimum = 2)
    {
        port = free_port();
        configure(port);
        set_minimum(minimum);
        ASSERT_TRUE(coordinator.start()) << coordinator.out() << coordinator.err();
    }
    void TearDown() override { EXPECT_EQ(coordinator.stop(), 0) << coordinator.err(); }

    std::unique_ptr<Peer> peer(const char *host = "127.0.0.1", int version = 0)
    {
        auto p = std::make_unique<Peer>(false, version);
        EXPECT_TRUE(p->connect(port, host));
        return p;
    }
    std::string register_subject(Peer &p, const char *address = "127.0.0.1")
    {
        Response r = p.start(subject_json("", address, now_units()), targets_json({{"disk0", 1}}));
        EXPECT_EQ(r.error, 0u) << r.json;
        std::string uuid = get_string(r.json, "uuid");
        EXPECT_TRUE(wait_member(subject_dir(uuid) + "/subject", "uuid", uuid));
        return uuid;
    }
    std::string subject_file(const std::string &uuid) { return read_file(subject_dir(uuid) + "/subject"); }
    std::string refusal(const char *request, const std::string &uuid, const char *host, Peer &from, Peer &owner)
    {
        return std::string("refusing ") + request + " of subject [" + uuid + "] from host '" + host +
               "': its identity " + from.fingerprint() + " does not match the recorded " + owner.fingerprint() + ".\n";
    }

    int port = 0;
    Foreground coordinator;
};

TEST_F(Pinning, FirstContactIsRecordedWithItsFingerprintAndOutlivesARestart)
{
    start_coordinator();
    auto owner = peer();
    std::string uuid = register_subject(*owner);
    EXPECT_TRUE(coordinator.wait_err("subject [" + uuid +
                                     "] on host '127.0.0.1' first contact, recorded its identity " +
                                     owner->fingerprint() + ".\n"))
        << coordinator.err();
    std::string key = get_string(subject_file(uuid), "identity");
    EXPECT_EQ(key.size(), 44u) << subject_file(uuid);
    EXPECT_EQ(get_string(read_file(PIN_FILE), uuid.c_str()), key);
    struct stat st {};
    ASSERT_EQ(stat(PIN_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An "identity" the agent sends is never what gets recorded.
    std::string forged = subject_json(uuid, "127.0.0.1", now_units());
    forged.insert(forged.rfind('}'), ", \"identity\": \"AAAA\"");
    EXPECT_EQ(owner->start(forged, targets_json({{"disk0", 1}})).error, 0u);
    EXPECT_TRUE(wait_member(subject_dir(uuid) + "/subject", "identity", key));

    // The subject stops (its files go), the coordinator restarts: the pin
    // holds, and only the owner's key comes back without a first contact.
    EXPECT_EQ(owner->request(3, subject_json(uuid, "127.0.0.1", now_units())).error, 0u);
    EXPECT_TRUE(wait_gone(subject_dir(uuid) + "/subject"));
    EXPECT_EQ(coordinator.stop(), 0);
    ASSERT_TRUE(coordinator.start()) << coordinator.err();
    auto thief = peer();
    Response stolen = thief->start(subject_json(uuid, "127.0.0.1", now_units()), targets_json({{"disk0", 1}}));
    EXPECT_EQ(stolen.error, uint32_t(VN_MGR_E_AUTH)) << stolen.json;
    EXPECT_TRUE(coordinator.wait_err(refusal("a start", uuid, "127.0.0.1", *thief, *owner))) << coordinator.err();
    EXPECT_FALSE(exists(subject_dir(uuid) + "/subject"));
    owner->close();
    ASSERT_TRUE(owner->connect(port));
    EXPECT_EQ(owner->start(subject_json(uuid, "127.0.0.1", now_units()), targets_json({{"disk0", 1}})).error, 0u);
    EXPECT_TRUE(wait_member(subject_dir(uuid) + "/subject", "identity", key));
    EXPECT_EQ(count(coordinator.err(), "first contact"), 0u) << coordinator.err();
}

// What another key holder tries against a registered subject: nothing of
// it works, each is refused and logged with both fingerprints, and the
// listing stays as the subject made it.
TEST_F(Pinning, AnotherKeyCanNeitherReadTheVerifierNorMoveStopOrRestartTheListing)
{
    start_coordinator();
    auto owner = peer("127.0.0.1");
    std::string uuid = register_subject(*owner);
    std::string listed = subject_file(uuid);

    struct Case {
        const char *name;
        const char *host;
        uint8_t opcode, response;
        const char *request;  // as the refusal names it
    } cases[] = {
        {"secret request from the same address", "127.0.0.1", 24, 25, "a secret request"},
        {"secret request from another address", "::1", 24, 25, "a secret request"},
        {"start from another address", "::1", 1, 2, "a start"},
        {"stop from the same address", "127.0.0.1", 3, 4, "a stop"},
    };
    for (const auto &c : cases) {
        auto thief = peer(c.host);
        std::string subject = subject_json(uuid, c.host, now_units(), "thief", "/thief");
        Response r = c.opcode == 1    ? thief->start(subject, targets_json({{"evil", 9}}))
                     : c.opcode == 24 ? thief->secret(subject)
                                      : thief->request(c.opcode, subject);
        EXPECT_EQ(r.opcode, c.response) << c.name;
        EXPECT_EQ(r.error, uint32_t(VN_MGR_E_AUTH)) << c.name << ": " << r.json;
        EXPECT_EQ(r.json.find("verifier"), std::string::npos) << c.name << ": " << r.json;
        EXPECT_TRUE(coordinator.wait_err(refusal(c.request, uuid, c.host, *thief, *owner))) << c.name;
        EXPECT_TRUE(thief->wait_disconnected()) << c.name;
        EXPECT_EQ(subject_file(uuid), listed) << c.name;
        EXPECT_EQ(read_file(subject_dir(uuid) + "/targets").find("evil"), std::string::npos) << c.name;
    }
    // A uuid the coordinator never registered: refused, nothing derived.
    auto stranger = peer();
    Response unknown = stranger->secret(subject_json("", "127.0.0.1", now_units()));
    EXPECT_EQ(unknown.error, uint32_t(VN_MGR_E_UUID)) << unknown.json;
    EXPECT_TRUE(coordinator.wait_err("no identity is recorded for it."));
    // The owner still gets its own verifier.
    Response own = owner->secret(subject_json(uuid, "127.0.0.1", now_units()));
    EXPECT_EQ(own.error, 0u) << own.json;
    EXPECT_EQ(get_string(own.json, "verifier"), subject_verifier(uuid));
}

// Where the settings allow the first version, an unpinned subject can be
// taken over as before; a pinned one cannot be reached over version 1.
TEST_F(Pinning, AFirstVersionChannelCannotSpeakForAPinnedSubject)
{
    start_coordinator(1);
    // Registered over version 1: nothing pinned, so another holder of the
    // channel key moves its listing and reads the secret.
    auto old_agent = peer("127.0.0.1", 1);
    std::string open_uuid = register_subject(*old_agent);
    EXPECT_EQ(get_string(subject_file(open_uuid), "identity"), "<missing>");
    auto taker = peer("::1", 1);
    EXPECT_EQ(taker->start(subject_json(open_uuid, "::1", now_units()), targets_json({{"disk0", 1}})).error, 0u);
    EXPECT_TRUE(wait_member(subject_dir(open_uuid) + "/subject", "address", "::1"));
    Response open_secret = taker->secret(subject_json(open_uuid, "::1", now_units()));
    EXPECT_EQ(get_string(open_secret.json, "hash"), credential_digest());

    // Registered over version 2: the first version is refused for it.
    auto owner = peer("127.0.0.1");
    std::string uuid = register_subject(*owner);
    std::string listed = subject_file(uuid);
    auto downgrade = peer("::1", 1);
    Response r = downgrade->start(subject_json(uuid, "::1", now_units()), targets_json({{"disk0", 1}}));
    EXPECT_EQ(r.error, uint32_t(VN_MGR_E_AUTH)) << r.json;
    EXPECT_TRUE(coordinator.wait_err("refusing a start of subject [" + uuid +
                                     "] from host '::1': its identity none (channel version 1) does not match "
                                     "the recorded " +
                                     owner->fingerprint() + ".\n"))
        << coordinator.err();
    EXPECT_EQ(subject_file(uuid), listed);
    auto secret = peer("127.0.0.1", 1);
    Response s = secret->secret(subject_json(uuid, "127.0.0.1", now_units()));
    EXPECT_EQ(s.error, uint32_t(VN_MGR_E_AUTH)) << s.json;
    EXPECT_EQ(s.json.find("hash"), std::string::npos) << s.json;
}

TEST_F(Pinning, ForgetReKeysOneSubjectAndIsLogged)
{
    start_coordinator();
    auto owner = peer();
    std::string uuid = register_subject(*owner);
    auto other = peer();
    std::string other_uuid = register_subject(*other);

    Result r = run({"forget", "-u", uuid});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Forgot the recorded identity of subject " + uuid + ".\n"), std::string::npos) << r.out;
    EXPECT_TRUE(coordinator.wait_err("forgot the recorded identity " + owner->fingerprint() + " of subject [" + uuid +
                                     "]; its next start is a first contact.\n"));
    EXPECT_EQ(get_string(subject_file(uuid), "identity"), "<missing>");
    EXPECT_EQ(get_string(read_file(PIN_FILE), uuid.c_str()), "<missing>");
    EXPECT_NE(get_string(read_file(PIN_FILE), other_uuid.c_str()), "<missing>");

    // The new key is the subject's now; the old one is refused.
    auto rekeyed = peer();
    EXPECT_EQ(rekeyed->start(subject_json(uuid, "127.0.0.1", now_units()), targets_json({{"disk0", 1}})).error, 0u);
    EXPECT_TRUE(coordinator.wait_err("subject [" + uuid +
                                     "] on host '127.0.0.1' first contact, recorded its identity " +
                                     rekeyed->fingerprint() + ".\n"));
    EXPECT_EQ(get_string(rekeyed->secret(subject_json(uuid, "127.0.0.1", now_units())).json, "verifier"),
              subject_verifier(uuid));
    Response old = owner->start(subject_json(uuid, "127.0.0.1", now_units()), targets_json({{"disk0", 1}}));
    EXPECT_EQ(old.error, uint32_t(VN_MGR_E_AUTH)) << old.json;

    r = run({"forget", "-u", "0b3f9d1e-8a4c-4c2e-9f1a-2b3c4d5e6f70"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("No identity is recorded for subject"), std::string::npos) << r.out;
    r = run({"forget", "-u", "not-a-uuid"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid subject uuid"), std::string::npos) << r.err;
}

// A subject recorded before pinning (no "identity") is pinned at its next
// start.
TEST_F(Pinning, ASubjectRecordedBeforePinningIsPinnedAtItsNextStart)
{
    std::string uuid = "7c2e4a90-1d3b-4f5a-8e6c-9b0a1f2e3d4c";
    ASSERT_EQ(mkdir("/var/lib/varnel/subject", 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(subject_dir(uuid).c_str(), 0700), 0);
    ASSERT_TRUE(write_file(subject_dir(uuid) + "/subject", subject_json(uuid, "127.0.0.1", now_units()), 0600));
    ASSERT_TRUE(write_file(subject_dir(uuid) + "/targets", targets_json({{"disk0", 1}}), 0600));
    start_coordinator();
    auto agent = peer();
    EXPECT_EQ(agent->start(subject_json(uuid, "127.0.0.1", now_units()), targets_json({{"disk0", 1}})).error, 0u);
    EXPECT_TRUE(coordinator.wait_err("subject [" + uuid +
                                     "] on host '127.0.0.1' first contact, recorded its identity " +
                                     agent->fingerprint() + ".\n"))
        << coordinator.err();
    EXPECT_TRUE(eventually([&] { return get_string(subject_file(uuid), "identity") != "<missing>"; }));
}

// Notifications name no subject: over version 2 the key is what says whose
// they are. A key pinned to no registered subject (a stranger's, or the
// key of a subject that stopped) has its notifications refused, never
// logged, with one line naming the host and the fingerprint per address
// and minute; a registered subject's are logged, and so are those of a
// first-version channel where the settings allow one.
TEST_F(Pinning, NotificationsAreLoggedOnlyForAKeyPinnedToARegisteredSubject)
{
    start_coordinator(1);
    auto notify = [](Peer &p, const std::string &text) {
        p.send(message(35, "{\"messages\": [{\"tag\": 2, \"msg\": \"" + text + "\"}]}"), false);
    };
    auto stranger = peer();
    notify(*stranger, "stranger 1: subject is offline");
    EXPECT_TRUE(stranger->wait_disconnected());
    const std::string line = "refusing notifications from host '127.0.0.1': its identity " + stranger->fingerprint() +
                             " is not recorded for a registered subject";
    EXPECT_TRUE(coordinator.wait_err(line)) << coordinator.err();
    // Again at once: refused without another line.
    auto again = peer();
    notify(*again, "stranger 2: subject is offline");
    EXPECT_TRUE(again->wait_disconnected());

    auto owner = peer();
    std::string uuid = register_subject(*owner);
    notify(*owner, "owner: examiner logged in");
    EXPECT_TRUE(coordinator.wait_out("owner: examiner logged in\n"));
    EXPECT_FALSE(owner->disconnected());
    auto old_agent = peer("127.0.0.1", 1);
    notify(*old_agent, "first version: examiner logged in");
    EXPECT_TRUE(coordinator.wait_out("first version: examiner logged in\n"));

    // Stopped, the subject is no longer registered: its key speaks for no one.
    EXPECT_EQ(owner->request(3, subject_json(uuid, "127.0.0.1", now_units())).error, 0u);
    owner->close();
    ASSERT_TRUE(owner->connect(port, "::1"));
    notify(*owner, "stopped: subject is offline");
    EXPECT_TRUE(owner->wait_disconnected());
    EXPECT_TRUE(coordinator.wait_err("refusing notifications from host '::1': its identity " + owner->fingerprint()))
        << coordinator.err();

    std::string out = coordinator.out() + coordinator.err();
    EXPECT_EQ(out.find("stranger 1"), std::string::npos) << out;
    EXPECT_EQ(out.find("stranger 2"), std::string::npos) << out;
    EXPECT_EQ(out.find("stopped: subject"), std::string::npos) << out;
    EXPECT_EQ(count(coordinator.err(), "refusing notifications from host '127.0.0.1'"), 1u) << coordinator.err();
}

}  // namespace
