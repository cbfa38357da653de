// The subject agent serving examiners: the real vn_subject process on
// loopback, driven by an examiner written from its side of the protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "subject_harness.h"
#include "vn_b64.h"
#include "vn_identity.h"
#include "vn_web_key2.h"

namespace {

const std::string USER = "examiner";
const std::string PASSWORD = "s3cret pass";

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

json_ptr parse(const std::string &text)
{
    return json_ptr(json_loads(text.c_str(), 0, nullptr));
}

std::string str(json_t *obj, const char *key)
{
    json_t *v = json_object_get(obj, key);
    return json_is_string(v) ? json_string_value(v) : "";
}

uint64_t b64_u64(json_t *obj, const char *key)
{
    std::string text = str(obj, key);
    unsigned char *data = nullptr;
    uint64_t size = 0;
    if (vn_b64_decode_new_(text.c_str(), text.size(), &data, &size) || size != 8) {
        free(data);
        return UINT64_MAX;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | data[i];
    free(data);
    return v;
}

class SubjectTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string image;
    std::string image_data;
    std::string credentials;
    AgentProcess agent;

    void SetUp() override
    {
        ASSERT_TRUE(install_settings());
        ASSERT_FALSE(dir.path.empty());
        // Not a whole number of 512-byte blocks: the tail must still be served.
        image_data = random_bytes(3 * 1024 * 1024 + 1000, 7);
        image = dir.file("disk.img");
        ASSERT_TRUE(write_file(image, image_data));
        credentials = dir.file("credentials.json");
        ASSERT_TRUE(write_file(credentials, "{\"hash\": \"" + sha512_hex(USER + ":" + PASSWORD) + "\"}", 0600));
    }

    void TearDown() override
    {
        std::string out = agent.output();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    }

    void start(const std::vector<std::string> &extra = {}, AgentBuild build = AgentBuild::shipped)
    {
        std::vector<std::string> args = {"-l",        ":0/subject", "-t",          "disk=" + image, "--credentials",
                                         credentials, "--hostname", "subject-host"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(agent.start(args, &why, build)) << why;
    }

    // Connects, logs in and (with target) logs into target 1.
    void open(Examiner &e, bool target = true)
    {
        ASSERT_TRUE(e.connect(agent.port()));
        ASSERT_EQ(e.login(USER, PASSWORD), 0u);
        if (target) {
            Reply r;
            e.request(r, 11, "{\"id\": 1}");
            ASSERT_TRUE(r.done);
            ASSERT_EQ(r.error, 0u) << r.error_text;
        }
    }

    std::string expected(uint64_t offset, uint64_t size) const
    {
        if (offset >= image_data.size())
            return "";
        return image_data.substr(offset, size);
    }

    void expect_read(Examiner &e, uint64_t offset, uint64_t size, uint64_t limit)
    {
        Reply r;
        e.read(r, 1, offset, size, limit);
        ASSERT_TRUE(r.done) << "offset " << offset << " size " << size;
        ASSERT_EQ(r.error, 0u) << r.json;
        EXPECT_TRUE(r.data == expected(offset, size)) << "offset " << offset << " size " << size;
        ASSERT_FALSE(r.fragments.empty());
        for (size_t i = 0; i < r.fragments.size(); i++) {
            EXPECT_LE(r.fragments[i], limit);
            EXPECT_EQ(r.flags[i] & 1, i + 1 == r.fragments.size() ? 1u : 0u) << "fragment " << i;
        }
    }
};

TEST_F(SubjectTest, LoginIsCheckedAgainstTheCredentialDigest)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Examiner e;
    ASSERT_TRUE(e.connect(agent.port()));

    Reply before;
    e.request(before, 33);
    ASSERT_TRUE(before.done);
    EXPECT_EQ(before.opcode, 34);
    EXPECT_EQ(before.error, 192u);
    EXPECT_EQ(before.error_text, "not logged in");

    // The channel is of the second version: the login proves the verifier
    // over this connection, salted with the subject's own uuid: empty for an
    // agent that never registered. A proof for another uuid is refused,
    // though the digest could derive its verifier.
    ASSERT_EQ(e.web()->unique->version, 2);
    const std::string UUID = "5b1d6f0e-2c43-4a8e-9f61-0c7d3e2b9a14";
    struct Case {
        std::string user, password, uuid;
        uint32_t status;
    } cases[] = {
        {USER, "wrong", "", 160}, {"someone", PASSWORD, "", 160},      {USER, PASSWORD + " ", "", 160},
        {"", "", "", 160},        {USER, PASSWORD, "not-a-uuid", 160}, {USER, PASSWORD, UUID, 160},
        {USER, PASSWORD, "", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(e.login(c.user, c.password, c.uuid), c.status) << c.user << ":" << c.password << " " << c.uuid;
        EXPECT_TRUE(e.connected());
    }

    // A proof is worth nothing on another connection: one made over this
    // connection's binding is refused on a second.
    unsigned char binding[32];
    ASSERT_EQ(vn_key2_binding_(e.web(), binding), 0);
    std::string proof = login_proof_hex(USER, PASSWORD, "", binding);
    Examiner other;
    ASSERT_TRUE(other.connect(agent.port()));
    Reply replayed;
    other.request(replayed, 22, "{\"username\": \"examiner\", \"uuid\": \"\", \"proof\": \"" + proof + "\"}");
    ASSERT_TRUE(replayed.done);
    EXPECT_EQ(replayed.error, 160u);
    EXPECT_EQ(replayed.error_text, "failed to authenticate");

    // The password itself is not a login here, and neither is half a request.
    for (const std::string &body : {"{\"username\": \"examiner\", \"password\": \"" + PASSWORD + "\"}",
                                    std::string("{\"username\": \"examiner\"}")}) {
        Reply malformed;
        e.request(malformed, 22, body);
        ASSERT_TRUE(malformed.done);
        EXPECT_EQ(malformed.error, 16u) << body;
    }

    // The agent logs after it has answered: wait for its line.
    EXPECT_TRUE(agent.wait_output("examiner 'examiner' logged in from 127.0.0.1")) << agent.output();
    std::string out = agent.output();
    EXPECT_NE(out.find("login refused for 'someone' from 127.0.0.1"), std::string::npos) << out;
    EXPECT_EQ(out.find(PASSWORD), std::string::npos) << "the password must never be logged";
}

TEST_F(SubjectTest, CredentialsFileWithUserAndPassword)
{
    ASSERT_TRUE(write_file(credentials, "{\"username\": \"u1\", \"password\": \"p:w\"}", 0600));
    ASSERT_NO_FATAL_FAILURE(start());
    Examiner e;
    ASSERT_TRUE(e.connect(agent.port()));
    EXPECT_EQ(e.login("u1", "p:x"), 160u);
    EXPECT_EQ(e.login("u1", "p:w"), 0u);
}

// A proof covers the credentials, not the name the login gives: with a
// credentials file naming its user, a login naming another is refused even
// with a valid proof, and the agent logs the name it checked.
TEST_F(SubjectTest, ALoginNamingAnotherUserIsRefusedWhateverItProves)
{
    ASSERT_TRUE(write_file(credentials, "{\"username\": \"u1\", \"password\": \"p:w\"}", 0600));
    ASSERT_NO_FATAL_FAILURE(start());
    Examiner e;
    ASSERT_TRUE(e.connect(agent.port()));
    unsigned char binding[32];
    ASSERT_EQ(vn_key2_binding_(e.web(), binding), 0);
    std::string proof = login_proof_hex("u1", "p:w", "", binding);
    Reply r;
    e.request(r, 22, "{\"username\": \"intruder\", \"uuid\": \"\", \"proof\": \"" + proof + "\"}");
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, 160u);
    EXPECT_TRUE(agent.wait_output("login refused for 'intruder' from 127.0.0.1: not the configured user"))
        << agent.output();
    EXPECT_EQ(e.login("u1", "p:w"), 0u);
    EXPECT_TRUE(agent.wait_output("examiner 'u1' logged in from 127.0.0.1")) << agent.output();
}

// An agent that never registers pins the workstation at the first
// successful login: from then on an examiner proving another key gets no
// login, also after a restart (the key is kept in the state file).
TEST_F(SubjectTest, TheFirstLoginPinsTheWorkstationForAnAgentThatNeverRegisters)
{
    std::string state = dir.file("agent/state.json");
    std::string workstation = vt::fingerprint_at(VN_IDENTITY_PATH);
    ASSERT_NO_FATAL_FAILURE(start({"--state", state}));
    {
        Examiner guessing;
        guessing.identity = PeerIdentity::other;
        ASSERT_TRUE(guessing.connect(agent.port()));
        EXPECT_EQ(guessing.login(USER, "wrong"), 160u) << "a refused login pins nothing";
    }
    Examiner real;
    ASSERT_TRUE(real.connect(agent.port()));
    ASSERT_EQ(real.fingerprint(), workstation);
    EXPECT_EQ(real.login(USER, PASSWORD), 0u);
    EXPECT_TRUE(agent.wait_output("First contact with the workstation (examiner): recorded its identity " +
                                  workstation + ".\n"))
        << agent.output();
    json_t *saved = json_loads(read_file(state).c_str(), 0, nullptr);
    ASSERT_TRUE(saved) << read_file(state);
    EXPECT_TRUE(json_is_null(json_object_get(saved, "uuid")));
    json_t *pinned = json_object_get(saved, "workstation_identity");
    EXPECT_EQ(std::string(json_is_string(pinned) ? json_string_value(pinned) : ""), workstation_identity_b64());
    json_decref(saved);
    EXPECT_EQ(posing_examiner_refused(agent, USER, PASSWORD), "");

    EXPECT_EQ(agent.stop(SIGTERM), 0);
    AgentProcess restarted;
    std::string why;
    ASSERT_TRUE(restarted.start(
        {"-l", ":0/subject", "-t", "disk=" + image, "--credentials", credentials, "--state", state}, &why))
        << why;
    EXPECT_TRUE(restarted.wait_output("Workstation identity " + workstation + ".\n")) << restarted.output();
    EXPECT_EQ(posing_examiner_refused(restarted, USER, PASSWORD), "") << "pinned from the state file";
    Examiner again;
    ASSERT_TRUE(again.connect(restarted.port()));
    EXPECT_EQ(again.login(USER, PASSWORD), 0u);
    EXPECT_EQ(restarted.stop(SIGTERM), 0);
}

// A first-version channel proves no identity: an unpinned agent serves it
// as before, a pinned one refuses it (a downgrade would bypass the pin).
TEST_F(SubjectTest, AFirstVersionExaminerIsRefusedOncePinned)
{
    std::string copy = dir.file("settings-copy.json");
    ASSERT_TRUE(write_settings_copy(copy, "", 1));
    ASSERT_NO_FATAL_FAILURE(start({"--settings", copy}));
    Examiner before;
    before.protocol = 1;
    ASSERT_TRUE(before.connect(agent.port()));
    ASSERT_EQ(before.web()->unique->version, 1);
    EXPECT_EQ(before.login(USER, PASSWORD), 0u) << "nothing pinned yet";
    Examiner pinning;
    ASSERT_TRUE(pinning.connect(agent.port()));
    EXPECT_EQ(pinning.login(USER, PASSWORD), 0u);
    ASSERT_TRUE(agent.wait_output("First contact with the workstation (examiner)")) << agent.output();
    Examiner downgraded;
    downgraded.protocol = 1;
    ASSERT_TRUE(downgraded.connect(agent.port()));
    EXPECT_EQ(downgraded.login(USER, PASSWORD), 160u);
    EXPECT_TRUE(agent.wait_output("Refusing the examiner on a first-version channel, which proves no identity: the "
                                  "workstation's " +
                                  vt::fingerprint_at(VN_IDENTITY_PATH) + " is recorded.\n"))
        << agent.output();
}

TEST_F(SubjectTest, CredentialsFileReadableByOthersIsRefused)
{
    ASSERT_TRUE(write_file(credentials, "{\"username\": \"u1\", \"password\": \"pw\"}", 0644));
    std::string why;
    EXPECT_FALSE(agent.start({"-l", ":0/subject", "-t", image, "--credentials", credentials}, &why));
    EXPECT_EQ(agent.wait_exit(20), 1);
    EXPECT_NE(agent.output().find("Failed to load the credentials file"), std::string::npos) << agent.output();
}

TEST_F(SubjectTest, OffersDerParametersWhenGiven)
{
    // The 1024-bit MODP group of RFC 2409 with generator 2, as PKCS #3 DER.
    BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
    ASSERT_NE(p, nullptr);
    unsigned char prime[128];
    ASSERT_EQ(BN_bn2binpad(p, prime, sizeof prime), 128);
    BN_free(p);
    std::string der = std::string("\x30\x81\x87\x02\x81\x81\x00", 7) +
                      std::string(reinterpret_cast<char *>(prime), sizeof prime) + std::string("\x02\x01\x02", 3);
    ASSERT_EQ(der.size(), 138u);
    std::string path = dir.file("dh.der");
    ASSERT_TRUE(write_file(path, der));
    ASSERT_NO_FATAL_FAILURE(start({"--dh-params", path}));
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e));
    ASSERT_NO_FATAL_FAILURE(expect_read(e, 0, 70000, 65536));
}

