// Refusals of the channel: hand-made negotiation messages and protected
// messages that are malformed. Each drops only the connection that sent it;
// the peer goes on serving the others and new ones.
#include "web_peers.h"

#include <lz4.h>

using namespace vt;

namespace {

const unsigned char *channel_key()
{
    const vn_settings *settings = nullptr;
    EXPECT_EQ(vn_settings_get_(&settings), 0);
    return settings->channel_key;
}

struct Refusal : ChannelPair {
    vn_web *established = nullptr;
    std::string port;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ChannelPair::SetUp());
        scfg = make_cfg(Server::caller, Group::Raw, true);
        ccfg = make_cfg(Client::caller, Group::None, false);
        ASSERT_EQ(vn_web_init(&server, VN_WEB_SERVER, ":0/coord", scfg, &srv), 0) << log.all();
        int p = 0;
        ASSERT_EQ(vn_web_port_(server, &p), 0);
        port = std::to_string(p);
        ASSERT_EQ(vn_web_init(&established, VN_WEB_CLIENT, server_url(server).c_str(), ccfg, &cli), 0);
    }
    void TearDown() override
    {
        vn_web_deit(&established);
        ChannelPair::TearDown();
    }
    void expect_echo(vn_web *web)
    {
        Bytes payload = {'E', 'c', 'h', 'o'}, response;
        ASSERT_TRUE(request(web, payload, response)) << log.all();
        EXPECT_EQ(response, payload);
    }
    // The refused connection is gone; the others and new ones are served.
    void expect_only_that_connection_dropped(const std::string &reason)
    {
        EXPECT_TRUE(eventually([&] { return log.has(reason); })) << log.all();
        EXPECT_TRUE(log.has("connection disconnected on exception in receiving core")) << log.all();
        expect_echo(established);
        vn_web *fresh = nullptr;
        ASSERT_EQ(vn_web_init(&fresh, VN_WEB_CLIENT, server_url(server).c_str(), ccfg, &cli), 0) << log.all();
        expect_echo(fresh);
        vn_web_deit(&fresh);
    }
};

// ---- negotiation bytes a raw client sends to a real server ----------------

Bytes message1(size_t size)
{
    Bytes m = random_bytes(size, 1);
    m[0] = 1;
    return m;
}

// Sends message 1 and returns message 2 (after its tag).
Bytes challenge(RawClient &raw)
{
    EXPECT_TRUE(write_frame(raw.conn, tagged(2, message1(129))));
    Bytes reply;
    EXPECT_TRUE(raw.inbox.next(reply));
    EXPECT_EQ(reply.size(), 4u + 161u);
    EXPECT_EQ(vn_load_be32(reply.data()), 2u);  // answered with the request's tag
    return Bytes(reply.begin() + 4, reply.end());
}

Bytes message3(const Bytes &m2, const unsigned char *key)
{
    Bytes m = {3};
    Bytes mac = hmac(key, m2.data() + 1, 128);
    m.insert(m.end(), mac.begin(), mac.end());
    return m;
}

struct NegotiationCase {
    const char *name;
    std::function<void(RawClient &)> send;
    const char *reason;
};

