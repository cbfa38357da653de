// The subject agent's parts below its transport: targets, the credential
// check, request handling, the state and credentials files, options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "temp_dir.h"
#include "vn_agent.h"
#include "vn_state.h"
#include "vn_subject_opt.h"
#include "vn_target.h"
#include "vn_verifier.h"

namespace {

std::string sha512_hex(const std::string &text)
{
    unsigned char out[64];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out, &n, EVP_sha512(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; i++) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

// An installation's channel key: it salts the verifier master.
const unsigned char INSTALLATION[VN_VERIFIER_INSTALLATION_LENGTH] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8,
                                                                     9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4};

// The verifier of user:password for uuid in that installation.
int verifier_of(const std::string &user, const std::string &password, const std::string &uuid, unsigned char *verifier)
{
    unsigned char master[VN_VERIFIER_MASTER_LENGTH];
    return vn_verifier_master_from_credentials(user.data(), user.size(), password.data(), password.size(), INSTALLATION,
                                               master) ||
           vn_verifier_from_master(master, uuid.data(), uuid.size(), verifier);
}

struct Dir : vt::TempDir {
    Dir() : vt::TempDir("vn-subject-unit") {}
};

// An agent with one image target, answering into a list of messages.
struct AgentFixture : ::testing::Test {
    Dir dir;
    vn_agent *agent = nullptr;
    std::vector<std::string> sent;
    std::vector<std::string> events;
    bool fail_send = false;

    static int capture(void *ctx, uint32_t, const unsigned char *data, uint64_t length)
    {
        auto *self = static_cast<AgentFixture *>(ctx);
        if (self->fail_send)
            return 1;
        self->sent.emplace_back(reinterpret_cast<const char *>(data), length);
        return 0;
    }

    static void notify(void *user, unsigned, const char *text)
    {
        static_cast<AgentFixture *>(user)->events.emplace_back(text);
    }

    void SetUp() override
    {
        vn_agent_cfg cfg{};
        cfg.hostname = "host";
        cfg.platform = "platform";
        cfg.version = "1";
        cfg.path = "/subject";
        cfg.installation = INSTALLATION;
        ASSERT_EQ(vn_agent_init(&agent, &cfg), 0);
        vn_agent_set_notify(agent, notify, this);
        std::string image = dir.write("disk.img", std::string(5000, 'x'), 0644);
        vn_target *t = nullptr;
        ASSERT_EQ(vn_target_init(&t, "disk", image.c_str(), 1, 512), 0);
        ASSERT_EQ(vn_agent_add_target(agent, &t), 0);
    }

    void TearDown() override { vn_agent_deit(&agent); }

    // A request: 48-byte header with opcode and JSON body length, then the body.
    static std::string message(uint8_t opcode, const std::string &json = "")
    {
        return vt::request_message(opcode, json);
    }

    int handle(vn_peer *peer, std::string m)
    {
        return vn_agent_request(peer, 1, reinterpret_cast<unsigned char *>(m.data()), m.size(), capture, nullptr, this);
    }

    static uint32_t status(const std::string &response)
    {
        auto *p = reinterpret_cast<const unsigned char *>(response.data());
        return uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4];
    }
};

