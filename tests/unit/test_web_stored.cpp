// What does not compress is stored on a second-version channel: the sample
// test on its own, the framing both ways (stored or compressed, and what a
// receiver refuses), and real second- and first-version peers on loopback
// carrying every kind of payload byte for byte, with the record on the wire
// exactly as long as a stored or a compressed one must be.
#include "web_peers.h"

#include "logged_test.h"

#include <string>

#include "vn_bytes.h"
#include "vn_compressible.h"
#include "vn_settings.h"
#include "vn_web_key2.h"

using namespace vt;
using Logged = vt::LoggedTest<>;

namespace {

// Text of the kind disks hold plenty of: base64 lines.
Bytes base64_text(size_t n)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes random = random_bytes(n, 11), out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = (i % 77 == 76) ? '\n' : uint8_t(alphabet[random[i] % 64]);
    return out;
}

// Log lines: words that repeat, numbers that do not.
Bytes log_text(size_t n)
{
    std::string out;
    for (unsigned i = 0; out.size() < n; i++)
        out += "Jan  1 04:22:37 host kernel: [" + std::to_string(i * 7919u % 100003u) +
               "] usb 1-1: new high-speed USB device number " + std::to_string(i % 97) + "\n";
    out.resize(n);
    return Bytes(out.begin(), out.end());
}

// Random bytes with every 64th byte zero: still spread evenly enough that
// LZ4 finds nothing, but not uniform.
Bytes mostly_random(size_t n)
{
    Bytes b = random_bytes(n, 5);
    for (size_t i = 0; i < n; i += 64)
        b[i] = 0;
    return b;
}

struct Kind {
    const char *label;
    Bytes data;
    bool compressible;  // the sample's verdict
    bool stored;        // on a second-version channel: the sample's, or LZ4's own
};

std::vector<Kind> kinds()
{
    return {
        {"random 512 KiB", random_bytes(512u << 10, 1), false, true},
        {"random 4 KiB", random_bytes(4096, 2), false, true},
        {"random 1 KiB, the smallest sampled", random_bytes(1024, 3), false, true},
        {"random 1023 bytes, too short to sample: LZ4 tries and fails", random_bytes(1023, 4), true, true},
        {"random with a zero every 64 bytes", mostly_random(64u << 10), false, true},
        {"zeros 512 KiB", Bytes(512u << 10, 0), true, false},
        {"a short text", Bytes(100, 'E'), true, false},
        {"log lines 64 KiB", log_text(64u << 10), true, false},
        // Uneven bytes without repeats: LZ4 has no entropy coder to use them.
        {"base64 of random bytes: tried, and stored", base64_text(64u << 10), true, true},
        {"random then zeros (half each)",
         [] {
             Bytes b = random_bytes(64u << 10, 6);
             std::fill(b.begin() + (32 << 10), b.end(), 0);
             return b;
         }(),
         true, false},
    };
}

TEST(Compressible, TheSampleTellsDataLz4CannotShrinkFromDataItCan)
{
    for (const Kind &k : kinds())
        EXPECT_EQ(vn_compressible(k.data.data(), k.data.size()), k.compressible) << k.label;
    EXPECT_TRUE(vn_compressible(nullptr, 0));
}

// A web object without a connection, with cores large enough for the
// largest read answer, of the version the test gives.
struct Framing : Logged {
    static constexpr uint64_t S = 600u << 10;
    vn_cfg *cfg = nullptr;
    vn_web web{};
    vn_buffer *frame = nullptr;

    void SetUp() override
    {
        Logged::SetUp();
        ASSERT_EQ(vn_cfg_init(&cfg), 0);
        ASSERT_EQ(vn_cfg_set_caller(cfg, caller, S), 0);
        web.cfg = cfg;
        web.kind = VN_WEB_SERVER;
        web.role = "server";
        ASSERT_EQ(vn_lock_init(&web.lock), 0);
        ASSERT_EQ(vn_cond_init(&web.cond), 0);
        ASSERT_EQ(vn_unique_init(&web.unique, &web, nullptr), 0);
        ASSERT_EQ(vn_buffer_init(&frame, 0), 0);
    }
    void TearDown() override
    {
        vn_buffer_deit(&frame);
        vn_unique_deit(&web.unique);
        vn_cond_deit(&web.cond);
        vn_lock_deit(&web.lock);
        vn_cfg_deit(&cfg);
        Logged::TearDown();
    }
    static int caller(mg_connection *, int, unsigned char *, uint64_t, vn_web *) { return VN_CORE_DONE; }

    // Runs the receive core's decompression on bytes; the payload it hands on.
    bool receive(const unsigned char *data, uint64_t length, Bytes *out)
    {
        Bytes copy(data, data + length);
        vn_core *core = web.unique->recv;
        core->offset = 0;
        if (vn_web_lz4_recv(nullptr, 0, copy.data(), copy.size(), &web) != VN_CORE_NEXT)
            return false;
        out->assign(core->data, core->data + core->length);
        return true;
    }
};