const NegotiationCase negotiation_cases[] = {
    {"Message1Of128Bytes", [](RawClient &r) { write_frame(r.conn, tagged(2, message1(128))); },
     "invalid server challenge request"},
    {"Message1Of130Bytes", [](RawClient &r) { write_frame(r.conn, tagged(2, message1(130))); },
     "invalid server challenge request"},
    {"WrongChannelKeyAtMessage3",
     [](RawClient &r) {
         unsigned char wrong[24];
         memcpy(wrong, channel_key(), 24);
         wrong[5] ^= 0x10;
         write_frame(r.conn, tagged(3, message3(challenge(r), wrong)));
     },
     "failed to validate the client challenge"},
    {"Message5BeforeMessage3",
     [](RawClient &r) {
         challenge(r);
         Bytes m5(518, 0);
         m5[0] = 5;
         m5[1] = 7;
         vn_store_be32(&m5[514], 1);
         write_frame(r.conn, tagged(3, m5));
     },
     "negotiation message out of order after state 2"},
    {"Message5PublicValueLongerThanItsField",
     [](RawClient &r) {
         write_frame(r.conn, tagged(3, message3(challenge(r), channel_key())));
         Bytes m4;
         ASSERT_TRUE(r.inbox.next(m4));
         Bytes m5(518, 0xFF);
         m5[0] = 5;
         vn_store_be32(&m5[514], 514);
         write_frame(r.conn, tagged(4, m5));
     },
     "invalid secret key verification request"},
    {"UnknownMessageType",
     [](RawClient &r) {
         write_frame(r.conn, tagged(2, {9, 9, 9}));
     },
     "failed to establish encryption with client"},
    // Every message in a state it is not allowed in: the client's own
    // messages are never taken by a server, its later ones not before their
    // turn.
    {"Message2ToAServer", [](RawClient &r) { write_frame(r.conn, tagged(2, Bytes(161, 2))); },
     "server key negotiation failed on state 0"},
    {"Message4ToAServer", [](RawClient &r) { write_frame(r.conn, tagged(2, Bytes(665, 4))); },
     "server key negotiation failed on state 0"},
    {"Message6ToAServer", [](RawClient &r) { write_frame(r.conn, tagged(2, Bytes(49, 6))); },
     "server key negotiation failed on state 0"},
    {"Message3First", [](RawClient &r) { write_frame(r.conn, tagged(2, Bytes(33, 3))); },
     "negotiation message out of order after state 0"},
    {"Message5First", [](RawClient &r) { write_frame(r.conn, tagged(2, Bytes(518, 5))); },
     "negotiation message out of order after state 0"},
    {"Message1Twice",
     [](RawClient &r) {
         challenge(r);
         write_frame(r.conn, tagged(3, message1(129)));
     },
     "negotiation message out of order after state 2"},
    {"FrameWithoutTag",
     [](RawClient &r) {
         write_frame(r.conn, {1, 2});
     },
     "has no task tag"},
};

