// The second channel protocol version between two real peers on loopback:
// which version two configurations settle on, the identity each end proves
// over the connection's binding (and what is refused before any protected
// request: a bad or replayed proof, one out of turn, one the owner rejects),
// messages of every size under AES-256-GCM, and records that are refused
// when altered, replayed or out of order.
#include "web_peers.h"

#include <openssl/sha.h>

#include "e2e/wire_peer.h"
#include "vn_identity.h"
#include "vn_web_key2.h"

using namespace vt;

namespace {

struct Versions {
    const char *label;
    int client_min, client_max;
    int server_min, server_max;
    int settled;           // 0: refused
    const char *log_line;  // expected in the log when refused
};

// clang-format off
const Versions version_cases[] = {
    {"BothSpeakTheSecond",               1, 2, 1, 2, 2, nullptr},
    {"BothRequireTheSecond",             2, 2, 2, 2, 2, nullptr},
    {"ServerOfTheFirstOnlyEchoesTheList", 1, 2, 1, 1, 1, nullptr},
    {"ClientOfTheFirstOnlyOffersNothing", 1, 1, 1, 2, 1, nullptr},
    {"ClientRequiringTheSecondRefusesAFirstServer", 2, 2, 1, 1, 0, "refusing first-version channel with 127.0.0.1"},
    {"ServerRequiringTheSecondRefusesAFirstClient", 1, 1, 2, 2, 0, "refusing first-version channel from 127.0.0.1"},
};
// clang-format on

struct SecondVersion : ChannelPair {
    void SetUp() override
    {
        ChannelPair::SetUp();
        scfg = make_cfg(Server::caller, Group::Raw, true);
        ccfg = make_cfg(Client::caller, Group::None, false);
    }
    int connect(int client_min, int client_max, int server_min, int server_max)
    {
        EXPECT_EQ(vn_cfg_set_protocols(scfg, server_min, server_max), 0);
        EXPECT_EQ(vn_cfg_set_protocols(ccfg, client_min, client_max), 0);
        EXPECT_EQ(vn_web_init(&server, VN_WEB_SERVER, ":0/coord", scfg, &srv), 0) << log.all();
        return vn_web_init(&client, VN_WEB_CLIENT, server_url(server).c_str(), ccfg, &cli);
    }
    void expect_echo(const Bytes &payload)
    {
        Bytes response;
        ASSERT_TRUE(request(client, payload, response)) << payload.size() << " bytes\n" << log.all();
        EXPECT_TRUE(response == payload) << payload.size() << " bytes";
    }
};

struct VersionSelection : SecondVersion, ::testing::WithParamInterface<Versions> {};

TEST_P(VersionSelection, PeersSettleOnTheNewestSharedVersionOrRefuse)
{
    const Versions &c = GetParam();
    int rc = connect(c.client_min, c.client_max, c.server_min, c.server_max);
    if (c.settled == 0) {
        EXPECT_NE(rc, 0);
        EXPECT_TRUE(eventually([&] { return log.has(c.log_line); })) << log.all();
        return;
    }
    ASSERT_EQ(rc, 0) << log.all();
    EXPECT_EQ(client->unique->version, c.settled);
    expect_echo(random_bytes(1000, 7));
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionSelection, ::testing::ValuesIn(version_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(SecondVersion, MessagesOfEverySizeGoThroughUnderGcm)
{
    ASSERT_EQ(connect(2, 2, 2, 2), 0) << log.all();
    ASSERT_NE(vn_core_find(client->unique->send, "vn_web_gcm_send"), nullptr);
    ASSERT_EQ(vn_core_find(client->unique->send, "vn_web_aes_send"), nullptr);
    for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(16), uint64_t(4096), STACK - 15})
        expect_echo(random_bytes(n, unsigned(n)));
    expect_echo(Bytes(STACK - 15, 0));
    EXPECT_FALSE(log.has("syserr")) << log.all();
}

// ---- identities ------------------------------------------------------------

using Key = Bytes;

Key public_of(const vn_identity *identity)
{
    Key key(VN_IDENTITY_PUBLIC_LENGTH);
    EXPECT_EQ(vn_identity_public_(identity, key.data()), 0);
    return key;
}

std::string fingerprint_of(const Key &key)
{
    char text[VN_FINGERPRINT_SIZE];
    EXPECT_EQ(vn_identity_fingerprint(key.data(), text), 0);
    return text;
}

// An owner's identity check: records every identity it is asked about and
// refuses them all when told to.
struct Judge {
    std::mutex m;
    std::vector<Key> seen;
    std::atomic<bool> refuse{false};