TEST_F(SubjectTest, InformationAndTargetList)
{
    std::string small = dir.file("small.img");
    ASSERT_TRUE(write_file(small, random_bytes(8192, 3)));
    ASSERT_NO_FATAL_FAILURE(start({"-t", small}));
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e, false));

    Reply info;
    e.request(info, 33);
    ASSERT_TRUE(info.done);
    ASSERT_EQ(info.opcode, 34);
    ASSERT_EQ(info.error, 0u);
    json_ptr subject = parse(info.json);
    ASSERT_TRUE(subject) << info.json;
    EXPECT_EQ(str(subject.get(), "hostname"), "subject-host");
    EXPECT_EQ(str(subject.get(), "address"), "127.0.0.1");
    EXPECT_EQ(str(subject.get(), "port"), std::to_string(agent.port()));
    EXPECT_EQ(str(subject.get(), "path"), "/subject");
    EXPECT_FALSE(str(subject.get(), "platform").empty());
    EXPECT_FALSE(str(subject.get(), "version").empty());
    EXPECT_TRUE(json_is_null(json_object_get(subject.get(), "uuid")));  // no coordinator assigned one
    EXPECT_TRUE(json_is_string(json_object_get(subject.get(), "time")));
    EXPECT_NE(b64_u64(subject.get(), "seconds"), UINT64_MAX);
    EXPECT_EQ(json_integer_value(json_object_get(subject.get(), "subject_type")), 6);

    Reply list;
    e.request(list, 9);
    ASSERT_TRUE(list.done);
    ASSERT_EQ(list.opcode, 10);
    ASSERT_EQ(list.error, 0u);
    json_ptr body = parse(list.json);
    json_t *targets = json_object_get(body.get(), "targets");
    ASSERT_TRUE(json_is_array(targets)) << list.json;
    ASSERT_EQ(json_array_size(targets), 2u);
    struct Want {
        std::string name;
        int64_t id;
        uint64_t block_count;
    } want[] = {
        {"disk", 1, (image_data.size() + 511) / 512},
        {"small.img", 2, 16},
    };
    for (size_t i = 0; i < 2; i++) {
        json_t *t = json_array_get(targets, i);
        EXPECT_EQ(str(t, "name"), want[i].name);
        EXPECT_EQ(json_integer_value(json_object_get(t, "id")), want[i].id);
        EXPECT_EQ(json_integer_value(json_object_get(t, "type")), 1);
        EXPECT_EQ(json_integer_value(json_object_get(t, "block_size")), 512);
        EXPECT_EQ(b64_u64(t, "block_count"), want[i].block_count);
    }
}