TEST_F(AgentFixture, CredentialDigestIsComparedExactly)
{
    EXPECT_EQ(vn_agent_check_login(agent, "u", 1, "p", 1), 1) << "no digest: nobody logs in";
    std::string digest = sha512_hex("user:pass:word");
    std::string upper = digest;
    for (char &c : upper)
        c = char(toupper(c));
    ASSERT_EQ(vn_agent_set_digest(agent, upper.c_str(), upper.size()), 0);
    struct Case {
        std::string user, password;
        int result;
    } cases[] = {
        {"user", "pass:word", 0},  // the first colon separates, as the coordinator joins them
        {"user:pass", "word", 0},  // same text, same digest
        {"user", "pass:wor", 1},  {"User", "pass:word", 1}, {"", "", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vn_agent_check_login(agent, c.user.data(), c.user.size(), c.password.data(), c.password.size()),
                  c.result)
            << c.user << " / " << c.password;

    std::string bad = digest;
    bad[5] = 'g';
    EXPECT_NE(vn_agent_set_digest(agent, bad.c_str(), bad.size()), 0);
    EXPECT_NE(vn_agent_set_digest(agent, digest.c_str(), 127), 0);
    EXPECT_EQ(vn_agent_check_login(agent, "user", 4, "pass:word", 9), 0) << "a refused digest changes nothing";
}

// An agent given only its subject's verifier still checks both kinds of
// login: a password (first-version channel) through the verifier it
// derives, a proof only when salted with its own uuid.
TEST_F(AgentFixture, AVerifierChecksPasswordsAndProofsOfItsOwnUuidOnly)
{
    const std::string uuid = "5b1d6f0e-2c43-4a8e-9f61-0c7d3e2b9a14";
    const std::string other = "7c2e4a90-1d3b-4f5a-8e6c-9b0a1f2e3d4c";
    unsigned char verifier[VN_VERIFIER_LENGTH];
    ASSERT_EQ(verifier_of("user", "pw", uuid, verifier), 0);
    char hex[2 * VN_VERIFIER_LENGTH + 1];
    vn_hex_encode(verifier, sizeof verifier, hex);
    EXPECT_NE(vn_agent_set_verifier(agent, hex, 63, uuid.data(), uuid.size()), 0);
    EXPECT_NE(vn_agent_set_verifier(agent, hex, 64, "not-a-uuid", 10), 0);
    ASSERT_EQ(vn_agent_set_verifier(agent, hex, 64, uuid.data(), uuid.size()), 0);

    EXPECT_EQ(vn_agent_check_login(agent, "user", 4, "pw", 2), 0);
    EXPECT_EQ(vn_agent_check_login(agent, "user", 4, "px", 2), 1);

    unsigned char binding[32], proof[32];
    for (int i = 0; i < 32; i++)
        binding[i] = static_cast<unsigned char>(i * 7);
    struct Case {
        const char *label;
        std::string salt, password;
        int result;
    } cases[] = {
        {"own uuid", uuid, "pw", 0},
        {"wrong password", uuid, "px", 1},
        {"another uuid", other, "pw", 1},
        {"no uuid", "", "pw", 1},
    };
    for (const auto &c : cases) {
        unsigned char v[VN_VERIFIER_LENGTH];
        ASSERT_EQ(verifier_of("user", c.password, c.salt, v), 0);
        ASSERT_EQ(vn_login_proof(v, binding, proof), 0);
        EXPECT_EQ(vn_agent_check_proof(agent, c.salt.data(), c.salt.size(), binding, proof), c.result) << c.label;
    }
    // Another binding (another connection) makes the right proof wrong.
    ASSERT_EQ(vn_login_proof(verifier, binding, proof), 0);
    binding[0] ^= 1;
    EXPECT_EQ(vn_agent_check_proof(agent, uuid.data(), uuid.size(), binding, proof), 1);

    // A digest replaces the verifier and derives the verifier of the
    // subject's own uuid only (empty while none is assigned): a proof for
    // another subject is refused even though the digest could derive it.
    std::string digest = sha512_hex("user:pw");
    ASSERT_EQ(vn_agent_set_digest(agent, digest.c_str(), digest.size()), 0);
    unsigned char v[VN_VERIFIER_LENGTH];
    ASSERT_EQ(verifier_of("user", "pw", other, v), 0);
    ASSERT_EQ(vn_login_proof(v, binding, proof), 0);
    EXPECT_EQ(vn_agent_check_proof(agent, other.data(), other.size(), binding, proof), 1);
    ASSERT_EQ(vn_agent_set_uuid(agent, other.data(), other.size()), 0);
    EXPECT_EQ(vn_agent_check_proof(agent, other.data(), other.size(), binding, proof), 0);
}

TEST_F(AgentFixture, MalformedMessagesDropOnlyWhenTheyCannotBeAnswered)
{
    vn_peer *peer = nullptr;
    ASSERT_EQ(vn_peer_init(&peer, agent, "192.0.2.1", "192.0.2.2"), 0);
    EXPECT_EQ(handle(peer, std::string(47, '\0')), 1) << "shorter than a header";
    EXPECT_EQ(handle(peer, message(0)), 1) << "opcode 0";
    EXPECT_EQ(handle(peer, message(37)), 1) << "opcode 37";
    EXPECT_EQ(handle(peer, message(7)), 0) << "an opcode of no request is ignored";
    EXPECT_TRUE(sent.empty());

    std::string lying = message(33);
    lying[8] = 100;  // announces a body that is not there
    EXPECT_EQ(handle(peer, lying), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(uint8_t(sent[0][0]), 34);
    EXPECT_EQ(status(sent[0]), 16u);

    fail_send = true;
    EXPECT_EQ(handle(peer, message(9)), 1) << "a response that cannot be sent ends the connection";
    vn_peer_deit(&peer);
}

TEST_F(AgentFixture, ClosingASessionLogsItsTargetsOut)
{
    std::string digest = sha512_hex("u:p");
    ASSERT_EQ(vn_agent_set_digest(agent, digest.c_str(), digest.size()), 0);
    vn_peer *peer = nullptr;
    ASSERT_EQ(vn_peer_init(&peer, agent, "192.0.2.1", "192.0.2.2"), 0);
    ASSERT_EQ(handle(peer, message(22, R"({"username": "u", "password": "p"})")), 0);
    ASSERT_EQ(handle(peer, message(11, R"({"id": 1})")), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(status(sent[0]), 0u);
    EXPECT_EQ(status(sent[1]), 0u);
    vn_peer_deit(&peer);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "examiner 'u' logged in from 192.0.2.1");
    EXPECT_EQ(events[1], "target 'disk' logged into by 'u' from 192.0.2.1");
    EXPECT_EQ(events[2], "target 'disk' logged out of by 'u' from 192.0.2.1 (connection closed)");
}

// The target hash request's rule: the second channel version only (on a
// first-version channel it is an unknown opcode, ignored), a login and a
// logged-in target first, then a body its codec accepts and a range
// inside the target. Every refusal is answered on 31 with its status.
TEST_F(AgentFixture, TargetHashesAreRefusedByTheirRuleBeforeAnyHashing)
{
    std::string digest = sha512_hex("u:p");
    ASSERT_EQ(vn_agent_set_digest(agent, digest.c_str(), digest.size()), 0);
    const std::string good = R"({"id": 1, "algorithms": ["md5"]})";

    // First version: logged in with the password, the target logged in.
    vn_peer *first = nullptr;
    ASSERT_EQ(vn_peer_init(&first, agent, "192.0.2.1", nullptr), 0);
    ASSERT_EQ(handle(first, message(22, R"({"username": "u", "password": "p"})")), 0);
    ASSERT_EQ(handle(first, message(11, R"({"id": 1})")), 0);
    sent.clear();
    EXPECT_EQ(handle(first, message(30, good)), 0);
    EXPECT_TRUE(sent.empty()) << "a first-version channel knows no hash request";
    vn_peer_deit(&first);

    // Second version: a proof login over the connection's binding.
    unsigned char binding[32], verifier[VN_VERIFIER_LENGTH], proof[32];
    for (unsigned i = 0; i < sizeof binding; i++)
        binding[i] = static_cast<unsigned char>(i * 5 + 1);
    ASSERT_EQ(verifier_of("u", "p", "", verifier), 0);
    ASSERT_EQ(vn_login_proof(verifier, binding, proof), 0);
    char proof_hex[65];
    vn_hex_encode(proof, sizeof proof, proof_hex);
    vn_peer *peer = nullptr;
    ASSERT_EQ(vn_peer_init(&peer, agent, "192.0.2.1", nullptr), 0);
    ASSERT_EQ(vn_peer_set_binding(peer, binding), 0);
    auto refusal = [&](const std::string &body) -> uint32_t {
        sent.clear();
        EXPECT_EQ(handle(peer, message(30, body)), 0) << body;
        if (sent.size() != 1 || uint8_t(sent[0][0]) != 31)
            return 0;
        return status(sent[0]);
    };
    EXPECT_EQ(refusal(good), 192u) << "before the login";
    ASSERT_EQ(handle(peer, message(22, std::string(R"({"username": "u", "uuid": "", "proof": ")") + proof_hex + "\"}")),
              0);
    ASSERT_EQ(status(sent.back()), 0u) << "the proof login";
    EXPECT_EQ(refusal(good), 240u) << "before the target login";
    EXPECT_EQ(refusal(R"({"id": 9, "algorithms": ["md5"]})"), 208u) << "no such target";
    ASSERT_EQ(handle(peer, message(11, R"({"id": 1})")), 0);

    // The image holds 5000 bytes.
    const struct {
        const char *label;
        std::string body;
        uint32_t status;
    } cases[] = {
        {"no algorithms", R"({"id": 1, "algorithms": []})", 16},
        {"no algorithm list", R"({"id": 1})", 16},
        {"an unknown algorithm", R"({"id": 1, "algorithms": ["md5", "md4"]})", 16},
        {"an algorithm twice", R"({"id": 1, "algorithms": ["sha1", "sha1"]})", 16},
        {"an algorithm that is no string", R"({"id": 1, "algorithms": [5]})", 16},
        {"a negative offset", R"({"id": 1, "offset": -1, "algorithms": ["md5"]})", 16},
        {"a length that is no number", R"({"id": 1, "length": "10", "algorithms": ["md5"]})", 16},
        {"a chunk below 64 KiB", R"({"id": 1, "chunk": 65535, "algorithms": ["md5"]})", 16},
        {"a chunk above 1 GiB", R"({"id": 1, "chunk": 1073741825, "algorithms": ["md5"]})", 16},
        {"an offset past the end", R"({"id": 1, "offset": 5001, "algorithms": ["md5"]})", 784},
        {"a length past the end", R"({"id": 1, "offset": 1, "length": 5000, "algorithms": ["md5"]})", 784},
        {"a length that wraps around", R"({"id": 1, "offset": 4000, "length": 9223372036854775807,
                                           "algorithms": ["md5"]})",
         784},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal(c.body), c.status) << c.label;
    vn_peer_deit(&peer);
}

