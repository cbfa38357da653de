// The largest message a program's transport is built for (a full read
// answer: 512 KiB of data and its header) crosses a real channel on loopback
// in both directions, also when it does not compress at all: every frame
// limit counts the task tag in front of the protected message. A message
// its sender compressed before taking the connection's lock arrives as the
// same bytes as one compressed under it.
#include "web_peers.h"

using namespace vt;

namespace {

// A server owner that answers every message with the same bytes, compressed
// on its own thread before the send.
int framed_echo(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    uint32_t tag = 0;
    vn_buffer *frame = nullptr;
    int rc = vn_web_tag_(web, &tag) || vn_buffer_init(&frame, 0) || vn_web_lz4_frame(data, length, frame) ||
             vn_web_send_framed(web, frame, tag);
    vn_buffer_deit(&frame);
    return rc ? VN_CORE_FAIL : VN_CORE_DONE;
}

struct FrameLimit : ChannelPair {
    vn_core_handler server_caller = Server::caller;

    void SetUp() override
    {
        ChannelPair::SetUp();
        // Exactly the message size, with no slack of the programs' own.
        scfg = make_cfg(server_caller, Group::Raw, true, VN_MESSAGE_SIZE);
        ccfg = make_cfg(Client::caller, Group::None, false, VN_MESSAGE_SIZE);
        ASSERT_EQ(vn_web_init(&server, VN_WEB_SERVER, ":0/coord", scfg, &srv), 0) << log.all();
        ASSERT_EQ(vn_web_init(&client, VN_WEB_CLIENT, server_url(server).c_str(), ccfg, &cli), 0) << log.all();
    }
};

struct LimitCase {
    const char *label;
    Bytes payload;
};

TEST_F(FrameLimit, AFullReadAnswerCrossesInBothDirectionsWhateverItsContent)
{
    Bytes incompressible = random_bytes(VN_MESSAGE_SIZE, 5);
    incompressible[0] = 'E';  // the server echoes it
    Bytes zeros(VN_MESSAGE_SIZE, 0);
    Bytes almost = random_bytes(VN_MESSAGE_SIZE - 1, 6);
    almost[0] = 'E';
    const LimitCase cases[] = {
        {"a full answer of random bytes (larger once compressed)", incompressible},
        {"a full answer of zeros", zeros},
        {"one byte less than a full answer of random bytes", almost},
    };
    for (const LimitCase &c : cases) {
        Bytes response;
        ASSERT_TRUE(request(client, c.payload, response)) << c.label << "\n" << log.all();
        EXPECT_TRUE(response == c.payload) << c.label;
    }
    EXPECT_FALSE(log.has("exceeds the limit")) << log.all();
}

struct CompressedBeforeTheLock : FrameLimit {
    CompressedBeforeTheLock() { server_caller = framed_echo; }
};

TEST_F(CompressedBeforeTheLock, AnswersArriveAsTheSameBytesUpToAFullReadAnswer)
{
    const LimitCase cases[] = {
        {"a full answer of random bytes", random_bytes(VN_MESSAGE_SIZE, 8)},
        {"a full answer of zeros", Bytes(VN_MESSAGE_SIZE, 0)},
        {"one byte", Bytes(1, 'x')},
        {"a read header without data", Bytes(48, 0)},
    };
    for (const LimitCase &c : cases) {
        Bytes response;
        ASSERT_TRUE(request(client, c.payload, response)) << c.label << "\n" << log.all();
        EXPECT_TRUE(response == c.payload) << c.label;
    }
    EXPECT_FALSE(log.has("syserr")) << log.all();
}

}  // namespace