TEST_F(SubjectTest, ReadsAreByteIdenticalToTheImage)
{
    const std::string before = sha256_file(image);
    ASSERT_NO_FATAL_FAILURE(start());
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e));
    const uint64_t size = image_data.size();
    struct Case {
        uint64_t offset, size, limit;
    } cases[] = {
        {0, 1, 524288},
        {0, 512, 524288},
        {1, 511, 524288},
        {511, 2, 524288},
        {4095, 4097, 524288},
        {123457, 65537, 524288},
        {0, 524288, 524288},         // exactly one full fragment
        {0, 524289, 524288},         // one byte into a second
        {1000000, 1048576, 524288},  // two full fragments
        {size - 1000, 1000, 524288},
        {size - 10, 4096, 524288},  // reaches past the end: the bytes that exist
        {size - 1, 1, 1},
        {0, 10000, 4096},
        {7, 3, 1},
        {size, 100, 524288},         // at the end: nothing
        {size + 4096, 100, 524288},  // past the end: nothing
        {12345, 0, 524288},          // empty read
        {0, UINT64_MAX, 524288},     // everything there is
    };
    for (const auto &c : cases)
        ASSERT_NO_FATAL_FAILURE(expect_read(e, c.offset, c.size, c.limit));

    // A full pass in 1 MiB reads reproduces the image.
    std::string copy;
    for (uint64_t offset = 0; offset < size; offset += 1048576) {
        Reply r;
        e.read(r, 1, offset, 1048576);
        ASSERT_TRUE(r.done);
        ASSERT_EQ(r.error, 0u);
        copy += r.data;
    }
    EXPECT_TRUE(copy == image_data);
    EXPECT_EQ(agent.stop(SIGTERM), 0);
    EXPECT_EQ(sha256_file(image), before);
}