    static int check(vn_web *, const unsigned char *peer, void *user)
    {
        auto *j = static_cast<Judge *>(user);
        std::lock_guard<std::mutex> g(j->m);
        j->seen.emplace_back(peer, peer + VN_IDENTITY_PUBLIC_LENGTH);
        return j->refuse ? 1 : 0;
    }
    std::vector<Key> judged()
    {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
};

// The peer identity a server connection holds when its first request arrives.
struct SeenByServer {
    std::mutex m;
    Key key;
    std::string fingerprint;
} seen_by_server;

int recording_caller(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web)
{
    Key key(VN_IDENTITY_PUBLIC_LENGTH);
    char text[VN_FINGERPRINT_SIZE] = {};
    if (vn_web_peer_identity_(web, key.data(), text) == 0) {
        std::lock_guard<std::mutex> g(seen_by_server.m);
        seen_by_server.key = key;
        seen_by_server.fingerprint = text;
    }
    return Server::caller(conn, flags, data, length, web);
}

struct Identities : SecondVersion {
    vn_identity *client_id = nullptr;
    vn_identity *server_id = nullptr;
    Judge client_judge, server_judge;

    void SetUp() override
    {
        SecondVersion::SetUp();
        ASSERT_EQ(vn_identity_generate(&client_id), 0);
        ASSERT_EQ(vn_identity_generate(&server_id), 0);
        ASSERT_EQ(vn_cfg_set_identity(ccfg, client_id, Judge::check, &client_judge), 0);
        ASSERT_EQ(vn_cfg_set_identity(scfg, server_id, Judge::check, &server_judge), 0);
        ASSERT_EQ(vn_cfg_set_closed(scfg, Server::on_closed), 0);
    }
    void TearDown() override
    {
        SecondVersion::TearDown();
        vn_identity_deit(&client_id);
        vn_identity_deit(&server_id);
    }
};

TEST_F(Identities, EachEndHoldsTheIdentityItsPeerProved)
{
    ASSERT_EQ(vn_cfg_set_caller(scfg, recording_caller, STACK), 0);
    ASSERT_EQ(connect(2, 2, 2, 2), 0) << log.all();
    expect_echo(random_bytes(100, 1));
    Key client_key = public_of(client_id), server_key = public_of(server_id);
    ASSERT_NE(client_key, server_key);

    Key held(VN_IDENTITY_PUBLIC_LENGTH);
    char text[VN_FINGERPRINT_SIZE] = {};
    ASSERT_EQ(vn_web_peer_identity_(client, held.data(), text), 0);
    EXPECT_EQ(held, server_key);
    EXPECT_EQ(std::string(text), fingerprint_of(server_key));
    {
        std::lock_guard<std::mutex> g(seen_by_server.m);
        EXPECT_EQ(seen_by_server.key, client_key);
        EXPECT_EQ(seen_by_server.fingerprint, fingerprint_of(client_key));
    }
    EXPECT_EQ(client_judge.judged(), std::vector<Key>{server_key});
    EXPECT_EQ(server_judge.judged(), std::vector<Key>{client_key});
}

TEST_F(Identities, TheFirstVersionNeedsNone)
{
    vn_identity_deit(&ccfg->identity);
    vn_identity_deit(&scfg->identity);
    ASSERT_EQ(connect(1, 1, 1, 1), 0) << log.all();
    expect_echo(random_bytes(100, 2));
    Key held(VN_IDENTITY_PUBLIC_LENGTH);
    EXPECT_EQ(vn_web_peer_identity_(client, held.data(), nullptr), 1);
}

TEST_F(Identities, AnEndWithoutAnIdentityCannotSpeakTheSecondVersion)
{
    for (const char *side : {"client", "server"}) {
        SCOPED_TRACE(side);
        vn_web_deit(&client);
        vn_web_deit(&server);
        log.lines.clear();
        ASSERT_EQ(vn_cfg_set_identity(ccfg, client_id, nullptr, nullptr), 0);
        ASSERT_EQ(vn_cfg_set_identity(scfg, server_id, nullptr, nullptr), 0);
        vn_identity_deit(std::string(side) == "client" ? &ccfg->identity : &scfg->identity);
        EXPECT_NE(connect(2, 2, 2, 2), 0);
        EXPECT_TRUE(eventually([&] { return log.has(std::string(side) + " has no identity key"); })) << log.all();
        EXPECT_TRUE(srv.received.empty());
    }
}

// ---- what ends a connection before its first protected request ------------

enum class Fault {
    ServerCheckRefuses,
    ClientCheckRefuses,
    ClientSignatureAltered,
    ClientKeyAltered,
    ServerSignatureAltered,
    ClientProofOfAnotherConnection,  // a relay replays a recorded E
    ServerProofOfAnotherConnection,  // ... or F
    ClientProofCut,
    ClientSkipsItsProof,       // a record where E is due
    ClientProofBeforeItsTurn,  // a recorded E where C is due
    ServerProofBeforeItsTurn,  // a recorded F where D is due
};

struct Refusal {
    const char *label;
    Fault fault;
    const char *log_line;
    size_t server_checks;  // identities the server's check was asked about
};

// clang-format off
const Refusal refusals[] = {
    {"ServerCheckRefuses",             Fault::ServerCheckRefuses,             "the client identity was refused", 1},
    {"ClientCheckRefuses",             Fault::ClientCheckRefuses,             "the server identity was refused", 1},
    {"ClientSignatureAltered",         Fault::ClientSignatureAltered,         "the client identity signature does not verify", 0},
    {"ClientKeyAltered",               Fault::ClientKeyAltered,               "the client identity signature does not verify", 0},
    {"ServerSignatureAltered",         Fault::ServerSignatureAltered,         "the server identity signature does not verify", 1},
    {"ClientProofOfAnotherConnection", Fault::ClientProofOfAnotherConnection, "the client identity signature does not verify", 0},
    {"ServerProofOfAnotherConnection", Fault::ServerProofOfAnotherConnection, "the server identity signature does not verify", 1},
    {"ClientProofCut",                 Fault::ClientProofCut,                 "invalid client identity message of 96 bytes", 0},
    {"ClientSkipsItsProof",            Fault::ClientSkipsItsProof,            "server key negotiation got unexpected message 0x00", 0},
    {"ClientProofBeforeItsTurn",       Fault::ClientProofBeforeItsTurn,       "server key message 0x15 out of order", 0},
    {"ServerProofBeforeItsTurn",       Fault::ServerProofBeforeItsTurn,       "client key message 0x16 out of order", 0},
};
// clang-format on

constexpr size_t T = TAG_LENGTH;

bool is(const Bytes &frame, uint8_t type, size_t length)
{
    return frame.size() == T + length && frame[T] == type;
}

// A relay between the two ends that records the identity messages of one
// connection and then does to the next what the case says.
struct Tamperer {
    std::mutex m;
    Bytes e, f;          // recorded frames
    bool armed = false;  // the connection under test
    std::atomic<int> done{0};

