// The event loop's frame reassembly (vn_frame_feed) with arbitrary splits:
// the input's first 8 bytes seed the sizes of the pieces the rest arrives
// in (1 byte to 20 KiB, as non-blocking reads return them), and every
// frame, the end of the stream and the refusal of a too-long frame must be
// exactly those a plain reading of the whole stream at once gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn_frame_feed.h"

namespace {

constexpr uint64_t kMaxFrame = 4096;

struct frame {
    int opcode;
    std::string payload;
    bool operator==(const frame &) const = default;
};

struct outcome {
    std::vector<frame> frames;
    int end = VN_FEED_MORE;  // how the stream ended
    bool operator==(const outcome &) const = default;
};

// The whole stream read at once, straight from the frame diagram.
outcome reference(const uint8_t *p, size_t n)
{
    outcome out;
    size_t at = 0;
    while (true) {
        if (n - at < 2)
            return out;
        int opcode = p[at] & 0x0f;
        bool masked = p[at + 1] & 0x80;
        uint64_t length = p[at + 1] & 0x7f;
        size_t head = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (masked ? 4 : 0);
        if (n - at < head)
            return out;
        size_t ext = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (ext) {
            length = 0;
            for (size_t i = 0; i < ext; i++)
                length = (length << 8) | p[at + 2 + i];
        }
        const uint8_t *mask = p + at + 2 + ext;
        at += head;
        if (opcode == 8) {
            out.end = VN_FEED_CLOSE;
            return out;
        }
        if (length > kMaxFrame) {
            out.end = VN_FEED_REFUSED;
            return out;
        }
        if (n - at < length)
            return out;
        std::string payload(reinterpret_cast<const char *>(p + at), size_t(length));
        if (masked)
            for (size_t i = 0; i < payload.size(); i++)
                payload[i] = char(payload[i] ^ mask[i % 4]);
        out.frames.push_back({opcode, payload});
        at += size_t(length);
    }
}

uint64_t next_random(uint64_t &state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

outcome fed(const uint8_t *p, size_t n, uint64_t seed)
{
    outcome out;
    vn_frame_feed f;
    uint64_t state = seed | 1;
    size_t at = 0;
    while (at < n) {
        // Mostly small pieces, now and then a large one.
        uint64_t r = next_random(state);
        size_t piece = r % 8 == 0 ? size_t(r >> 8) % 20480 + 1 : size_t(r >> 8) % 16 + 1;
        piece = std::min(piece, n - at);
        size_t offset = 0;
        while (offset < piece) {
            size_t used = 0;
            int rc = vn_frame_feed_take(&f, p + at + offset, piece - offset, kMaxFrame, &used);
            if (used > piece - offset)
                abort();
            offset += used;
            if (rc == VN_FEED_FRAME) {
                out.frames.push_back({f.opcode, std::string(f.frame, size_t(f.length))});
                vn_frame_feed_done(&f);
                if (vn_frame_feed_partial(&f))
                    abort();
                continue;
            }
            if (rc == VN_FEED_CLOSE || rc == VN_FEED_REFUSED) {
                out.end = rc;
                return out;
            }
            if (rc != VN_FEED_MORE || offset != piece)
                abort();  // MORE takes every byte it is given
        }
        at += piece;
    }
    // A frame that completes exactly at the end of the last piece.
    size_t used = 0;
    if (vn_frame_feed_take(&f, p + n, 0, kMaxFrame, &used) == VN_FEED_FRAME) {
        out.frames.push_back({f.opcode, std::string(f.frame, size_t(f.length))});
        vn_frame_feed_done(&f);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8 || size > 65536)
        return 0;
    uint64_t seed = 0;
    memcpy(&seed, data, 8);
    if (!(fed(data + 8, size - 8, seed) == reference(data + 8, size - 8)))
        abort();
    return 0;
}
