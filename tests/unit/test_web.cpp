// Two real peers on loopback: key negotiation with both kinds of group, over
// plain websockets and over TLS on the same port, then protected messages,
// task tags and pending requests.
#include "web_peers.h"

#include <tuple>

using namespace vt;

namespace {

struct Channel : ::testing::Test {
    Log log;
    Server srv;
    Client cli;
    vn_cfg *scfg = nullptr;
    vn_cfg *ccfg = nullptr;
    vn_web *server = nullptr;
    std::vector<vn_web *> clients;

    void SetUp() override
    {
        vn_syslog_deit(&syserr);
        ASSERT_EQ(vn_syslog_init_cb(&syserr, Log::sink, &log), 0);
    }
    void TearDown() override
    {
        for (auto *&c : clients)
            vn_web_deit(&c);
        vn_web_deit(&server);
        vn_cfg_deit(&scfg);
        vn_cfg_deit(&ccfg);
        vn_syslog_deit(&syserr);
    }
    void start(Group group = Group::Raw)
    {
        scfg = make_cfg(Server::caller, group, true);
        ASSERT_EQ(vn_cfg_set_closed(scfg, Server::on_closed), 0);
        ASSERT_EQ(vn_web_init(&server, VN_WEB_SERVER, ":0/coord", scfg, &srv), 0) << log.all();
        ccfg = make_cfg(Client::caller, Group::None, false);
    }
    vn_web *connect(const std::string &url)
    {
        vn_web *web = nullptr;
        EXPECT_EQ(vn_web_init(&web, VN_WEB_CLIENT, url.c_str(), ccfg, &cli), 0) << log.all();
        if (web)
            clients.push_back(web);
        return web;
    }
    void expect_echo(vn_web *web, const Bytes &payload)
    {
        Bytes response;
        ASSERT_TRUE(request(web, payload, response)) << payload.size() << " bytes\n" << log.all();
        EXPECT_TRUE(response == payload) << payload.size() << " bytes";
    }
};

struct Negotiation : Channel, ::testing::WithParamInterface<std::tuple<Group, bool>> {};

TEST_P(Negotiation, KeysAgreedAndMessagesOfEverySizeGoThrough)
{
    auto [group, tls] = GetParam();
    start(group);
    ccfg->inherit = 1;  // keeps the group the server sent, so its kind shows
    std::unique_ptr<TlsTunnel> tunnel;
    std::string url = server_url(server);
    if (tls) {
        const vn_settings *settings = nullptr;
        ASSERT_EQ(vn_settings_get_(&settings), 0);
        int port = 0;
        ASSERT_EQ(vn_web_port_(server, &port), 0);
        tunnel = std::make_unique<TlsTunnel>(port, settings->tls_certificate);
        url = "127.0.0.1:" + std::to_string(tunnel->port()) + "/coord";
    }
    vn_web *web = connect(url);
    ASSERT_NE(web, nullptr);
    if (tls) {
        EXPECT_EQ(tunnel->handshakes(), 1);
    }
    if (group == Group::Der) {
        EXPECT_EQ(ccfg->der_length, VN_DH_DER_LENGTH);
        EXPECT_EQ(ccfg->prime.text, nullptr);
    } else {  // prime and base win when both are configured
        EXPECT_EQ(ccfg->prime.length, 128u);
        EXPECT_EQ(ccfg->der, nullptr);
    }
    EXPECT_EQ(ccfg->inherit, 0);

    for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(15), uint64_t(16), uint64_t(4096), STACK - 15})
        expect_echo(web, random_bytes(n, unsigned(n)));
    Bytes zeros(STACK - 15, 0);  // compressible
    expect_echo(web, zeros);
    EXPECT_FALSE(log.has("syserr")) << log.all();
}