TEST_F(SubjectTest, ConcurrentReadsOnOneAndManyConnections)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Two connections, each with four reads in flight at once, as the
    // examiner tool's file system issues them.
    Examiner a, b;
    ASSERT_NO_FATAL_FAILURE(open(a));
    ASSERT_NO_FATAL_FAILURE(open(b));
    Examiner *connections[] = {&a, &b};
    const uint64_t limits[] = {4096, 65536, 524288, 1000};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Reply>> replies;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (int round = 0; round < 3; round++) {
        for (int c = 0; c < 2; c++) {
            for (int i = 0; i < 4; i++) {
                uint64_t offset = uint64_t(round * 700001 + c * 300007 + i * 90001) % image_data.size();
                uint64_t size = 50000 + uint64_t(i) * 120000;
                replies.push_back(std::make_unique<Reply>());
                ranges.emplace_back(offset, size);
                Reply *r = replies.back().get();
                Examiner *e = connections[c];
                uint64_t limit = limits[i];
                threads.emplace_back([=] { e->read(*r, 1, offset, size, limit); });
            }
        }
    }
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < replies.size(); i++) {
        ASSERT_TRUE(replies[i]->done) << i;
        EXPECT_EQ(replies[i]->error, 0u) << i;
        EXPECT_TRUE(replies[i]->data == expected(ranges[i].first, ranges[i].second)) << i;
    }
}