struct ServerRefusesNegotiation : Refusal, ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(ServerRefusesNegotiation, DropsThatConnectionOnly)
{
    RawClient raw;
    ASSERT_TRUE(raw.connect(port));
    GetParam().send(raw);
    EXPECT_TRUE(raw.inbox.wait_closed()) << log.all();
    expect_only_that_connection_dropped(GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerRefusesNegotiation, ::testing::ValuesIn(negotiation_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- protected messages with faults, injected on an agreed channel --------

struct Plain {
    uint32_t n;   // announced payload length
    uint32_t c;   // announced compressed length
    Bytes block;  // the compressed bytes
};

Plain compressed(const Bytes &payload)
{
    Bytes block(size_t(LZ4_compressBound(int(payload.size()))));
    int c = LZ4_compress_default(reinterpret_cast<const char *>(payload.data()), reinterpret_cast<char *>(block.data()),
                                 int(payload.size()), int(block.size()));
    block.resize(size_t(c));
    return {uint32_t(payload.size()), uint32_t(c), block};
}

struct Fault {
    const char *name;
    std::function<void(Plain &)> plain;       // changes the plaintext
    std::function<void(Bytes &frame)> frame;  // changes the frame (tag, IV, pad, ciphertext)
    const char *reason;
};

// Encrypts like the channel does, with the client's own key, then applies
// the fault and writes the frame on the client's connection.
void inject(vn_web *web, const Fault &fault)
{
    Plain p = compressed(Bytes(100, 'E'));
    if (fault.plain)
        fault.plain(p);
    Bytes text(8);
    vn_store_be32(&text[0], p.n);
    vn_store_be32(&text[4], p.c);
    text.insert(text.end(), p.block.begin(), p.block.end());
    uint8_t pad = uint8_t((16 - text.size() % 16) % 16);
    text.resize(text.size() + pad, 0);
    vn_lock_guard guard(web->lock.mutex);
    vn_unique *u = web->unique;
    Bytes frame(4 + 17 + text.size());
    vn_store_be32(&frame[0], 0x77);
    ASSERT_EQ(vn_rng_rand_(u->rng, &frame[4], 16), 0);
    frame[20] = pad;
    vn_aes *aes = vn_key_session_(web);
    ASSERT_EQ(vn_aes_set_encrypt_iv_(aes, &frame[4]), 0);
    ASSERT_EQ(vn_aes_encrypt(aes, text.data(), text.size(), &frame[21], text.size()), 0);
    if (fault.frame)
        fault.frame(frame);
    ASSERT_TRUE(write_frame(u->conn, frame));
}

const Fault faults[] = {
    {"CorruptedCiphertext", nullptr, [](Bytes &f) { f[21] ^= 0x5A; }, "compress"},  // garbled n and c
    {"PadCount16", nullptr, [](Bytes &f) { f[20] = 16; }, "invalid pad count 16"},
    {"CiphertextNotWholeBlocks", nullptr, [](Bytes &f) { f.push_back(0); }, "invalid protected message of"},
    {"NoCiphertext", nullptr, [](Bytes &f) { f.resize(4 + 17); }, "invalid protected message of 17 bytes"},
    {"DecompressesToOtherLength", [](Plain &p) { p.n += 1; }, nullptr, "failed to decompress message of 101 bytes"},
    {"LengthBeyondReceiveBuffer", [](Plain &p) { p.n = 0x7FFFFFF0; }, nullptr, "invalid compressed message"},
    {"CompressedLengthBeyondBytesPresent", [](Plain &p) { p.c = 4096; }, nullptr, "invalid compressed message"},
    {"CorruptLz4Block", [](Plain &p) { p.block.assign(p.block.size(), 0xF0); }, nullptr, "failed to decompress"},
};

struct ServerRefusesProtectedMessage : Refusal, ::testing::WithParamInterface<Fault> {};

TEST_P(ServerRefusesProtectedMessage, DropsThatConnectionOnly)
{
    vn_web *victim = nullptr;
    ASSERT_EQ(vn_web_init(&victim, VN_WEB_CLIENT, server_url(server).c_str(), ccfg, &cli), 0);
    expect_echo(victim);  // the channel works before the fault
    inject(victim, GetParam());
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&victim->disconnected, __ATOMIC_ACQUIRE) == 1; })) << log.all();
    vn_web_deit(&victim);
    expect_only_that_connection_dropped(GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerRefusesProtectedMessage, ::testing::ValuesIn(faults),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Refusal, WellFormedInjectedMessageIsAccepted)
{
    // The same crafting without a fault is a valid message: the faults above
    // are what the server refuses, not the crafting.
    inject(established, Fault{"None", nullptr, nullptr, ""});
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(srv.m);
        return !srv.received.empty() && srv.received.back() == Bytes(100, 'E');
    }));
    expect_echo(established);
}

// ---- negotiation bytes a raw server sends to a real client ----------------

struct RawServer {
    Inbox inbox;
    mg_context *ctx = nullptr;
    std::mutex m;
    std::vector<uint32_t> tags;  // tags of the client's frames, in order

    explicit RawServer(vn_cfg *tls)
    {
        const char *options[] = {"passive_port",
                                 "0",
                                 "ssl_certificate_buffer",
                                 tls->certificate,
                                 "ssl_private_key_buffer",
                                 tls->private_key,
                                 nullptr,
                                 nullptr};
        ctx = mg_start(nullptr, options);
        EXPECT_NE(ctx, nullptr);
        mg_set_websocket_handler(
            ctx, "/coord", [](mg_connection *, void *) { return 0; }, [](mg_connection *, void *) {}, Inbox::data,
            Inbox::closing, &inbox);
    }
    ~RawServer() { mg_stop(ctx); }
    std::string url() const { return "127.0.0.1:" + std::to_string(mg_get_listening_port(ctx)) + "/coord"; }
};

Bytes message2(const Bytes &frame1)
{
    Bytes m = random_bytes(129, 2);
    m[0] = 2;
    Bytes mac = hmac(channel_key(), frame1.data() + 5, 128);
    m.insert(m.end(), mac.begin(), mac.end());
    return m;
}

