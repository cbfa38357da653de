// The second channel protocol version between two real peers on loopback:
// which version two configurations settle on, messages of every size under
// AES-256-GCM, and records that are refused when altered, replayed or out
// of order.
#include "web_peers.h"

#include "vn_web_key2.h"

using namespace vt;

namespace {

struct Versions {
    const char *label;
    int client_min, client_max;
    int server_min, server_max;
    int settled;             // 0: refused
    const char *log_line;    // expected in the log when refused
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

// ---- single records: what the receiving side refuses ----------------------

struct RecordFault {
    const char *label;
    uint64_t expected_seq;   // what the receiver expects
    uint32_t task_tag;       // what the receiver saw in front
    long flip;               // byte of the record to change, -1 none
    uint64_t cut;            // bytes cut from the end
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