TEST_F(SubjectTest, FragmentsNeverExceedTheLimit)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e));
    struct Case {
        uint64_t offset, size, limit;
        std::vector<uint64_t> fragments;
    } cases[] = {
        {0, 10000, 4096, {4096, 4096, 1808}},
        {0, 8192, 4096, {4096, 4096}},
        {100, 3, 1, {1, 1, 1}},
        {0, 0, 4096, {0}},
        {image_data.size() - 5000, 10000, 4096, {4096, 904}},
        {0, 1048576, 0, {524288, 524288}},  // no limit given: the agent's own
    };
    for (const auto &c : cases) {
        Reply r;
        e.read(r, 1, c.offset, c.size, c.limit);
        ASSERT_TRUE(r.done);
        ASSERT_EQ(r.error, 0u);
        EXPECT_EQ(r.fragments, c.fragments) << "offset " << c.offset << " size " << c.size << " limit " << c.limit;
        std::vector<uint32_t> flags(c.fragments.size(), 0);
        flags.back() = 1;
        EXPECT_EQ(r.flags, flags);
        EXPECT_TRUE(r.data == expected(c.offset, c.size));
    }
}

TEST_F(SubjectTest, FragmentOptionCapsBelowTheRequestLimit)
{
    ASSERT_NO_FATAL_FAILURE(start({"--fragment", "1000"}));
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e));
    Reply r;
    e.read(r, 1, 5, 2500, 4096);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.fragments, (std::vector<uint64_t>{1000, 1000, 500}));
    EXPECT_TRUE(r.data == expected(5, 2500));
}

TEST_F(SubjectTest, RefusedRequestsKeepTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e, false));
    struct Case {
        const char *what;
        uint8_t opcode;
        std::string body;
        uint8_t response;
        uint32_t status;
    } cases[] = {
        {"login to an unknown target", 11, "{\"id\": 99}", 12, 208},
        {"login without an id", 11, "{\"name\": \"disk\"}", 12, 16},
        {"logout of a target not logged in", 13, "{\"id\": 1}", 14, 240},
    };
    for (const auto &c : cases) {
        Reply r;
        e.request(r, c.opcode, c.body);
        ASSERT_TRUE(r.done) << c.what;
        EXPECT_EQ(r.opcode, c.response) << c.what;
        EXPECT_EQ(r.error, c.status) << c.what;
        EXPECT_FALSE(r.error_text.empty()) << c.what;
    }
    Reply unread;
    e.read(unread, 1, 0, 100);  // target not logged in
    ASSERT_TRUE(unread.done);
    EXPECT_EQ(unread.error, 240u);
    Reply unknown;
    e.read(unknown, 42, 0, 100);
    ASSERT_TRUE(unknown.done);
    EXPECT_EQ(unknown.error, 208u);
    EXPECT_TRUE(e.connected());

    Reply login, logout, after;
    e.request(login, 11, "{\"id\": 1}");
    EXPECT_EQ(login.error, 0u);
    ASSERT_NO_FATAL_FAILURE(expect_read(e, 0, 100, 4096));
    e.request(logout, 13, "{\"id\": 1}");
    EXPECT_EQ(logout.error, 0u);
    e.read(after, 1, 0, 100);
    EXPECT_EQ(after.error, 240u);
}

