// The examiner pins each agent's identity to the one the subject cache
// records: real vn_subject agents, each with its own state directory and so
// its own identity key, and the real vn_exa.
#include "test_exa_fixture.h"
#include "vn_identity.h"

using namespace exa;

namespace {

constexpr int CONNECT_FAILED = 2;  // vn_exa's exit status for a failed connection

// An agent's state directory, its identity key created there first so the
// test knows the key the agent will prove.
struct AgentKey {
    std::string state;  // the agent's --state file
    std::string raw;    // the 32-byte public key
    std::string fingerprint;

    void make(const std::string &dir)
    {
        std::filesystem::create_directories(dir);
        state = dir + "/state.json";
        // Serving the subject the cache names: a proof login names its uuid.
        ASSERT_TRUE(write_file(state, "{\"uuid\": \"" + UUID + "\"}", 0600));
        vn_identity *identity = nullptr;
        ASSERT_EQ(vn_identity_load(&identity, (dir + "/" + VN_IDENTITY_FILE_NAME).c_str()), 0);
        unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
        char text[VN_FINGERPRINT_SIZE];
        ASSERT_EQ(vn_identity_public_(identity, key), 0);
        ASSERT_EQ(vn_identity_fingerprint(key, text), 0);
        vn_identity_deit(&identity);
        raw.assign(reinterpret_cast<char *>(key), sizeof key);
        fingerprint = text;
    }
    std::string recorded() const { return b64(raw.data(), raw.size()); }
};

class ExaIdentity : public ExaTest {
protected:
    AgentKey right, wrong;
    AgentProcess impostor, back;  // at the subject's address once the first agent is gone
    int port = 0;

    void SetUp() override
    {
        ExaTest::SetUp();
        make_image(1 << 20);
        ASSERT_NO_FATAL_FAILURE(right.make(dir.file("right")));
        ASSERT_NO_FATAL_FAILURE(wrong.make(dir.file("wrong")));
        ASSERT_NO_FATAL_FAILURE(start_agent({"--state", right.state}));
        port = agent.port();
    }

    // The cache entry of the subject at port, with identity as recorded.
    void record(const std::string &identity)
    {
        write_cache(UUID, host, port, {target_json("disk0", 1, 512, 2048)}, "127.0.0.1", identity);
    }

    // An agent with key's state directory at the subject's address.
    void start_at_address(AgentProcess &process, const AgentKey &key)
    {
        std::string where = "127.0.0.1:" + std::to_string(port) + "/subject";
        std::string why;
        ASSERT_TRUE(process.start({"-l", where, "-t", "disk0=" + image, "--credentials", credentials, "--hostname",
                                   host, "--state", key.state},
                                  &why))
            << why << process.output();
    }

    Result mount_foreground(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"mount", "-s", host, "-t", "disk0", "-m", mount_base};
        args.insert(args.end(), extra.begin(), extra.end());
        mount_points.push_back(mount_point());
        return run(args);
    }