TEST_F(Framing, OnlyTheSecondVersionStoresAndEitherWayTheReceiverGetsThePayload)
{
    for (int version : {VN_PROTOCOL_1, VN_PROTOCOL_2}) {
        web.unique->version = version;
        for (const Kind &k : kinds()) {
            ASSERT_EQ(vn_channel_frame(&web, k.data.data(), k.data.size(), frame), 0) << k.label;
            uint32_t n = vn_load_be32(frame->data), c = vn_load_be32(frame->data + 4);
            bool stored = (c & VN_LZ4_STORED) != 0;
            EXPECT_EQ(n, k.data.size()) << k.label;
            EXPECT_EQ(stored, version == VN_PROTOCOL_2 && k.stored) << k.label << ", version " << version;
            if (stored) {
                EXPECT_EQ(c & ~VN_LZ4_STORED, n) << k.label;
                EXPECT_EQ(frame->length, 8 + n) << k.label;
            } else {
                EXPECT_EQ(frame->length, 8 + c) << k.label;
            }
            Bytes got;
            ASSERT_TRUE(receive(frame->data, frame->length, &got)) << k.label << "\n" << log.all();
            EXPECT_TRUE(got == k.data) << k.label << ", version " << version;
        }
    }
    // The compressing entry for callers without a connection never stores.
    Bytes random = random_bytes(8192, 9);
    ASSERT_EQ(vn_web_lz4_frame(random.data(), random.size(), frame), 0);
    EXPECT_EQ(vn_load_be32(frame->data + 4) & VN_LZ4_STORED, 0u);
}

struct StoredFault {
    const char *label;
    int version;
    uint32_t n;       // announced payload length
    uint32_t c;       // announced second field
    size_t present;   // payload bytes after the header
    const char *log;  // expected diagnostic
};

// clang-format off
const StoredFault stored_faults[] = {
    {"LengthsDiffer",                2, 100, VN_LZ4_STORED | 99,  100, "invalid stored message: 100 bytes from 99 of 100"},
    {"PayloadShorterThanAnnounced",  2, 100, VN_LZ4_STORED | 100, 99,  "invalid stored message: 100 bytes from 100 of 99"},
    {"LargerThanTheReceiveBuffer",   2, 0x7FFFFFF0, VN_LZ4_STORED | 0x7FFFFFF0, 100, "invalid stored message"},
    {"StoredOnTheFirstVersion",      1, 100, VN_LZ4_STORED | 100, 100, "invalid compressed message: 100 bytes from 2147483748 of 100"},
};
// clang-format on

struct RefusedStored : Framing, ::testing::WithParamInterface<StoredFault> {};

TEST_P(RefusedStored, EndsTheConnection)
{
    const StoredFault &f = GetParam();
    web.unique->version = f.version;
    Bytes message(8 + f.present, 'E');
    vn_store_be32(&message[0], f.n);
    vn_store_be32(&message[4], f.c);
    Bytes got;
    EXPECT_FALSE(receive(message.data(), message.size(), &got));
    EXPECT_TRUE(log.has(f.log)) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedStored, ::testing::ValuesIn(stored_faults),
                         [](const auto &info) { return std::string(info.param.label); });

// Real peers: the client's send core shows the record it wrote.
struct StoredOnTheWire : ChannelPair {
    void connect(int version)
    {
        scfg = make_cfg(Server::caller, Group::Raw, true);
        ccfg = make_cfg(Client::caller, Group::None, false);
        ASSERT_EQ(vn_cfg_set_protocols(scfg, 1, 2), 0);
        ASSERT_EQ(vn_cfg_set_protocols(ccfg, version, version), 0);
        ASSERT_EQ(vn_web_init(&server, VN_WEB_SERVER, ":0/coord", scfg, &srv), 0) << log.all();
        ASSERT_EQ(vn_web_init(&client, VN_WEB_CLIENT, server_url(server).c_str(), ccfg, &cli), 0) << log.all();
        ASSERT_EQ(client->unique->version, version);
    }
    // Echoes payload; the length of the frame the client wrote for it.
    uint64_t echo(const Bytes &payload)
    {
        Bytes response;
        EXPECT_TRUE(request(client, payload, response)) << payload.size() << " bytes\n" << log.all();
        EXPECT_TRUE(response == payload) << payload.size() << " bytes";
        vn_lock_guard guard(client->lock.mutex);
        return client->unique->send->length;
    }
};

TEST_F(StoredOnTheWire, SecondVersionRecordsOfRandomBytesAreThePayloadAndTheirFixedOverhead)
{
    connect(VN_PROTOCOL_2);
    ASSERT_FALSE(HasFatalFailure());
    // tag 4, sequence number 8, n and c 8, the payload, GCM tag 16
    for (size_t n : {size_t(1024), size_t(4096), size_t(STACK - 64)})
        EXPECT_EQ(echo(random_bytes(n, unsigned(n))), 4 + 8 + 8 + n + 16) << n;
    EXPECT_LT(echo(Bytes(STACK - 64, 0)), 4096u);
    EXPECT_LT(echo(log_text(65536)), 32768u);
    EXPECT_EQ(echo(base64_text(65536)), 4 + 8 + 8 + 65536 + 16u);
    EXPECT_FALSE(log.has("syserr")) << log.all();
}

TEST_F(StoredOnTheWire, FirstVersionMessagesStayCompressed)
{
    connect(VN_PROTOCOL_1);
    ASSERT_FALSE(HasFatalFailure());
    // tag 4, IV 16, pad count 1, then n and c and an LZ4 block of literals
    // (longer than the payload) padded to whole blocks
    size_t n = 4096;
    uint64_t length = echo(random_bytes(n, 21));
    EXPECT_GT(length, 4 + 17 + 8 + n);
    EXPECT_EQ((length - 21) % 16, 0u);
}

}  // namespace
