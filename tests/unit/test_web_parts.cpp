// The parts of the channel on their own: cores and their handles, the task
// tree, the cycler, the configuration, the protocol header, the table of
// channel versions, and a client's channel state before and after the keys
// without a connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logged_test.h"
#include "vn_cfg.h"
#include "vn_core.h"
#include "vn_cycler.h"
#include "vn_error.h"
#include "vn_protocol.h"
#include "vn_task.h"
#include "vn_web.h"
#include "vn_web_key.h"
#include "vn_web_key2.h"

namespace {

using Logged = vt::LoggedTest<>;

// ---- cores ------------------------------------------------------------------

std::vector<std::string> *trace;

#define TRACE_HANDLE(fn, result)                                                                                       \
    int fn(mg_connection *, int, unsigned char *, uint64_t, vn_web *)                                                  \
    {                                                                                                                  \
        trace->push_back(#fn);                                                                                         \
        return result;                                                                                                 \
    }
TRACE_HANDLE(h_base, VN_CORE_DONE)
TRACE_HANDLE(h_a, VN_CORE_NEXT)
TRACE_HANDLE(h_b, VN_CORE_NEXT)
TRACE_HANDLE(h_c, VN_CORE_NEXT)

struct Cores : Logged {
    std::vector<std::string> ran;
    vn_core *core = nullptr;
    void SetUp() override
    {
        Logged::SetUp();
        trace = &ran;
        ASSERT_EQ(vn_core_init(&core, h_base, "vn_protocol", 100), 0);
    }
    void TearDown() override
    {
        vn_core_deit(&core);
        Logged::TearDown();
    }
    std::vector<std::string> pass()
    {
        ran.clear();
        vn_core_iter_reset(core, nullptr, 0);
        while (vn_core_iter(core, nullptr, nullptr) == VN_CORE_NEXT) {
        }
        return ran;
    }
};

TEST_F(Cores, InsertionNextToTheBaseGivesTheChannelsRunningOrder)
{
    // As a client's receive core after the keys: tag first, then decrypt,
    // decompress, and the base last.
    ASSERT_EQ(vn_core_add(core, h_a, "tag", 4, core->base, VN_CORE_AFTER), 0);
    ASSERT_EQ(vn_core_add(core, h_b, "decrypt", 17, core->base, VN_CORE_BEFORE), 0);
    ASSERT_EQ(vn_core_add(core, h_c, "decompress", 8, core->base, VN_CORE_BEFORE), 0);
    EXPECT_EQ(pass(), (std::vector<std::string>{"h_a", "h_b", "h_c", "h_base"}));
    EXPECT_EQ(core->size, 100u + 4 + 17 + 8);
    EXPECT_EQ(core->offset, 4u + 17 + 8);

    ASSERT_EQ(vn_core_rem(core, "decrypt"), 0);
    EXPECT_EQ(core->size, 100u + 4 + 8);
    EXPECT_EQ(pass(), (std::vector<std::string>{"h_a", "h_c", "h_base"}));
}

TEST_F(Cores, RemovalRules)
{
    EXPECT_EQ(vn_core_rem(core, "vn_protocol"), 1);
    EXPECT_TRUE(log.has("failed to remove base handle object"));
    EXPECT_EQ(vn_core_rem(core, "missing"), 1);
    EXPECT_TRUE(log.has("failed to search for handle 'missing'"));
    EXPECT_EQ(vn_core_resize(core, 100, 1), 1);
    EXPECT_TRUE(log.has("protocol stack cannot be set to zero"));
    EXPECT_EQ(vn_core_resize(core, 0, 1), 0);
    EXPECT_EQ(vn_core_resize(core, 99, 1), 0);
    EXPECT_EQ(core->size, 1u);
    EXPECT_EQ(vn_core_resize(core, 9, 0), 0);
    EXPECT_EQ(core->size, 10u);
}

TEST_F(Cores, AHandleKeptByPointerIsTheOneRemovedEvenBesideItsNamesake)
{
    vn_handle *first = nullptr, *second = nullptr;
    ASSERT_EQ(vn_core_insert(core, h_a, "twin", 4, core->base, VN_CORE_BEFORE, &first), 0);
    ASSERT_EQ(vn_core_insert(core, h_c, "twin", 8, core->base, VN_CORE_BEFORE, &second), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(vn_core_remove(core, &second), 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(core->size, 100u + 4);
    EXPECT_EQ(pass(), (std::vector<std::string>{"h_a", "h_base"}));
    EXPECT_EQ(vn_core_remove(core, &second), 0) << "an empty slot has nothing to remove";
    EXPECT_EQ(core->size, 100u + 4);

    vn_handle *base = core->base;
    EXPECT_EQ(vn_core_remove(core, &base), 1);
    EXPECT_TRUE(log.has("failed to remove base handle object"));
    EXPECT_EQ(base, core->base);
}

// ---- channel versions -----------------------------------------------------------

TEST(ChannelVersions, AnAnswerMeansTheVersionWhoseTokenItIsExactly)
{
    struct Case {
        const char *answer;
        int version;
    };
    const Case cases[] = {
        {"varnel-2", VN_PROTOCOL_2}, {"varnel-2, varnel-1", VN_PROTOCOL_1},  // a first-version server echoes the offer
        {"varnel-1", VN_PROTOCOL_1}, {"varnel-2 ", VN_PROTOCOL_1},
        {"VARNEL-2", VN_PROTOCOL_1}, {"", VN_PROTOCOL_1},
        {nullptr, VN_PROTOCOL_1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vn_channel_answered(c.answer), c.version) << (c.answer ? c.answer : "(none)");
    EXPECT_EQ(vn_channel_version(VN_PROTOCOL_1), &vn_channel_1);
    EXPECT_EQ(vn_channel_version(VN_PROTOCOL_2), &vn_channel_2);
    EXPECT_EQ(vn_channel_version(3), nullptr);
}

// ---- task tree ----------------------------------------------------------------

TEST(TaskTree, TagsOrderAsSignedAndSyncWakesEveryWaiter)
{
    vn_tree *tree = nullptr;
    ASSERT_EQ(vn_tree_init(&tree), 0);
    std::vector<vn_task *> tasks;
    for (uint32_t tag : {1u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}) {
        vn_task *t = nullptr;
        ASSERT_EQ(vn_task_init(&t, tag, nullptr, nullptr), 0);
        ASSERT_EQ(vn_tree_insert(tree, t), 0);
        tasks.push_back(t);
    }
    vn_task *dup = nullptr;
    ASSERT_EQ(vn_task_init(&dup, 1, nullptr, nullptr), 0);
    EXPECT_EQ(vn_tree_insert(tree, dup), 1);
    vn_task_deit(&dup);
    for (auto *t : tasks) {
        vn_task *found = nullptr;
        ASSERT_EQ(vn_tree_search(tree, &found, t->tag), 0);
        EXPECT_EQ(found, t);
    }
    vn_task *none = nullptr;
    EXPECT_EQ(vn_tree_search(tree, &none, 2), 1);
    EXPECT_EQ(vn_tree_delete(tree, tasks[0]), 0);
    EXPECT_EQ(vn_tree_delete(tree, tasks[0]), 1);
    EXPECT_EQ(vn_tree_size(tree), 3u);

    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (size_t i = 1; i < tasks.size(); i++)
        waiters.emplace_back([&, t = tasks[i]] {
            if (vn_cond_wait_timed(vn_task_cond(t), 10000) == 0)
                woke++;
        });
    ASSERT_EQ(vn_tree_deit_sync(tree), 0);
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ(woke.load(), 3);
    vn_tree_deit(&tree);
    for (auto *&t : tasks)
        vn_task_deit(&t);
}

TEST(Task, WriteNeedsABufferAndBytes)
{
    vn_buffer *buf = nullptr;
    ASSERT_EQ(vn_buffer_init(&buf, 0), 0);
    vn_task *with = nullptr, *without = nullptr;
    ASSERT_EQ(vn_task_init(&with, 7, buf, nullptr), 0);
    ASSERT_EQ(vn_task_init(&without, 8, nullptr, nullptr), 0);
    EXPECT_EQ(vn_task_write(without, "x", 1), 1);
    EXPECT_EQ(vn_task_write(with, nullptr, 1), 1);
    ASSERT_EQ(vn_task_write(with, "ab", 2), 0);
    ASSERT_EQ(vn_task_write(with, "c", 1), 0);
    unsigned char *data = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vn_task_get_buffer_(with, &data, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), "abc");
    vn_task_deit(&with);
    vn_task_deit(&without);
    vn_buffer_deit(&buf);
}

// ---- cycler ---------------------------------------------------------------

std::atomic<int> cycles;

int count_to_two(vn_web *)
{
    return ++cycles >= 2;
}

TEST(Cycler, RunsEveryPeriodUntilTheHandlerStopsIt)
{
    cycles = 0;
    vn_cycler *cycler = nullptr;
    EXPECT_EQ(vn_cycler_init(&cycler, nullptr, count_to_two, 999), 1);
    ASSERT_EQ(vn_cycler_init(&cycler, nullptr, count_to_two, 1000), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (cycles.load() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(cycles.load(), 2);  // stopped by its handler
    EXPECT_EQ(vn_cycler_deit(&cycler), 0);
    EXPECT_EQ(cycler, nullptr);
}

TEST(Cycler, StopsPromptlyWhenFreed)
{
    cycles = 0;
    vn_cycler *cycler = nullptr;
    ASSERT_EQ(vn_cycler_init(&cycler, nullptr, count_to_two, 60000), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vn_cycler_deit(&cycler), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(cycles.load(), 0);
}

// ---- configuration ----------------------------------------------------------

int caller(mg_connection *, int, unsigned char *, uint64_t, vn_web *)
{
    return VN_CORE_DONE;
}

TEST_F(Logged, ConfigurationSettersRefuseWhatCannotWork)
{
    vn_cfg *cfg = nullptr;
    ASSERT_EQ(vn_cfg_init(&cfg), 0);
    EXPECT_EQ(vn_cfg_set_caller(cfg, caller, 0), 1);
    EXPECT_TRUE(log.has("stack size must be non-zero"));
    EXPECT_EQ(vn_cfg_set_cycler(cfg, count_to_two, 999), 1);
    EXPECT_TRUE(log.has("cycler time must be atleast 1000 milliseconds"));
    EXPECT_EQ(vn_cfg_set_init(cfg, nullptr, nullptr), 1);
    EXPECT_TRUE(log.has("invalid paramaters"));
    unsigned char b = 2;
    EXPECT_EQ(vn_cfg_set_diffie_raw(cfg, &b, 0, &b, 1), 1);
    EXPECT_TRUE(log.has("prime buffer is empty"));
    EXPECT_EQ(vn_cfg_set_diffie_raw(cfg, &b, 1, &b, 0), 1);
    EXPECT_TRUE(log.has("base buffer is empty"));
    EXPECT_EQ(cfg->prime.text, nullptr);
    EXPECT_EQ(vn_cfg_set_diffie(cfg, "/nonexistent/dh.der"), 1);
    EXPECT_TRUE(log.has("failed to load certificate /nonexistent/dh.der"));
    unsigned char key[24] = {};
    EXPECT_EQ(vn_cfg_set_channel_key(cfg, key, 16), 1);
    EXPECT_EQ(cfg->has_channel_key, 0);

    // A web object needs the installation's secrets.
    ASSERT_EQ(vn_cfg_set_caller(cfg, caller, 1024), 0);
    vn_web *web = nullptr;
    EXPECT_EQ(vn_web_init(&web, VN_WEB_CLIENT, "127.0.0.1:1/x", cfg, nullptr), 1);
    EXPECT_TRUE(log.has("channel key or verification block is not configured"));
    ASSERT_EQ(vn_cfg_set_settings(cfg, 0), 0);
    EXPECT_EQ(vn_web_init(&web, 3, "127.0.0.1:1/x", cfg, nullptr), 1);
    EXPECT_TRUE(log.has("3 is invalid websocket type"));
    vn_cfg_deit(&cfg);
}

// ---- protocol header ----------------------------------------------------------

struct Header : Logged {
    vn_buffer *buf = nullptr;
    vn_json_obj *json = nullptr;
    void SetUp() override
    {
        Logged::SetUp();
        ASSERT_EQ(vn_buffer_init(&buf, 0), 0);
        ASSERT_EQ(vn_json_obj_init(&json), 0);
    }
    void TearDown() override
    {
        vn_json_obj_deit(&json);
        vn_buffer_deit(&buf);
        Logged::TearDown();
    }
};

TEST_F(Header, EmptyObjectResponseAndItsReading)
{
    vn_ptc_msg msg{};
    ASSERT_EQ(vn_ptc_res_json(buf, json, 36, 0, &msg), 0);
    ASSERT_EQ(msg.length, 48u + 3);
    const unsigned char expected[9] = {36, 0, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(memcmp(msg.data, expected, 9), 0);
    for (int i = 9; i < 48; i++)
        EXPECT_EQ(msg.data[i], 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(msg.data + 48), 3), std::string("{}\0", 3));

    vn_ptc_req req{};
    ASSERT_EQ(vn_ptc_req_init(&req, msg.data, msg.length), 0);
    EXPECT_EQ(req.header->opcode, 36);
    EXPECT_EQ(req.header->json_length, 3u);  // host order now
    EXPECT_NE(req.json, nullptr);
    EXPECT_EQ(req.error, nullptr);
    vn_ptc_req_deit(&req);
    EXPECT_EQ(req.json, nullptr);
}

TEST_F(Header, FailureResponseCarriesItsErrorText)
{
    ASSERT_EQ(vn_json_obj_string(json, "error", "no such target", 14), 0);
    vn_ptc_msg msg{};
    ASSERT_EQ(vn_ptc_res_json(buf, json, 5, 0x01020304, &msg), 0);
    const unsigned char error_be[4] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(msg.data + 1, error_be, 4), 0);
    vn_ptc_req req{};
    ASSERT_EQ(vn_ptc_req_init(&req, msg.data, msg.length), 0);
    EXPECT_EQ(req.header->error, 0x01020304u);
    EXPECT_EQ(std::string(req.error, req.error_length), "no such target");
    vn_ptc_req_deit(&req);
}

TEST_F(Header, ReceivedHeadersThatAreRefused)
{
    struct Case {
        const char *name;
        unsigned char opcode;
        uint32_t error;
        uint32_t json_length;  // as announced
        std::string body;
        uint64_t length;     // bytes handed over
        const char *reason;  // null: refused without a message
    };
    const Case cases[] = {
        {"47 bytes", 1, 0, 0, "", 47, nullptr},
        {"opcode 0", 0, 0, 0, "", 48, "0 is an invalid opcode"},
        {"opcode 37", 37, 0, 0, "", 48, "37 is an invalid opcode"},
        {"json length past the end", 1, 0, 4, std::string("{}\0", 3), 51, "json length 4 exceeds the 3 bytes"},
        {"error without json", 2, 9, 0, "", 48, "carries no error text"},
        {"error without error text", 2, 9, 3, std::string("{}\0", 3), 51, "carries no error text"},
        {"json that does not decode", 3, 0, 4, std::string("{x}\0", 4), 52, nullptr},
    };
    for (const Case &c : cases) {
        log.lines.clear();
        std::vector<unsigned char> m(48 + c.body.size(), 0);
        m[0] = c.opcode;
        for (int i = 0; i < 4; i++) {
            m[1 + i] = uint8_t(c.error >> (24 - 8 * i));
            m[5 + i] = uint8_t(c.json_length >> (24 - 8 * i));
        }
        memcpy(m.data() + 48, c.body.data(), c.body.size());
        vn_ptc_req req{};
        EXPECT_EQ(vn_ptc_req_init(&req, m.data(), c.length), 1) << c.name;
        EXPECT_EQ(req.header, nullptr) << c.name;
        EXPECT_EQ(req.json, nullptr) << c.name;
        if (c.reason) {
            EXPECT_TRUE(log.has(c.reason)) << c.name;
        } else if (c.length < 48) {
            EXPECT_TRUE(log.lines.empty()) << c.name;
        }
    }
}

TEST_F(Header, ComposingRefusesInvalidOpcodes)
{
    vn_ptc_msg msg{};
    EXPECT_EQ(vn_ptc_res_header(buf, 0, 0, &msg), 1);
    EXPECT_EQ(vn_ptc_res_json(buf, json, 37, 0, &msg), 1);
    EXPECT_TRUE(log.has("37 is an invalid opcode"));
    ASSERT_EQ(vn_ptc_res_header(buf, 7, 2, &msg), 0);
    EXPECT_EQ(msg.length, 48u);
    EXPECT_EQ(msg.data[4], 2);
}

TEST_F(Header, ReadRequestAndResponseForm)
{
    vn_ptc_msg msg{};
    ASSERT_EQ(vn_ptc_read_req(buf, 0x11223344, 0x0102030405060708ull, 65536, 524288, &msg), 0);
    ASSERT_EQ(msg.length, 48u);
    const unsigned char expected[37] = {15, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0,
                                        0,  0,    0,    1,    0,    0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(msg.data, expected, 37), 0);
    ASSERT_EQ(vn_ptc_read_ntoh(msg.data), 0);
    auto *h = reinterpret_cast<vn_ptc_read_header *>(msg.data);
    EXPECT_EQ(h->target, 0x11223344u);
    EXPECT_EQ(h->offset, 0x0102030405060708ull);
    EXPECT_EQ(h->size, 65536u);
    EXPECT_EQ(h->limit, 524288u);

    // A response announcing more data than it carries is refused.
    std::vector<unsigned char> response(48 + 10, 0);
    response[0] = 17;
    response[24] = 11;  // byte count 11, big-endian
    ASSERT_EQ(vn_ptc_read_ntoh(response.data()), 0);
    EXPECT_EQ(vn_ptc_read_check(response.data(), response.size()), 1);
    EXPECT_EQ(vn_ptc_read_check(response.data(), response.size() + 1), 0);
}

// ---- a client's channel state without a connection ----------------------------

struct Unconnected : Logged {
    static constexpr uint64_t S = 1024;
    vn_cfg *cfg = nullptr;
    vn_web web{};
    void SetUp() override
    {
        Logged::SetUp();
        ASSERT_EQ(vn_cfg_init(&cfg), 0);
        ASSERT_EQ(vn_cfg_set_caller(cfg, caller, S), 0);
        web.cfg = cfg;
        web.kind = VN_WEB_CLIENT;
        web.role = "client";
        ASSERT_EQ(vn_lock_init(&web.lock), 0);
        ASSERT_EQ(vn_cond_init(&web.cond), 0);
        ASSERT_EQ(vn_unique_init(&web.unique, &web, nullptr), 0);
        ASSERT_EQ(vn_web_cores_init(&web), 0);
    }
    void TearDown() override
    {
        vn_unique_deit(&web.unique);
        vn_cond_deit(&web.cond);
        vn_lock_deit(&web.lock);
        vn_cfg_deit(&cfg);
        Logged::TearDown();
    }
};

TEST_F(Unconnected, BeforeTheKeysTheCopyHandleLimitsAMessageToTheStackSize)
{
    EXPECT_EQ(web.unique->send->size, S + 4);
    EXPECT_EQ(web.unique->recv->size, S);
    std::vector<unsigned char> big(S + 1, 'x');
    EXPECT_EQ(vn_web_send_base(&web, big.data(), S + 1, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(log.has("message of 1025 bytes exceeds the 1024 bytes of the protocol stack"));
    EXPECT_EQ(web.disconnected, 1);
    EXPECT_EQ(web.unique->send->tag, 2u);  // the first tag a client uses

    // S bytes pass the copy and the tag; only the missing connection stops
    // them (on a channel not yet marked failed: a failed one refuses at once).
    log.lines.clear();
    web.disconnected = 0;
    EXPECT_EQ(vn_web_send_base(&web, big.data(), S, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_FALSE(log.has("exceeds"));
    EXPECT_TRUE(log.has("websocket connection is not open"));
    EXPECT_EQ(web.unique->send->length, S + 4);
}

TEST_F(Unconnected, TagCounterSkipsZeroAndAFailedSendLeavesNoTask)
{
    web.unique->tag_counter = 0xFFFFFFFFu;
    vn_task *task = nullptr;
    EXPECT_EQ(vn_web_send_base(&web, "m", 1, &task, nullptr, 0, nullptr), 1);
    EXPECT_EQ(web.unique->send->tag, 1u);
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(vn_tree_size(web.unique->tree), 0u);
}

TEST_F(Unconnected, AfterTheKeysCoresHoldTheLz4BoundOfTheirSizes)
{
    unsigned char key[32] = {1};
    ASSERT_EQ(vn_channel_choose(&web, VN_PROTOCOL_1, nullptr, nullptr), 0);
    ASSERT_EQ(vn_key_set_session(&web, key, 32), 0);
    ASSERT_EQ(vn_channel_switch(&web), 0);
    EXPECT_EQ(web.unique->send->size, vn_lz4_bound(S + 29));
    EXPECT_EQ(web.unique->recv->size, vn_lz4_bound(S + 25));
    // The tag counts both ways; the record overhead is the second version's
    // (24 bytes: sequence number and GCM tag), the larger of the two.
    EXPECT_EQ(vn_web_recv_limit(S, VN_WEB_CLIENT), vn_lz4_bound(S + 36));
    EXPECT_EQ(vn_web_recv_limit(S, VN_WEB_SERVER), vn_lz4_bound(S + 36));
    EXPECT_EQ(vn_lz4_bound(524336 + 29), 524336u + 29 + (524336 + 29) / 255 + 16);
    EXPECT_EQ(vn_core_find(web.unique->recv, "vn_key_client"), nullptr);
    EXPECT_EQ(vn_core_find(web.unique->send, "vn_web_copy_send"), nullptr);
}

TEST_F(Unconnected, BeforeAVersionIsChosenNoNegotiationRuns)
{
    EXPECT_EQ(vn_channel_start(&web), 1);
    EXPECT_TRUE(log.has("no channel version chosen"));
    unsigned char frame[] = {0, 0, 0, 1, 1};
    EXPECT_EQ(vn_web_recv(&web, nullptr, frame, sizeof frame), 1);
    EXPECT_TRUE(log.has("client got a key message before the protocol version was settled"));
    EXPECT_EQ(web.unique->version, 0);
    EXPECT_FALSE(vn_channel_agreed(web.unique));
}

TEST_F(Unconnected, TheVersionIsChosenOnceAndOnlyItsOwnStateIsReached)
{
    ASSERT_EQ(vn_channel_choose(&web, VN_PROTOCOL_2, VN_PROTOCOL_OFFER, VN_PROTOCOL_TOKEN_2), 0);
    EXPECT_EQ(web.unique->version, VN_PROTOCOL_2);
    EXPECT_EQ(vn_channel_ops_(web.unique), &vn_channel_2);
    EXPECT_EQ(vn_channel_choose(&web, VN_PROTOCOL_1, nullptr, nullptr), 1);
    EXPECT_EQ(vn_channel_ops_(web.unique), &vn_channel_2);

    // The first version's state is not there to be keyed or read.
    unsigned char key[32] = {1};
    EXPECT_EQ(vn_key_set_session(&web, key, 32), 1);
    EXPECT_EQ(vn_key_session_(&web), nullptr);
    unsigned char binding[VN_KEY2_BINDING_LENGTH];
    EXPECT_EQ(vn_key2_binding_(&web, binding), 1) << "no keys agreed yet";
    EXPECT_EQ(vn_core_find(web.unique->recv, "vn_key_client"), web.unique->negotiation);
}

}  // namespace