// A message 4 of kind 2 announcing the given lengths, with `extra` bytes
// after the fixed part.
Bytes message4(unsigned char kind, uint32_t public_length, uint32_t prime_length, size_t extra)
{
    Bytes m(665 + extra, 0x42);
    m[0] = 4;
    m[1] = kind;
    vn_store_be32(&m[653], public_length);
    vn_store_be32(&m[657], prime_length);
    vn_store_be32(&m[661], 1);
    return m;
}

struct ClientCase {
    const char *name;
    // Reply to a frame of the given type (after the tag); empty: no reply.
    std::function<Bytes(unsigned char type, const Bytes &frame)> reply;
    const char *reason;
};

const ClientCase client_cases[] = {
    {"Message2Of160Bytes",
     [](unsigned char t, const Bytes &f) {
         Bytes m = message2(f);
         m.pop_back();
         return t == 1 ? m : Bytes{};
     },
     "invalid server challenge response"},
    {"Message4BeforeMessage2",
     [](unsigned char t, const Bytes &) { return t == 1 ? message4(2, 128, 128, 129) : Bytes{}; },
     "negotiation message out of order after state 1"},
    {"Message6BeforeMessage2", [](unsigned char t, const Bytes &) { return t == 1 ? Bytes(49, 6) : Bytes{}; },
     "negotiation message out of order after state 1"},
    {"Message1ToAClient", [](unsigned char t, const Bytes &) { return t == 1 ? Bytes(129, 1) : Bytes{}; },
     "client key negotiation failed on state 0"},
    {"Message3ToAClient", [](unsigned char t, const Bytes &) { return t == 1 ? Bytes(33, 3) : Bytes{}; },
     "client key negotiation failed on state 0"},
    {"Message5ToAClient", [](unsigned char t, const Bytes &) { return t == 1 ? Bytes(518, 5) : Bytes{}; },
     "client key negotiation failed on state 0"},
    {"PublicValueLongerThanItsField",
     [](unsigned char t, const Bytes &f) {
         return t == 1 ? message2(f) : t == 3 ? message4(2, 514, 128, 129) : Bytes{};
     },
     "invalid public key length 514"},
    {"PrimeLongerThanTheMessage",
     [](unsigned char t, const Bytes &f) {
         return t == 1 ? message2(f) : t == 3 ? message4(2, 128, 128, 100) : Bytes{};
     },
     "invalid prime length 128"},
    {"UnknownGroupKind",
     [](unsigned char t, const Bytes &f) { return t == 1   ? message2(f)
                                                  : t == 3 ? message4(3, 128, 0, 0)
                                                           : Bytes{}; },
     "invalid client challenge response type 3"},
    {"Message4Of664Bytes",
     [](unsigned char t, const Bytes &f) {
         Bytes m = message4(1, 128, 0, 0);
         m.pop_back();
         return t == 1 ? message2(f) : t == 3 ? m : Bytes{};
     },
     "invalid client challenge response"},
};

struct ClientRefusesNegotiation : Refusal, ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientRefusesNegotiation, ConnectFailsWithTheReason)
{
    RawServer raw(scfg);
    raw.inbox.on_frame = [&](mg_connection *conn, const Bytes &frame) {
        if (frame.size() < 5)
            return;
        {
            std::lock_guard<std::mutex> g(raw.m);
            raw.tags.push_back(vn_load_be32(frame.data()));
        }
        Bytes body = GetParam().reply(frame[4], frame);
        if (!body.empty())
            write_frame(conn, tagged(vn_load_be32(frame.data()), body));
    };
    vn_web *web = nullptr;
    EXPECT_NE(vn_web_init(&web, VN_WEB_CLIENT, raw.url().c_str(), ccfg, &cli), 0);
    EXPECT_EQ(web, nullptr);
    EXPECT_TRUE(log.has(GetParam().reason)) << log.all();
    EXPECT_TRUE(log.has("failed to establish encryption with server")) << log.all();
    std::lock_guard<std::mutex> g(raw.m);
    ASSERT_FALSE(raw.tags.empty());
    EXPECT_EQ(raw.tags[0], 2u);  // the counter starts at 1 and is incremented before use
    if (raw.tags.size() > 1) {
        EXPECT_EQ(raw.tags[1], 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientRefusesNegotiation, ::testing::ValuesIn(client_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
