// Two real peers on loopback: key negotiation with both kinds of group, over
// plain websockets and over TLS on the same port, then protected messages,
// task tags and pending requests.
#include "web_peers.h"

#include <poll.h>
#include <sys/socket.h>

#include <tuple>

using namespace vt;

namespace {

struct Channel : ChannelPair {
    std::vector<vn_web *> clients;

    void TearDown() override
    {
        for (auto *&c : clients)
            vn_web_deit(&c);
        ChannelPair::TearDown();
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
                         ::testing::Combine(::testing::Values(Group::Der, Group::Raw, Group::Both), ::testing::Bool()),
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
    EXPECT_TRUE(
        eventually([&] { return vn_web_send_base(a, fail.data(), fail.size(), nullptr, nullptr, 0, nullptr) != 0; }));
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

// A plain TCP peer that speaks just enough HTTP to be upgraded.
struct TcpPeer {
    int fd = -1;
    ~TcpPeer()
    {
        if (fd >= 0)
            close(fd);
    }
    bool upgrade(vn_web *server)
    {
        int port = 0;
        if (vn_web_port_(server, &port) || vn_connect_socket(&fd, "127.0.0.1", std::to_string(port).c_str(), 5000))
            return false;
        std::string request = "GET /coord HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return false;
        std::string header;
        char c;
        while (header.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
            header += c;
        return header.rfind("HTTP/1.1 101", 0) == 0;
    }
    bool send(const std::string &bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // True once the server has closed the connection (end of stream or reset).
    bool closed_within(std::chrono::milliseconds limit)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(limit.count())) <= 0)
            return false;
        char c;
        return recv(fd, &c, 1, 0) <= 0;
    }
};

// The head of a masked binary frame announcing length payload bytes.
std::string frame_head(uint64_t length)
{
    std::string h = "\x82";
    h += char(0x80 | 127);
    for (int i = 7; i >= 0; i--)
        h += char((length >> (8 * i)) & 0xff);
    return h + std::string("\0\0\0\0", 4);
}

TEST_F(Channel, APeerMustAgreeKeysAndSendItsFirstRequestBeforeTheDeadline)
{
    start();
    scfg->negotiation_timeout_ms = 1500;
    const auto deadline = 1500ms;
    {
        SCOPED_TRACE("silent after the upgrade");
        TcpPeer peer;
        ASSERT_TRUE(peer.upgrade(server));
        EXPECT_TRUE(peer.closed_within(deadline + 5s));
    }
    {
        SCOPED_TRACE("half of a frame larger than any negotiation message");
        TcpPeer peer;
        ASSERT_TRUE(peer.upgrade(server));
        auto start_time = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer.send(frame_head(500000) + std::string(250000, 'x')));
        EXPECT_TRUE(peer.closed_within(deadline + 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start_time, deadline) << "refused at the header, at once";
    }
    {
        SCOPED_TRACE("keys agreed, no request");
        vn_web *web = connect(server_url(server));
        ASSERT_NE(web, nullptr);
        EXPECT_TRUE(
            eventually([&] { return __atomic_load_n(&web->disconnected, __ATOMIC_ACQUIRE) == 1; }, deadline + 5s));
    }
    {
        SCOPED_TRACE("keys agreed and a request answered");
        vn_web *web = connect(server_url(server));
        ASSERT_NE(web, nullptr);
        expect_echo(web, {'E', '1'});
        // Well past the deadline the proven peer is still served.
        EXPECT_FALSE(
            eventually([&] { return __atomic_load_n(&web->disconnected, __ATOMIC_ACQUIRE) == 1; }, deadline * 2));
        expect_echo(web, random_bytes(STACK - 15, 5));
    }
}

TEST_F(Channel, APeerThatStopsReadingStallsOnlyItsOwnConnection)
{
    const struct {
        const char *label;
        bool serialise;  // the owner's handler holds one lock for all connections
        int answers_after_handler;
    } cases[] = {
        {"handlers that lock nothing", false, 0},
        {"handlers under one lock, answers written after them", true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        start();
        scfg->answers_after_handler = c.answers_after_handler;
        srv.serialise = c.serialise;
        Client deaf;
        deaf.stalled = true;
        vn_web *stuck = nullptr;
        ASSERT_EQ(vn_web_init(&stuck, VN_WEB_CLIENT, server_url(server).c_str(), ccfg, &deaf), 0) << log.all();
        clients.push_back(stuck);
        // Far more answers than the socket buffers hold: the server's write
        // to this peer blocks.
        const Bytes ask = {'B'};
        for (int i = 0; i < 150; i++)
            ASSERT_EQ(vn_web_send_base(stuck, ask.data(), ask.size(), nullptr, nullptr, 0, nullptr), 0);
        // Blocked: no request of that peer taken for a whole second.
        size_t last = 0;
        auto changed = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard<std::mutex> g(srv.m);
                auto now = std::chrono::steady_clock::now();
                if (srv.received.size() != last) {
                    last = srv.received.size();
                    changed = now;
                }
                return last > 0 && last < 150 && now - changed >= 1s;
            },
            30s))
            << "the server never blocked on the peer that does not read";

        auto start_time = std::chrono::steady_clock::now();
        vn_web *other = connect(server_url(server));
        ASSERT_NE(other, nullptr);
        expect_echo(other, {'E', 'o'});
        EXPECT_LT(std::chrono::steady_clock::now() - start_time, 10s);

        deaf.stalled = false;
        for (auto *&w : clients)
            vn_web_deit(&w);
        clients.clear();
        vn_web_deit(&server);
        vn_cfg_deit(&scfg);
        vn_cfg_deit(&ccfg);
        std::lock_guard<std::mutex> g(srv.m);
        srv.received.clear();
        srv.tags.clear();
    }
}

}  // namespace