    bool hook(Fault fault, wire::Relay::Direction d, Bytes &p)
    {
        std::lock_guard<std::mutex> g(m);
        bool up = d == wire::Relay::ToServer;
        if (!armed) {
            if (up && is(p, nego::v2_e, nego::v2_e_length))
                e = p;
            if (!up && is(p, nego::v2_f, nego::v2_f_length))
                f = p;
            return true;
        }
        bool msg_c = up && is(p, nego::v2_c, nego::v2_c_length), msg_d = !up && is(p, nego::v2_d, nego::v2_d_length);
        bool msg_e = up && is(p, nego::v2_e, nego::v2_e_length), msg_f = !up && is(p, nego::v2_f, nego::v2_f_length);
        switch (fault) {
        case Fault::ClientSignatureAltered:
            if (msg_e) {
                p[T + 33 + 20] ^= 0x04;
                done++;
            }
            break;
        case Fault::ClientKeyAltered:
            if (msg_e) {
                p[T + 5] ^= 0x80;
                done++;
            }
            break;
        case Fault::ServerSignatureAltered:
            if (msg_f) {
                p[T + 33 + 63] ^= 0x01;
                done++;
            }
            break;
        case Fault::ClientProofOfAnotherConnection:
            if (msg_e) {
                p = e;
                done++;
            }
            break;
        case Fault::ServerProofOfAnotherConnection:
            if (msg_f) {
                p = f;
                done++;
            }
            break;
        case Fault::ClientProofCut:
            if (msg_e) {
                p.pop_back();
                done++;
            }
            break;
        case Fault::ClientSkipsItsProof:
            if (msg_e) {
                p.assign(T + 8 + 40, 0);
                done++;
            }
            break;
        case Fault::ClientProofBeforeItsTurn:
            if (msg_c) {
                p = e;
                done++;
            }
            break;
        case Fault::ServerProofBeforeItsTurn:
            if (msg_d) {
                p = f;
                done++;
            }
            break;
        default: done++; break;
        }
        return true;
    }
};

struct Refusals : Identities, ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, EndTheConnectionBeforeAnyProtectedRequest)
{
    const Refusal &c = GetParam();
    ASSERT_EQ(vn_cfg_set_protocols(scfg, 2, 2), 0);
    ASSERT_EQ(vn_cfg_set_protocols(ccfg, 2, 2), 0);
    ASSERT_EQ(vn_web_init(&server, VN_WEB_SERVER, ":0/coord", scfg, &srv), 0) << log.all();
    int port = 0;
    ASSERT_EQ(vn_web_port_(server, &port), 0);
    wire::Relay relay(port);
    Tamperer tamperer;
    wire::Relay::Hooks hooks;
    hooks.frame_hook = [&](wire::Relay::Direction d, Bytes &p) { return tamperer.hook(c.fault, d, p); };
    relay.set_hooks(hooks);
    ASSERT_TRUE(relay.start());
    std::string url = "127.0.0.1:" + std::to_string(relay.port) + "/coord";