// A hash runs on a thread of its own: the connection's other requests are
// answered while it works, a second hash meanwhile is refused as busy, and
// the digests arrive last, on 31, with the request's tag.
TEST(SubjectHash, OtherRequestsAreAnsweredWhileAHashRuns)
{
    struct capture {
        std::mutex lock;
        std::vector<std::pair<uint32_t, std::string>> sent;
        static int send(void *ctx, uint32_t tag, const unsigned char *data, uint64_t length)
        {
            auto *self = static_cast<capture *>(ctx);
            std::lock_guard<std::mutex> hold(self->lock);
            self->sent.emplace_back(tag, std::string(reinterpret_cast<const char *>(data), length));
            return 0;
        }
        size_t count()
        {
            std::lock_guard<std::mutex> hold(lock);
            return sent.size();
        }
    } out;
    vt::TempDir dir("vn-subject-hash");
    std::string content(300000, 'x');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = char(i * 31 % 251);
    std::string image = dir.write("disk.img", content, 0644);
    // Every block waits a little: the hash is still running when the next
    // requests come.
    vn_agent_fault slow{nullptr, [](void *) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }, nullptr};
    vn_agent_cfg cfg{"host", "platform", "1", "/subject", 0, 0, &slow, nullptr, INSTALLATION};
    vn_agent *agent = nullptr;
    ASSERT_EQ(vn_agent_init(&agent, &cfg), 0);
    vn_target *t = nullptr;
    ASSERT_EQ(vn_target_init(&t, "disk", image.c_str(), 1, 512), 0);
    ASSERT_EQ(vn_agent_add_target(agent, &t), 0);
    std::string digest = sha512_hex("u:p");
    ASSERT_EQ(vn_agent_set_digest(agent, digest.c_str(), digest.size()), 0);

    unsigned char binding[32] = {7}, verifier[VN_VERIFIER_LENGTH], proof[32];
    ASSERT_EQ(verifier_of("u", "p", "", verifier), 0);
    ASSERT_EQ(vn_login_proof(verifier, binding, proof), 0);
    char proof_hex[65];
    vn_hex_encode(proof, sizeof proof, proof_hex);
    vn_peer *peer = nullptr;
    ASSERT_EQ(vn_peer_init(&peer, agent, "192.0.2.1", nullptr), 0);
    ASSERT_EQ(vn_peer_set_binding(peer, binding), 0);
    auto handle = [&](uint32_t tag, uint8_t opcode, const std::string &json) {
        std::string m = vt::request_message(opcode, json);
        return vn_agent_request(peer, tag, reinterpret_cast<unsigned char *>(m.data()), m.size(), capture::send,
                                nullptr, &out);
    };
    ASSERT_EQ(handle(1, 22, std::string(R"({"username": "u", "uuid": "", "proof": ")") + proof_hex + "\"}"), 0);
    ASSERT_EQ(handle(2, 11, R"({"id": 1})"), 0);
    ASSERT_EQ(handle(3, 30, R"({"id": 1, "algorithms": ["sha256"], "chunk": 65536})"), 0);
    ASSERT_EQ(handle(4, 28, ""), 0);
    ASSERT_EQ(handle(5, 30, R"({"id": 1, "algorithms": ["md5"]})"), 0);
    auto sent = [&out] {
        std::lock_guard<std::mutex> hold(out.lock);
        return out.sent;
    };
    auto early = sent();
    ASSERT_EQ(early.size(), 4u) << "login, target login, echo and the busy refusal, while the hash runs";
    EXPECT_EQ(early[2].first, 4u);
    EXPECT_EQ(uint8_t(early[3].second[0]), 31);
    EXPECT_EQ(early[3].first, 5u);
    EXPECT_EQ(AgentFixture::status(early[3].second), 816u);

    for (int i = 0; i < 100 && out.count() < 5; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto all = sent();
    ASSERT_EQ(all.size(), 5u);
    const std::string &answer = all[4].second;
    EXPECT_EQ(all[4].first, 3u);
    EXPECT_EQ(uint8_t(answer[0]), 31);
    EXPECT_EQ(AgentFixture::status(answer), 0u);
    unsigned char sum[32];
    unsigned n = 0;
    EVP_Digest(content.data(), content.size(), sum, &n, EVP_sha256(), nullptr);
    char hex[65];
    vn_hex_encode(sum, n, hex);
    EXPECT_NE(answer.find(hex), std::string::npos) << answer.substr(48);
    EXPECT_NE(answer.find("\"length\": 300000"), std::string::npos) << answer.substr(48);
    // 300000 bytes in chunks of 65536: four whole ones and a short fifth.
    EVP_Digest(content.data() + 4 * 65536, content.size() - 4 * 65536, sum, &n, EVP_sha256(), nullptr);
    vn_hex_encode(sum, n, hex);
    EXPECT_NE(answer.find(hex), std::string::npos) << "the last, shorter chunk";
    vn_peer_deit(&peer);
    vn_agent_deit(&agent);
}