    void unmount()
    {
        Result r = run({"umount", "-s", host, "-t", "disk0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }

    void set_minimum_protocol(int minimum)
    {
        std::string settings = read_file(settings_path());
        size_t at = settings.find("\"minimum_protocol\": ");
        ASSERT_NE(at, std::string::npos) << settings;
        settings[at + strlen("\"minimum_protocol\": ")] = char('0' + minimum);
        ASSERT_TRUE(write_file(settings_path(), settings, 0600));
    }
};

}  // namespace

// Attack: posing as a subject. A machine with the channel key but its own
// identity takes over the subject's address; the examiner refuses it, like a
// changed host key, and mounts the right agent once it is back.
TEST_F(ExaIdentity, AnotherAgentAtTheSubjectsAddressIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(record(right.recorded()));
    std::string point = mount_background();
    EXPECT_EQ(sha256_file(point + "/disk0"), sha256_file(image));
    unmount();

    ASSERT_EQ(agent.stop(), 0) << agent.output();
    ASSERT_NO_FATAL_FAILURE(start_at_address(impostor, wrong));
    Result fg = mount_foreground();
    EXPECT_EQ(fg.status, CONNECT_FAILED) << fg.out << fg.err;
    std::string changed = "The identity of subject " + host + " (" + UUID + ") has changed: it proved " +
                          wrong.fingerprint + ", but the subject cache records " + right.fingerprint + ".";
    EXPECT_NE(fg.err.find(changed), std::string::npos) << fg.err;
    EXPECT_EQ(fg.err.find("Connected to subject"), std::string::npos) << fg.err;
    EXPECT_FALSE(is_mount_point(point));

    Result bg = run({"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-d"});
    EXPECT_EQ(bg.status, CONNECT_FAILED) << bg.out << bg.err;
    EXPECT_FALSE(is_mount_point(point));
    EXPECT_FALSE(exists(SUBJECT_DIR + "/1/pid"));

    // -v shows the examiner's log line naming both fingerprints.
    Result verbose = mount_foreground({"-v"});
    EXPECT_EQ(verbose.status, CONNECT_FAILED);
    std::string logged = "refusing subject " + host + " (" + UUID + "): its identity " + wrong.fingerprint +
                         " does not match the recorded " + right.fingerprint;
    EXPECT_NE((verbose.out + verbose.err).find(logged), std::string::npos) << verbose.out << verbose.err;

    ASSERT_EQ(impostor.stop(), 0) << impostor.output();
    ASSERT_NO_FATAL_FAILURE(start_at_address(back, right));
    point = mount_background();
    EXPECT_EQ(sha256_file(point + "/disk0"), sha256_file(image));
    unmount();
}

// Version 1 proves no identity: a pinned subject reached over it is refused
// (a downgrade would bypass the pin); an unpinned one mounts as before.
TEST_F(ExaIdentity, FirstVersionChannelOnlyToUnpinnedSubjects)
{
    // The agent reads the minimum when it starts.
    ASSERT_NO_FATAL_FAILURE(set_minimum_protocol(1));
    ASSERT_EQ(agent.stop(), 0) << agent.output();
    ASSERT_NO_FATAL_FAILURE(start_at_address(back, right));
    const struct {
        const char *name;
        bool pinned;
        int status;
    } cases[] = {
        {"pinned: refused", true, CONNECT_FAILED},
        {"unpinned: as before", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(record(c.pinned ? right.recorded() : ""));
        setenv("VN_CHANNEL_VERSION", "1", 1);
        Result r = run({"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-d"});
        Result fg = c.pinned ? mount_foreground() : Result{};
        unsetenv("VN_CHANNEL_VERSION");
        mount_points.push_back(mount_point());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(is_mount_point(mount_point()), c.status == 0);
        if (c.pinned) {
            std::string refused = "Subject " + host + " (" + UUID +
                                  ") answered over the first channel version, which proves no identity, but the "
                                  "subject cache records its identity " +
                                  right.fingerprint + ".";
            EXPECT_EQ(fg.status, CONNECT_FAILED);
            EXPECT_NE(fg.err.find(refused), std::string::npos) << fg.err;
        } else {
            unmount();
        }
    }
}

// An identity the examiner cannot read as a key is no reason to accept any.
TEST_F(ExaIdentity, UnreadableRecordedIdentityRefusesTheMount)
{
    for (const std::string &identity : std::vector<std::string>{"bm90IGEga2V5", b64(right.raw.data(), 31)}) {
        SCOPED_TRACE(identity);
        ASSERT_NO_FATAL_FAILURE(record(identity));
        Result r = mount_foreground();
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("is unreadable."), std::string::npos) << r.err;
        EXPECT_FALSE(is_mount_point(mount_point()));
    }
}

// The cache listing shows each subject's fingerprint: a JSON member and a
// last CSV column, empty for a subject with no recorded identity.
TEST_F(ExaIdentity, CacheListingShowsTheFingerprint)
{
    ASSERT_NO_FATAL_FAILURE(record(right.recorded()));
    write_cache("0c2e4c1a-7d55-4f0e-b1a2-3c4d5e6f7a8b", "host2", port + 1, {}, "127.0.0.1");

    Result json = run({"cache", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"fingerprint\": \"" + right.fingerprint + "\""), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\"fingerprint\""), json.out.rfind("\"fingerprint\"")) << "host2 has none: " << json.out;
    Result raw = run({"cache", "--json", "--raw"});
    EXPECT_NE(raw.out.find("\"fingerprint\": \"" + right.fingerprint + "\""), std::string::npos) << raw.out;

    Result csv = run({"cache"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.rfind("name,platform,url,version,fingerprint\n", 0), 0u) << csv.out;
    EXPECT_NE(csv.out.find("\"" + host + "\",\"Linux 6.1\",\"127.0.0.1:" + std::to_string(port) +
                           "/subject\",\"0.1\",\"" + right.fingerprint + "\"\n"),
              std::string::npos)
        << csv.out;
    EXPECT_NE(
        csv.out.find("\"host2\",\"Linux 6.1\",\"127.0.0.1:" + std::to_string(port + 1) + "/subject\",\"0.1\",\"\"\n"),
        std::string::npos)
        << csv.out;
}