    // A genuine connection first: its identity messages are recorded.
    ASSERT_EQ(vn_web_init(&client, VN_WEB_CLIENT, url.c_str(), ccfg, &cli), 0) << log.all();
    expect_echo(random_bytes(10, 3));
    vn_web_deit(&client);
    ASSERT_TRUE(eventually([&] { return srv.closed.load() == 1; }));
    {
        std::lock_guard<std::mutex> g(tamperer.m);
        ASSERT_FALSE(tamperer.e.empty() || tamperer.f.empty());
        tamperer.armed = true;
    }
    {
        std::lock_guard<std::mutex> g(srv.m);
        srv.received.clear();
    }
    {
        std::lock_guard<std::mutex> g(server_judge.m);
        server_judge.seen.clear();
    }
    client_judge.refuse = c.fault == Fault::ClientCheckRefuses;
    server_judge.refuse = c.fault == Fault::ServerCheckRefuses;
    log.lines.clear();

    EXPECT_NE(vn_web_init(&client, VN_WEB_CLIENT, url.c_str(), ccfg, &cli), 0);
    EXPECT_GE(tamperer.done.load(), 1);
    EXPECT_TRUE(eventually([&] { return log.has(c.log_line); })) << log.all();
    EXPECT_TRUE(eventually([&] { return srv.closed.load() == 2; })) << "the server kept the connection";
    std::lock_guard<std::mutex> g(srv.m);
    EXPECT_TRUE(srv.received.empty()) << "a request reached the server's owner";
    EXPECT_EQ(server_judge.judged().size(), c.server_checks) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.label); });