TEST_F(AgentFixture, PeerTextIsLoggedOnlyInPrintableForm)
{
    vn_peer *peer = nullptr;
    ASSERT_EQ(vn_peer_init(&peer, agent, "192.0.2.1", nullptr), 0);
    ASSERT_EQ(handle(peer, message(22, R"({"username": "a\nb'c", "password": "p"})")), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "login refused for 'a?b?c' from 192.0.2.1");
    vn_peer_deit(&peer);
}

TEST(SubjectTarget, MeasuresImagesAndRefusesOtherFiles)
{
    Dir dir;
    struct Case {
        uint64_t size, block_size, block_count;
    } cases[] = {{0, 512, 0}, {1, 512, 1}, {512, 512, 1}, {513, 512, 2}, {8192, 4096, 2}, {8193, 4096, 3}};
    for (const auto &c : cases) {
        std::string path = dir.write("image", std::string(c.size, 'a'), 0644);
        vn_target *t = nullptr;
        ASSERT_EQ(vn_target_init(&t, "image", path.c_str(), 3, c.block_size), 0);
        EXPECT_EQ(t->size, c.size);
        EXPECT_EQ(t->block_size, c.block_size);
        EXPECT_EQ(t->block_count, c.block_count) << c.size;
        EXPECT_EQ(t->type, VN_TARGET_IMAGE);
        EXPECT_EQ(fcntl(t->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        vn_target_deit(&t);
    }
    vn_target *t = nullptr;
    EXPECT_NE(vn_target_init(&t, "null", "/dev/null", 1, 512), 0) << "a character device";
    EXPECT_NE(vn_target_init(&t, "dir", dir.path.c_str(), 1, 512), 0) << "a directory";
    EXPECT_NE(vn_target_init(&t, "gone", dir.file("missing").c_str(), 1, 512), 0);
    std::string path = dir.write("image", "abc", 0644);
    EXPECT_NE(vn_target_init(&t, "odd", path.c_str(), 1, 1000), 0) << "block size not a power of two";
    EXPECT_EQ(t, nullptr);
}

TEST(SubjectTarget, ReadsStopAtTheEnd)
{
    Dir dir;
    std::string path = dir.write("image", "0123456789", 0444);
    vn_target *t = nullptr;
    ASSERT_EQ(vn_target_init(&t, "image", path.c_str(), 1, 512), 0);
    struct Case {
        uint64_t offset, length;
        std::string want;
    } cases[] = {{0, 10, "0123456789"}, {8, 5, "89"}, {10, 5, ""}, {1000, 5, ""}, {3, 0, ""}, {UINT64_MAX, 5, ""}};
    for (const auto &c : cases) {
        char buffer[16] = {0};
        uint64_t got = 99;
        ASSERT_EQ(vn_target_read_(t, c.offset, buffer, c.length, &got), 0);
        EXPECT_EQ(std::string(buffer, got), c.want) << c.offset;
    }
    vn_target_deit(&t);
}

TEST(SubjectState, KeepsTheUuidInAPrivateFile)
{
    Dir dir;
    std::string path = dir.file("a/b/state.json");
    std::string uuid;
    ASSERT_EQ(vn_state_load(path.c_str(), &uuid), 0) << "no file yet is no error";
    EXPECT_TRUE(uuid.empty());
    const std::string id = "0f8e2a4c-7b1d-4e5f-9a3b-6c2d1e0f4a5b";
    ASSERT_EQ(vn_state_save(path.c_str(), id), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(vn_state_load(path.c_str(), &uuid), 0);
    EXPECT_EQ(uuid, id);
    EXPECT_NE(vn_state_save(path.c_str(), "../../etc/passwd"), 0);

    struct Case {
        std::string content;
        int result;
    } cases[] = {
        {R"({"uuid": null})", 0},
        {R"({"uuid": "not-a-uuid"})", 1},
        {R"({"uuid": 5})", 1},
        {"garbage", 1},
    };
    for (const auto &c : cases) {
        std::string p = dir.write("state.json", c.content);
        EXPECT_EQ(vn_state_load(p.c_str(), &uuid), c.result) << c.content;
    }
}

TEST(SubjectCredentials, FileMustBePrivateAndComplete)
{
    Dir dir;
    const std::string digest = sha512_hex("exa:pw");
    struct Case {
        std::string content;
        mode_t mode;
        int result;
    } cases[] = {
        {"{\"hash\": \"" + digest + "\"}", 0600, 0},
        {"{\"hash\": \"" + digest + "\"}", 0400, 0},
        {R"({"username": "exa", "password": "pw"})", 0600, 0},
        {R"({"username": "exa", "password": "pw"})", 0640, 1},
        {R"({"username": "exa", "password": "pw"})", 0604, 1},
        {R"({"username": "exa"})", 0600, 1},
        {R"({"hash": "abc"})", 0600, 1},
        {"{\"hash\": \"" + std::string(128, 'z') + "\"}", 0600, 1},
        {"not json", 0600, 1},
    };
    for (const auto &c : cases) {
        std::string path = dir.write("credentials.json", c.content, c.mode);
        std::string got;
        EXPECT_EQ(vn_credentials_load(path.c_str(), &got), c.result) << c.content << " mode " << std::oct << c.mode;
        if (c.result == 0) {
            EXPECT_EQ(got, digest);
        }
        unlink(path.c_str());
    }
    std::string real = dir.write("real.json", R"({"username": "exa", "password": "pw"})", 0600);
    std::string link = dir.file("link.json");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string got;
    EXPECT_NE(vn_credentials_load(link.c_str(), &got), 0) << "a symbolic link is not followed";
}

TEST(SubjectOptions, TargetsAndCoordinator)
{
    struct Case {
        std::string arg, name, path;
    } targets[] = {
        {"/dev/sdb", "sdb", "/dev/sdb"},
        {"disk=/dev/sdb", "disk", "/dev/sdb"},
        {"/images/a=b.img", "a=b.img", "/images/a=b.img"},
        {"img", "img", "img"},
    };
    for (const auto &c : targets) {
        vn_subject_target_opt t;
        ASSERT_EQ(vn_subject_opt_target(c.arg.c_str(), &t), 0) << c.arg;
        EXPECT_EQ(t.name, c.name);
        EXPECT_EQ(t.path, c.path);
    }
    vn_subject_target_opt t;
    for (const char *bad : {"", "/dev/", "=/dev/sdb", "disk="})
        EXPECT_NE(vn_subject_opt_target(bad, &t), 0) << bad;

    EXPECT_EQ(vn_subject_opt_coordinator_url("10.0.0.1:5681"), "10.0.0.1:5681/coord");
    EXPECT_EQ(vn_subject_opt_coordinator_url("10.0.0.1:5681/x"), "10.0.0.1:5681/x");
    EXPECT_EQ(vn_subject_opt_coordinator_url("[fe80::1]:5681"), "[fe80::1]:5681/coord");
}

TEST(SubjectOptions, CommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int result;
    } cases[] = {
        {{"-t", "/dev/sdb"}, VN_OPT_RUN},
        {{"-t", "a=/x", "-t", "b=/x", "-c", "127.0.0.1:5681", "-a", "60"}, VN_OPT_RUN},
        {{"-t", "/x", "--fragment", "524288"}, VN_OPT_RUN},
        {{}, VN_OPT_ERROR},                            // no target
        {{"-t", "/a/x", "-t", "/b/x"}, VN_OPT_ERROR},  // two targets named x
        {{"-t", "/x", "--fragment", "0"}, VN_OPT_ERROR},
        {{"-t", "/x", "--fragment", "524289"}, VN_OPT_ERROR},
        {{"-t", "/x", "-b", "1000"}, VN_OPT_ERROR},
        {{"-t", "/x", "-a", "0"}, VN_OPT_ERROR},
        {{"-t", "/x", "-a", "-5"}, VN_OPT_ERROR},
        {{"-t", "/x", "-c", ":5681"}, VN_OPT_ERROR},  // a coordinator needs a host
        {{"-t", "/x", "--tls"}, VN_OPT_ERROR},        // TLS without a coordinator
        {{"-t", "/x", "-c", "h:1", "--tls", "--tls-no-verify"}, VN_OPT_RUN},
        {{"-t", "/x", "--tls-no-verify"}, VN_OPT_ERROR},  // nothing to skip without a coordinator
        {{"-t", "/x", "-c", "h:1", "--tls", "--tls-ca", "/c.pem", "--tls-no-verify"}, VN_OPT_ERROR},  // both
        {{"-t", "/x", "--password", "pw"}, VN_OPT_ERROR},       // never on the command line
        {{"-t", "/x", "--fault-delay-ms", "5"}, VN_OPT_ERROR},  // the test build's alone
        {{"-t", "/x", "--fault-drop-after", "5"}, VN_OPT_ERROR},
        {{"-t", "/x", "--fault-read-error", "5"}, VN_OPT_ERROR},
        {{"-t", "/x", "extra"}, VN_OPT_ERROR},
        {{"--help"}, VN_OPT_EXIT},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = {"vn_subject"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        vn_subject_opt opt;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = vn_subject_opt_parse(&opt, int(words.size()), argv.data());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        std::string line;
        for (auto &w : c.args)
            line += w + " ";
        EXPECT_EQ(result, c.result) << line;
    }
}

// The --fault-* options belong to the test build (tests/agent) alone: the
// shipped agent does not list them (CommandLines: nor take them).
TEST(SubjectOptions, HelpListsNoFaultOptions)
{
    std::vector<std::string> help = {"vn_subject", "--help"};
    std::vector<char *> argv = {help[0].data(), help[1].data(), nullptr};
    vn_subject_opt opt;
    testing::internal::CaptureStdout();
    EXPECT_EQ(vn_subject_opt_parse(&opt, 2, argv.data()), VN_OPT_EXIT);
    std::string usage = testing::internal::GetCapturedStdout();
    EXPECT_NE(usage.find("--fragment"), std::string::npos) << usage;
    EXPECT_EQ(usage.find("--fault"), std::string::npos) << usage;
}

}  // namespace