// Every request in every state its rule does not allow: before the login,
// before the target login, and opcodes that are no request at all.
TEST_F(SubjectTest, EveryRequestIsRefusedInEveryStateItIsNotAllowedIn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Examiner e;
    ASSERT_TRUE(e.connect(agent.port()));
    struct Case {
        const char *what;
        uint8_t opcode;
        std::string body;
        uint8_t response;
        uint32_t status;
    };
    const Case before_login[] = {
        {"subject information before login", 33, "", 34, 192},
        {"target list before login", 9, "", 10, 192},
        {"target login before login", 11, "{\"id\": 1}", 12, 192},
        {"target logout before login", 13, "{\"id\": 1}", 14, 192},
        {"shutdown before login", 26, "", 27, 192},
        {"echo before login", 28, "", 29, 192},
        {"login without a password", 22, "{\"username\": \"examiner\"}", 23, 16},
    };
    auto expect_refused = [&](const Case &c) {
        Reply r;
        e.request(r, c.opcode, c.body);
        ASSERT_TRUE(r.done) << c.what;
        EXPECT_EQ(r.opcode, c.response) << c.what;
        EXPECT_EQ(r.error, c.status) << c.what;
        EXPECT_FALSE(r.error_text.empty()) << c.what;
        EXPECT_TRUE(e.connected()) << c.what;
    };
    for (const auto &c : before_login)
        expect_refused(c);
    Reply read_before_login;
    e.read(read_before_login, 1, 0, 100);
    ASSERT_TRUE(read_before_login.done);
    EXPECT_EQ(read_before_login.opcode, 17);
    EXPECT_EQ(read_before_login.error, 192u);

    // Opcodes of no request (responses, the coordinator's requests) are
    // ignored: no answer, and the connection stays.
    for (uint8_t opcode : {uint8_t(1), uint8_t(10), uint8_t(24), uint8_t(34), uint8_t(35), uint8_t(36)}) {
        Reply r;
        e.request(r, opcode, "", 1);
        EXPECT_FALSE(r.done) << "opcode " << int(opcode);
        EXPECT_TRUE(e.connected()) << "opcode " << int(opcode);
    }

    ASSERT_EQ(e.login(USER, PASSWORD), 0u);
    const Case before_target_login[] = {
        {"logout of a target not logged in", 13, "{\"id\": 1}", 14, 240},
        {"logout of an unknown target", 13, "{\"id\": 7}", 14, 208},
        {"target login with a negative id", 11, "{\"id\": -1}", 12, 16},
        {"target login with a text id", 11, "{\"id\": \"1\"}", 12, 16},
    };
    for (const auto &c : before_target_login)
        expect_refused(c);
    Reply read_before_target_login;
    e.read(read_before_target_login, 1, 0, 100);
    ASSERT_TRUE(read_before_target_login.done);
    EXPECT_EQ(read_before_target_login.error, 240u);
    EXPECT_TRUE(e.connected());

    // An opcode outside the header's range cannot be answered: it ends the
    // connection.
    std::string bad(48, '\0');
    bad[0] = 37;
    ASSERT_TRUE(e.send_raw(bad));
    for (int i = 0; i < 200 && e.connected(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(e.connected());
}

TEST_F(SubjectTest, InjectedReadErrorFailsOnlyThatRead)
{
    const uint64_t bad = 1048576 + 17;
    ASSERT_NO_FATAL_FAILURE(start({"--fault-read-error", std::to_string(bad)}, AgentBuild::faulty));
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e));
    struct Case {
        uint64_t offset, size;
        uint32_t status;
    } cases[] = {
        {0, 4096, 0},      {bad, 1, 768}, {bad - 100, 200, 768}, {bad - 100, 100, 0},  // ends just before the bad byte
        {bad + 1, 100, 0}, {0, 4096, 0},
    };
    for (const auto &c : cases) {
        Reply r;
        e.read(r, 1, c.offset, c.size, 4096);
        ASSERT_TRUE(r.done) << c.offset;
        EXPECT_EQ(r.error, c.status) << c.offset;
        if (c.status == 0) {
            EXPECT_TRUE(r.data == expected(c.offset, c.size));
        } else {
            EXPECT_EQ(r.flags.back() & 1, 1u);
            json_ptr body = parse(r.json);
            EXPECT_EQ(str(body.get(), "error"), "failed to read target") << r.json;
        }
        EXPECT_TRUE(e.connected());
    }
    // A long read fails where it reaches the bad byte, after the good fragments.
    Reply r;
    e.read(r, 1, bad - 10000, 20000, 4096);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, 768u);
    EXPECT_TRUE(r.data == expected(bad - 10000, 8192));
    EXPECT_TRUE(e.connected());
}

TEST_F(SubjectTest, InjectedDropEndsTheConnectionMidRead)
{
    ASSERT_NO_FATAL_FAILURE(start({"--fault-drop-after", "10000", "--fragment", "4096"}, AgentBuild::faulty));
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e));
    Reply r;
    e.read(r, 1, 0, 20000, 524288, 10);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.fragments, (std::vector<uint64_t>{4096, 4096, 1808}));
    EXPECT_EQ(r.flags, (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_TRUE(r.data == expected(0, 10000));
    EXPECT_FALSE(e.connected());

    Examiner next;  // the budget is per connection
    ASSERT_NO_FATAL_FAILURE(open(next));
    ASSERT_NO_FATAL_FAILURE(expect_read(next, 0, 4096, 4096));
}

TEST_F(SubjectTest, InjectedDelayStillAnswers)
{
    ASSERT_NO_FATAL_FAILURE(start({"--fault-delay-ms", "200"}, AgentBuild::faulty));
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e));
    ASSERT_NO_FATAL_FAILURE(expect_read(e, 10, 5000, 4096));
}

TEST_F(SubjectTest, ShutdownRequestStopsTheAgent)
{
    const std::string before = sha256_file(image);
    ASSERT_NO_FATAL_FAILURE(start());
    Examiner stranger;
    ASSERT_TRUE(stranger.connect(agent.port()));
    Reply refused;
    stranger.request(refused, 26);
    ASSERT_TRUE(refused.done);
    EXPECT_EQ(refused.error, 192u);
    EXPECT_TRUE(agent.running());

    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e));
    Reply r;
    e.request(r, 26);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.opcode, 27);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(agent.wait_exit(30), 0);
    EXPECT_NE(agent.output().find("Stopped."), std::string::npos);
    EXPECT_EQ(sha256_file(image), before);
}