std::string negotiation_name(const ::testing::TestParamInfo<std::tuple<Group, bool>> &info)
{
    static const char *const groups[] = {"None", "Der", "Raw", "Both"};
    return std::string(groups[int(std::get<0>(info.param))]) + (std::get<1>(info.param) ? "Tls" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(GroupsAndTransports, Negotiation,
                         ::testing::Combine(::testing::Values(Group::Der, Group::Raw, Group::Both),
                                            ::testing::Bool()),
                         negotiation_name);

TEST_F(Channel, DualStackListenerServesIpv6Loopback)
{
    start();
    if (vn_web *web = connect(server_url(server, "::1"))) {
        expect_echo(web, {'E', 'v', '6'});
        std::lock_guard<std::mutex> g(srv.m);
        EXPECT_EQ(srv.remote, "::1");
    }
}

TEST_F(Channel, TagCounterSkipsZeroAndResponsesStillFindTheirTasks)
{
    start();
    vn_web *web = connect(server_url(server));
    ASSERT_NE(web, nullptr);
    {
        vn_lock_guard guard(web->lock.mutex);
        web->unique->tag_counter = 0xFFFFFFFEu;
    }
    expect_echo(web, {'E', '1'});
    expect_echo(web, {'E', '2'});
    std::lock_guard<std::mutex> g(srv.m);
    EXPECT_EQ(srv.remote, "127.0.0.1");  // plain IPv4 form from the dual-stack listener
    ASSERT_GE(srv.tags.size(), 2u);
    EXPECT_EQ(srv.tags[srv.tags.size() - 2], 0xFFFFFFFFu);
    EXPECT_EQ(srv.tags.back(), 1u);
}

TEST_F(Channel, TwoRequestsInFlightGetTheirOwnResponses)
{
    start();
    vn_web *web = connect(server_url(server));
    ASSERT_NE(web, nullptr);
    Bytes held = {'H', 'o', 'l', 'd'}, release = {'R', 'e', 'l', 'e', 'a', 's', 'e'};
    vn_buffer *ra = nullptr, *rb = nullptr;
    ASSERT_EQ(vn_buffer_init(&ra, 0), 0);
    ASSERT_EQ(vn_buffer_init(&rb, 0), 0);
    std::atomic<int> oa{0}, ob{0};
    vn_task *a = nullptr, *b = nullptr;
    ASSERT_EQ(vn_web_send_base(web, held.data(), held.size(), &a, ra, 0, &oa), 0);
    ASSERT_EQ(vn_web_send_base(web, release.data(), release.size(), &b, rb, 0, &ob), 0);
    EXPECT_EQ(b->tag, a->tag + 1);
    // The server answers the second request first.
    EXPECT_EQ(vn_cond_wait_timed(vn_task_cond(b), 10000), 0);
    EXPECT_EQ(vn_cond_wait_timed(vn_task_cond(a), 10000), 0);
    EXPECT_EQ(Bytes(ra->data, ra->data + ra->length), held);
    EXPECT_EQ(Bytes(rb->data, rb->data + rb->length), release);
    vn_web_task_free(web, &a);
    vn_web_task_free(web, &b);
    EXPECT_EQ(a, nullptr);
    vn_buffer_deit(&ra);
    vn_buffer_deit(&rb);
    std::lock_guard<std::mutex> g(cli.m);
    EXPECT_TRUE(cli.orphans.empty());
}

TEST_F(Channel, ResponseAfterTheRequesterTimedOutReachesTheHandlerWithoutATask)
{
    start();
    vn_web *web = connect(server_url(server));
    ASSERT_NE(web, nullptr);
    Bytes held = {'H', 'l', 'a', 't', 'e'};
    vn_buffer *result = nullptr;
    ASSERT_EQ(vn_buffer_init(&result, 0), 0);
    std::atomic<int> outcome{0};
    vn_task *task = nullptr;
    ASSERT_EQ(vn_web_send_base(web, held.data(), held.size(), &task, result, 0, &outcome), 0);
    EXPECT_EQ(vn_cond_wait_timed(vn_task_cond(task), 1000), 1);  // no answer: timed out
    EXPECT_EQ(vn_web_conn_fail(web), 0);
    EXPECT_EQ(vn_web_task_free(web, &task), 0);
    EXPECT_EQ(vn_tree_size(web->unique->tree), 0u);

    Bytes release = {'R'};
    ASSERT_EQ(vn_web_send_base(web, release.data(), release.size(), nullptr, nullptr, 0, nullptr), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(cli.m);
        return cli.orphans.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> g(cli.m);
        EXPECT_EQ(cli.orphans[0], release);
        EXPECT_EQ(cli.orphans[1], held);
    }
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_EQ(result->length, 0u);
    EXPECT_TRUE(log.has("failed to get task node"));
    EXPECT_EQ(web->disconnected, 0);
    expect_echo(web, {'E', 'o', 'k'});  // the channel goes on
    vn_buffer_deit(&result);
}

TEST_F(Channel, FreeingATaskWaitsForTheHandlerStillHoldingIt)
{
    start();
    vn_web *web = connect(server_url(server));
    ASSERT_NE(web, nullptr);
    cli.slow_ms = 300;
    Bytes payload = {'E', 's'};
    std::atomic<int> outcome{0};
    vn_task *task = nullptr;
    ASSERT_EQ(vn_web_send_base(web, payload.data(), payload.size(), &task, nullptr, 0, &outcome), 0);
    ASSERT_EQ(vn_cond_wait_timed(vn_task_cond(task), 10000), 0);
    EXPECT_EQ(outcome.load(), 1);
    ASSERT_EQ(vn_web_task_free(web, &task), 0);
    EXPECT_TRUE(cli.handler_done.load());
}

TEST_F(Channel, EveryMessageIsEncryptedWithItsOwnIv)
{
    start();
    vn_web *web = connect(server_url(server));
    ASSERT_NE(web, nullptr);
    Bytes payload(64, 'E');
    std::vector<Bytes> wire;
    for (int i = 0; i < 2; i++) {
        expect_echo(web, payload);
        vn_lock_guard guard(web->lock.mutex);
        vn_core *send = web->unique->send;
        wire.emplace_back(send->data, send->data + send->length);
    }
    ASSERT_EQ(wire[0].size(), wire[1].size());
    // tag, IV, pad count, ciphertext: 4 + 17 + 16k bytes
    EXPECT_EQ((wire[0].size() - 21) % 16, 0u);
    EXPECT_NE(Bytes(wire[0].begin() + 4, wire[0].end()), Bytes(wire[1].begin() + 4, wire[1].end()));
    for (auto &w : wire)
        EXPECT_EQ(std::search(w.begin(), w.end(), payload.begin(), payload.begin() + 16), w.end());
}

TEST_F(Channel, PadCountCompletesTheLastBlock)
{
    start();
    vn_web *web = connect(server_url(server));
    ASSERT_NE(web, nullptr);
    struct Case {
        uint64_t n;      // payload bytes (random, so LZ4 stores them as literals: c = n + 1)
        uint8_t pad;     // 16 - (8 + c) % 16, or 0
        uint64_t frame;  // tag, IV, pad count, ciphertext
    };
    for (const Case &c : {Case{0, 7, 4 + 17 + 16}, Case{7, 0, 4 + 17 + 16}, Case{8, 15, 4 + 17 + 32}}) {
        expect_echo(web, random_bytes(c.n, 7));
        vn_lock_guard guard(web->lock.mutex);
        vn_core *send = web->unique->send;
        EXPECT_EQ(send->length, c.frame) << c.n;
        EXPECT_EQ(send->data[20], c.pad) << c.n;
    }
}

TEST_F(Channel, OwnerHandlerFailureDropsOnlyThatConnection)
{
    start();
    vn_web *a = connect(server_url(server));
    vn_web *b = connect(server_url(server));
    ASSERT_TRUE(a && b);
    Bytes fail = {'X'};
    ASSERT_EQ(vn_web_send_base(a, fail.data(), fail.size(), nullptr, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&a->disconnected, __ATOMIC_ACQUIRE) == 1; }));
    EXPECT_TRUE(eventually([&] { return srv.closed.load() == 1; }));
    EXPECT_TRUE(log.has("connection disconnected on exception in receiving core"));
    // The first write into the closed socket may still be taken by the
    // kernel; sending fails once the peer's reset has arrived.
    EXPECT_TRUE(eventually([&] { return vn_web_send_base(a, fail.data(), fail.size(), nullptr, nullptr, 0, nullptr) != 0; }));
    expect_echo(b, {'E', 'b'});
}

