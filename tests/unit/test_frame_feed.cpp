// Frame reassembly for the event loop: whole frames out of pieces of any
// size, limits checked on the head before the payload is allocated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vn_frame_feed.h"

namespace {

std::string frame_bytes(int opcode, const std::string &payload, bool masked)
{
    std::string out(1, char(0x80 | opcode));
    size_t n = payload.size();
    char mask_bit = masked ? char(0x80) : 0;
    if (n < 126) {
        out += char(mask_bit | char(n));
    } else if (n < 65536) {
        out += char(mask_bit | 126);
        out += char(n >> 8);
        out += char(n & 0xff);
    } else {
        out += char(mask_bit | 127);
        for (int i = 7; i >= 0; i--)
            out += char((uint64_t(n) >> (8 * i)) & 0xff);
    }
    std::string body = payload;
    if (masked) {
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        out.append(key, 4);
        for (size_t i = 0; i < body.size(); i++)
            body[i] = char(body[i] ^ key[i % 4]);
    }
    return out + body;
}

struct result {
    std::vector<std::pair<int, std::string>> frames;
    int end = VN_FEED_MORE;
};

// Feeds the stream in pieces of `piece` bytes.
result feed(const std::string &stream, size_t piece, uint64_t max_frame = 1 << 20)
{
    result r;
    vn_frame_feed f;
    for (size_t at = 0; at < stream.size();) {
        size_t n = std::min(piece, stream.size() - at);
        size_t used = 0;
        int rc =
            vn_frame_feed_take(&f, reinterpret_cast<const unsigned char *>(stream.data()) + at, n, max_frame, &used);
        at += used;
        if (rc == VN_FEED_FRAME) {
            r.frames.emplace_back(f.opcode, std::string(f.frame, f.length));
            vn_frame_feed_done(&f);
        } else if (rc != VN_FEED_MORE) {
            r.end = rc;
            return r;
        }
    }
    return r;
}

TEST(FrameFeed, FramesComeOutWholeHoweverTheStreamIsSplit)
{
    const std::string big(70000, 'b'), mid(300, 'm');
    std::string stream = frame_bytes(2, "hello", false) + frame_bytes(2, "", false) + frame_bytes(1, mid, true) +
                         frame_bytes(2, big, true) + frame_bytes(9, "ping", false);
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(16384), stream.size()}) {
        result r = feed(stream, piece);
        ASSERT_EQ(r.end, VN_FEED_MORE) << piece;
        ASSERT_EQ(r.frames.size(), 5u) << piece;
        EXPECT_EQ(r.frames[0], std::make_pair(2, std::string("hello")));
        EXPECT_EQ(r.frames[1], std::make_pair(2, std::string()));
        EXPECT_EQ(r.frames[2], std::make_pair(1, mid));
        EXPECT_EQ(r.frames[3], std::make_pair(2, big));
        EXPECT_EQ(r.frames[4], std::make_pair(9, std::string("ping")));
    }
}

TEST(FrameFeed, ATooLongFrameIsRefusedOnItsHeadAndACloseEndsTheStream)
{
    struct Case {
        std::string stream;
        uint64_t limit;
        int end;
        size_t frames;
    };
    std::string huge_head("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10);  // 2^32 bytes announced, none sent
    const Case cases[] = {
        {frame_bytes(2, std::string(1025, 'x'), false), 1024, VN_FEED_REFUSED, 0},
        {frame_bytes(2, std::string(1024, 'x'), false), 1024, VN_FEED_MORE, 1},
        {huge_head, uint64_t(1) << 40, VN_FEED_REFUSED, 0},
        {frame_bytes(2, "a", false) + frame_bytes(8, "", false) + frame_bytes(2, "b", false), 1024, VN_FEED_CLOSE, 1},
    };
    for (const auto &c : cases)
        for (size_t piece : {size_t(1), c.stream.size()}) {
            result r = feed(c.stream, piece, c.limit);
            EXPECT_EQ(r.end, c.end) << piece;
            EXPECT_EQ(r.frames.size(), c.frames) << piece;
        }
}

TEST(FrameFeed, APartialFrameIsReportedUntilItCompletes)
{
    std::string stream = frame_bytes(2, "abc", false);
    vn_frame_feed f;
    size_t used = 0;
    EXPECT_FALSE(vn_frame_feed_partial(&f));
    EXPECT_EQ(vn_frame_feed_take(&f, reinterpret_cast<const unsigned char *>(stream.data()), 1, 1024, &used),
              VN_FEED_MORE);
    EXPECT_TRUE(vn_frame_feed_partial(&f));
    EXPECT_EQ(vn_frame_feed_take(&f, reinterpret_cast<const unsigned char *>(stream.data()) + 1, stream.size() - 1,
                                 1024, &used),
              VN_FEED_FRAME);
    vn_frame_feed_done(&f);
    EXPECT_FALSE(vn_frame_feed_partial(&f));
    EXPECT_EQ(f.payload, nullptr);  // nothing held between frames
}

}  // namespace