TEST_F(SubjectTest, TerminationSignalsEndCleanly)
{
    for (int sig : {SIGTERM, SIGINT}) {
        AgentProcess a;
        std::string why;
        ASSERT_TRUE(a.start({"-l", ":0/subject", "-t", image, "--credentials", credentials}, &why)) << why;
        Examiner e;
        ASSERT_TRUE(e.connect(a.port()));
        ASSERT_EQ(e.login(USER, PASSWORD), 0u);
        EXPECT_EQ(a.stop(sig), 0) << strsignal(sig);
        // The reader thread may still be taking in the last lines.
        EXPECT_TRUE(a.wait_output("Stopped.")) << a.output();
    }
}

TEST_F(SubjectTest, BusyPortIsReported)
{
    ASSERT_NO_FATAL_FAILURE(start());
    AgentProcess second;
    std::string why;
    EXPECT_FALSE(second.start({"-l", ":" + std::to_string(agent.port()) + "/subject", "-t", image}, &why));
    EXPECT_EQ(second.wait_exit(20), 1);
    EXPECT_NE(second.output().find("Failed to listen on"), std::string::npos) << second.output();
    EXPECT_TRUE(agent.running());
}

// Bytes to a raw TCP connection to the agent's port.
void raw_send(int port, const std::string &bytes)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ssize_t n = write(fd, bytes.data(), bytes.size());
    (void)n;
    char buffer[256];
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    n = ::read(fd, buffer, sizeof buffer);
    close(fd);
}

TEST_F(SubjectTest, BadPeersLeaveTheAgentServingOthers)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Examiner good;
    ASSERT_NO_FATAL_FAILURE(open(good));

    std::vector<std::pair<std::string, std::function<void()>>> peers = {
        {"garbage bytes", [&] { raw_send(agent.port(), random_bytes(3000, 11)); }},
        {"plain http", [&] { raw_send(agent.port(), "GET /subject HTTP/1.1\r\nHost: x\r\n\r\n"); }},
        {"upgrade to another path",
         [&] {
             raw_send(agent.port(), "GET /other HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
         }},
        {"wrong channel key",
         [&] {
             unsigned char key[24];
             memset(key, 0x5a, sizeof key);
             Examiner e;
             EXPECT_FALSE(e.connect(agent.port(), "/subject", key));
         }},
        {"truncated message",
         [&] {
             Examiner e;
             ASSERT_TRUE(e.connect(agent.port()));
             ASSERT_TRUE(e.send_raw(std::string(20, '\x16')));
             for (int i = 0; i < 100 && e.connected(); i++)
                 usleep(50000);
             EXPECT_FALSE(e.connected()) << "a message shorter than its header ends that connection";
         }},
        {"invalid opcode",
         [&] {
             Examiner e;
             ASSERT_TRUE(e.connect(agent.port()));
             ASSERT_TRUE(e.send_raw(std::string(48, '\xee')));
             for (int i = 0; i < 100 && e.connected(); i++)
                 usleep(50000);
             EXPECT_FALSE(e.connected());
         }},
        {"disappearing mid-read",
         [&] {
             auto e = std::make_unique<Examiner>();
             ASSERT_NO_FATAL_FAILURE(open(*e));
             auto r = std::make_unique<Reply>();
             // Asks for the whole image in small fragments, then is gone.
             std::thread([&] { e->read(*r, 1, 0, UINT64_MAX, 1024, 1); }).join();
             e.reset();
         }},
    };
    for (auto &peer : peers) {
        SCOPED_TRACE(peer.first);
        ASSERT_NO_FATAL_FAILURE(peer.second());
        ASSERT_TRUE(agent.running());
        ASSERT_TRUE(good.connected());
        ASSERT_NO_FATAL_FAILURE(expect_read(good, 4096, 70000, 65536));
        Examiner fresh;
        ASSERT_NO_FATAL_FAILURE(open(fresh));
        ASSERT_NO_FATAL_FAILURE(expect_read(fresh, 1, 1000, 4096));
    }
}

using vt::free_port;

TEST_F(SubjectTest, DaemonServesUntilTerminated)
{
    const int port = free_port();
    const std::string pid_file = dir.file("vn_subject.pid");
    std::string why;
    AgentProcess caller;
    // The command returns once the daemon reported its start-up, with its lines.
    EXPECT_TRUE(caller.start({"-d", "--pid-file", pid_file, "-l", ":" + std::to_string(port) + "/subject", "-t",
                              "disk=" + image, "--credentials", credentials},
                             &why))
        << why;
    ASSERT_EQ(caller.wait_exit(30), 0) << caller.output();
    EXPECT_EQ(caller.port(), port);

    pid_t pid = 0;
    for (int i = 0; i < 200 && pid <= 0; i++) {
        pid = atoi(read_file(pid_file).c_str());
        if (pid <= 0)
            usleep(50000);
    }
    ASSERT_GT(pid, 0) << "no pid file";
    struct Reap {
        pid_t pid;
        ~Reap() { kill(pid, SIGKILL); }
    } reap{pid};
    Examiner e;
    bool connected = false;
    for (int i = 0; i < 100 && !connected; i++)
        if (!(connected = e.connect(port)))
            usleep(100000);
    ASSERT_TRUE(connected);
    ASSERT_EQ(e.login(USER, PASSWORD), 0u);
    Reply login, r;
    e.request(login, 11, "{\"id\": 1}");
    e.read(r, 1, 100, 10000);
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(r.data == expected(100, 10000));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    bool gone = false;
    for (int i = 0; i < 400 && !gone; i++) {
        bool ended =
            kill(pid, 0) != 0 || read_file("/proc/" + std::to_string(pid) + "/stat").find(" Z ") != std::string::npos;
        gone = ended && access(pid_file.c_str(), F_OK) != 0;
        if (!gone)
            usleep(50000);
    }
    EXPECT_TRUE(gone) << "the daemon ends on SIGTERM and removes its pid file";
}