TEST_F(Channel, WrongChannelKeyIsRefusedAtTheServersProof)
{
    start();
    ccfg->channel_key[0] ^= 1;
    vn_web *web = nullptr;
    EXPECT_NE(vn_web_init(&web, VN_WEB_CLIENT, server_url(server).c_str(), ccfg, &cli), 0);
    EXPECT_EQ(web, nullptr);
    EXPECT_TRUE(log.has("failed to validate the server challenge"));
    EXPECT_TRUE(log.has("client key negotiation failed on state 3"));
    EXPECT_TRUE(log.has("failed to establish encryption with server"));
    ccfg->channel_key[0] ^= 1;
    if (vn_web *ok = connect(server_url(server)))
        expect_echo(ok, {'E'});
}

TEST_F(Channel, WrongVerificationBlockFailsTheSessionKeyCheck)
{
    start();
    ccfg->verification[31] ^= 0x80;
    vn_web *web = nullptr;
    EXPECT_NE(vn_web_init(&web, VN_WEB_CLIENT, server_url(server).c_str(), ccfg, &cli), 0);
    EXPECT_TRUE(log.has("failed to verify the establish session key"));
    EXPECT_TRUE(log.has("client key negotiation failed on state 7"));
}

TEST_F(Channel, ClosedHandlerRunsWhenAClientLeaves)
{
    start();
    vn_web *web = connect(server_url(server));
    ASSERT_NE(web, nullptr);
    clients.clear();
    vn_web_deit(&web);
    EXPECT_TRUE(eventually([&] { return srv.closed.load() == 1; }));
}

TEST_F(Channel, ClientOfAServerThatIsGoneFails)
{
    start();
    std::string url = server_url(server);
    vn_web_deit(&server);
    vn_web *web = nullptr;
    EXPECT_NE(vn_web_init(&web, VN_WEB_CLIENT, url.c_str(), ccfg, &cli), 0);
    EXPECT_TRUE(log.has("failed to connect to 127.0.0.1:"));
}

}  // namespace