// An insider on the path (it holds the channel key and an identity of its
// own) lets the negotiation through and swaps the client's identity message
// for its own signature of the same binding. The server then takes the
// insider for its peer, but the keys cover E and F: the two ends no longer
// share keys, and the client's first request is refused unopened.
TEST_F(Identities, AnIdentitySwappedByAnInsiderLeavesTheEndsWithoutSharedKeys)
{
    ASSERT_EQ(vn_cfg_set_protocols(scfg, 2, 2), 0);
    ASSERT_EQ(vn_cfg_set_protocols(ccfg, 2, 2), 0);
    ASSERT_EQ(vn_web_init(&server, VN_WEB_SERVER, ":0/coord", scfg, &srv), 0) << log.all();
    int port = 0;
    ASSERT_EQ(vn_web_port_(server, &port), 0);
    vn_identity *insider = nullptr;
    ASSERT_EQ(vn_identity_generate(&insider), 0);
    Key insider_key = public_of(insider);

    std::mutex m;
    std::string offer, answer;
    Bytes transcript;  // T3 of docs/protocol.md, as the insider sees it
    std::atomic<int> swapped{0};
    auto with_length = [](Bytes &t, const std::string &text) {
        t.push_back(uint8_t(text.size() >> 8));
        t.push_back(uint8_t(text.size()));
        t.insert(t.end(), text.begin(), text.end());
    };
    wire::Relay relay(port);
    wire::Relay::Hooks hooks;
    hooks.request_filter = [&](const std::string &h) {
        std::lock_guard<std::mutex> g(m);
        offer = wire::header_value(h, "Sec-WebSocket-Protocol");
        return h;
    };
    hooks.response_filter = [&](const std::string &h) {
        std::lock_guard<std::mutex> g(m);
        answer = wire::header_value(h, "Sec-WebSocket-Protocol");
        const char label[] = "varnel channel 2";
        transcript.assign(label, label + sizeof label);  // with its NUL
        with_length(transcript, offer);
        with_length(transcript, answer);
        return h;
    };
    hooks.frame_hook = [&](wire::Relay::Direction d, Bytes &p) {
        std::lock_guard<std::mutex> g(m);
        bool up = d == wire::Relay::ToServer;
        if (up && is(p, nego::v2_a, nego::v2_a_length))
            transcript.insert(transcript.end(), p.begin() + T, p.end());
        if (!up && is(p, nego::v2_b, nego::v2_b_length))
            transcript.insert(transcript.end(), p.begin() + T, p.end());
        if (up && is(p, nego::v2_c, nego::v2_c_length))
            transcript.insert(transcript.end(), p.begin() + T + 1, p.end());
        if (up && is(p, nego::v2_e, nego::v2_e_length)) {
            unsigned char binding[32];
            SHA256(transcript.data(), transcript.size(), binding);
            memcpy(p.data() + T + 1, insider_key.data(), insider_key.size());
            EXPECT_EQ(
                vn_identity_sign(insider, "varnel-2 client identity", binding, sizeof binding, p.data() + T + 1 + 32),
                0);
            swapped++;
        }
        return true;
    };
    relay.set_hooks(hooks);
    ASSERT_TRUE(relay.start());
    std::string url = "127.0.0.1:" + std::to_string(relay.port) + "/coord";

    ASSERT_EQ(vn_web_init(&client, VN_WEB_CLIENT, url.c_str(), ccfg, &cli), 0) << log.all();
    EXPECT_EQ(swapped.load(), 1);
    EXPECT_EQ(server_judge.judged(), std::vector<Key>{insider_key}) << "the insider's signature did not verify";
    Bytes response;
    EXPECT_FALSE(request(client, random_bytes(10, 4), response, 3000));
    EXPECT_TRUE(eventually([&] { return log.has("record 0 failed its authentication tag"); })) << log.all();
    EXPECT_TRUE(eventually([&] { return srv.closed.load() == 1; }));
    std::lock_guard<std::mutex> g(srv.m);
    EXPECT_TRUE(srv.received.empty()) << "a request reached the server's owner";
    vn_identity_deit(&insider);
}