TEST_F(SubjectTest, DaemonStartUpFailureReachesTheCommand)
{
    ASSERT_NO_FATAL_FAILURE(start());
    AgentProcess caller;
    std::string why;
    EXPECT_FALSE(caller.start({"-d", "-l", ":" + std::to_string(agent.port()) + "/subject", "-t", image}, &why));
    EXPECT_EQ(caller.wait_exit(30), 1);
    std::string out = caller.output();
    EXPECT_NE(out.find("Failed to listen on"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to start in the background."), std::string::npos) << out;
}

TEST_F(SubjectTest, BlockDeviceReportsItsSizeAndSectorSize)
{
    std::string disk = dir.file("device.img");
    std::string data = random_bytes(4 * 1024 * 1024, 5);
    ASSERT_TRUE(write_file(disk, data));
    std::string command = "losetup --find --show --read-only --sector-size 4096 " + disk + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = {0};
    bool got = fgets(line, sizeof line, p) != nullptr;
    int status = pclose(p);
    std::string device = got ? std::string(line, strcspn(line, "\n")) : "";
    if (status != 0 || device.rfind("/dev/", 0) != 0)
        GTEST_SKIP() << "losetup cannot attach a loop device here: " << line;
    struct Detach {
        std::string device;
        ~Detach() { (void)!system(("losetup -d " + device).c_str()); }
    } detach{device};

    ASSERT_NO_FATAL_FAILURE(start({"-t", "loop=" + device}));
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e, false));
    Reply list;
    e.request(list, 9);
    ASSERT_TRUE(list.done);
    json_ptr body = parse(list.json);
    json_t *t = json_array_get(json_object_get(body.get(), "targets"), 1);
    ASSERT_TRUE(t) << list.json;
    EXPECT_EQ(str(t, "name"), "loop");
    EXPECT_EQ(json_integer_value(json_object_get(t, "type")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(t, "block_size")), 4096);
    EXPECT_EQ(b64_u64(t, "block_count"), data.size() / 4096);

    Reply login;
    e.request(login, 11, "{\"id\": 2}");
    ASSERT_EQ(login.error, 0u);
    Reply r;
    e.read(r, 2, 4000, 300000);
    ASSERT_TRUE(r.done);
    ASSERT_EQ(r.error, 0u);
    EXPECT_TRUE(r.data == data.substr(4000, 300000));
}

TEST_F(SubjectTest, ReadsOfOneConnectionAreServedTogetherEachWithItsOwnData)
{
    // Every read waits 3 s before it is served: two reads one after the
    // other would take 6 s, served together little more than 3 s (an agent
    // has at least two read workers per connection; reads this large never
    // wait in the receiving thread).
    ASSERT_NO_FATAL_FAILURE(start({"--fault-delay-ms", "3000"}, AgentBuild::faulty));
    Examiner e;
    ASSERT_NO_FATAL_FAILURE(open(e));
    struct Concurrent {
        const char *label;
        uint64_t offset;
        uint64_t size;
        Reply reply;
    } reads[] = {
        {"a 1 MiB read in two fragments", 0, 1048576, {}},
        {"a 256 KiB read across the end of the image", 3 * 1024 * 1024, 262144, {}},
    };
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    for (auto &r : reads)
        readers.emplace_back([&e, &r] { e.read(r.reply, 1, r.offset, r.size); });
    for (auto &t : readers)
        t.join();
    auto took = std::chrono::steady_clock::now() - start;
    for (auto &r : reads) {
        ASSERT_TRUE(r.reply.done) << r.label;
        EXPECT_EQ(r.reply.error, 0u) << r.label;
        uint64_t n = std::min<uint64_t>(r.size, image_data.size() - r.offset);
        EXPECT_TRUE(r.reply.data == image_data.substr(r.offset, n)) << r.label;
    }
    EXPECT_LT(took, std::chrono::milliseconds(5500)) << "the reads were served one after the other";
}

}  // namespace