// ---- single records: what the receiving side refuses ----------------------

struct RecordFault {
    const char *label;
    uint64_t expected_seq;  // what the receiver expects
    uint32_t task_tag;      // what the receiver saw in front
    long flip;              // byte of the record to change, -1 none
    uint64_t cut;           // bytes cut from the end
    bool opens;
};

constexpr uint32_t TAG = 0x01020304;
constexpr uint64_t PLAIN = 40;

// clang-format off
const RecordFault record_faults[] = {
    {"Intact",                       5, TAG,     -1,  0, true},
    {"SequenceNumberAltered",        5, TAG,      7,  0, false},
    {"ReplayedEarlierRecord",        6, TAG,     -1,  0, false},
    {"ArrivesBeforeItsPredecessor",  4, TAG,     -1,  0, false},
    {"CiphertextByteFlipped",        5, TAG,     20,  0, false},
    {"TagByteFlipped",               5, TAG,     long(8 + PLAIN + 3), 0, false},
    {"MovedToAnotherTask",           5, TAG + 1, -1,  0, false},
    {"Truncated",                    5, TAG,     -1,  1, false},
    {"TruncatedToItsHeader",         5, TAG,     -1,  PLAIN + 16, false},
};
// clang-format on

struct Records : ::testing::TestWithParam<RecordFault> {};

TEST_P(Records, OnlyTheIntactNextRecordOpens)
{
    const RecordFault &f = GetParam();
    unsigned char key[32];
    for (unsigned i = 0; i < sizeof key; i++)
        key[i] = uint8_t(i * 7 + 1);
    Bytes plain = random_bytes(PLAIN, 3);
    Bytes record(PLAIN + VN_GCM_OVERHEAD);
    ASSERT_EQ(vn_gcm_seal_record(key, 5, TAG, plain.data(), plain.size(), record.data()), 0);
    if (f.flip >= 0)
        record[size_t(f.flip)] ^= 0x01;
    record.resize(record.size() - f.cut);
    Bytes out(record.size());
    int rc = vn_gcm_open_record(key, f.expected_seq, f.task_tag, record.data(), record.size(), out.data());
    EXPECT_EQ(rc == 0, f.opens);
    if (f.opens) {
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + PLAIN) == plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Records, ::testing::ValuesIn(record_faults),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(VersionOffer, OnlyTheSecondVersionsTokenCounts)
{
    struct Case {
        const char *label;
        const char *offer;
        bool second;
    } cases[] = {
        {"none", nullptr, false},
        {"empty", "", false},
        {"ours", "varnel-2, varnel-1", true},
        {"alone", "varnel-2", true},
        {"tabs", "chat,\tvarnel-2\t", true},
        {"first only", "varnel-1", false},
        {"prefix", "varnel-20", false},
        {"inside another", "xvarnel-2", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vn_protocol_offers_2(c.offer), c.second) << c.label;
}

}  // namespace
