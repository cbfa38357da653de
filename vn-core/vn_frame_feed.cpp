#include "vn_frame_feed.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kLargestFrame = (uint64_t(1) << 31) - 1;

// How long the head is once its first two bytes are known.
size_t head_size(const unsigned char *head)
{
    size_t n = 2;
    unsigned length = head[1] & 0x7f;
    if (length == 126)
        n += 2;
    else if (length == 127)
        n += 8;
    if (head[1] & 0x80)
        n += 4;
    return n;
}

// The head is complete: its fields, the limits, the payload buffer.
int finish_head(vn_frame_feed *f, uint64_t max_frame)
{
    f->opcode = f->head[0] & 0x0f;
    f->masked = (f->head[1] & 0x80) != 0;
    uint64_t length = f->head[1] & 0x7f;
    size_t at = 2;
    if (length == 126 || length == 127) {
        size_t n = length == 126 ? 2 : 8;
        length = 0;
        for (size_t i = 0; i < n; i++)
            length = (length << 8) | f->head[at + i];
        at += n;
    }
    if (f->masked)
        memcpy(f->mask, f->head + at, 4);
    f->length = length;
    f->head_done = true;
    if (f->opcode == 0x8)
        return VN_FEED_CLOSE;
    if (length > kLargestFrame || length > max_frame)
        return VN_FEED_REFUSED;
    if (length > 0) {
        f->payload.reset(new (std::nothrow) char[length]);
        if (!f->payload)
            return VN_FEED_NO_MEMORY;
    }
    return VN_FEED_MORE;
}

}  // namespace

int vn_frame_feed_take(vn_frame_feed *f, const unsigned char *bytes, size_t n, uint64_t max_frame, size_t *used)
{
    static char empty[1];
    *used = 0;
    if (f->frame)
        return VN_FEED_FRAME;  // the last frame is not handled yet
    size_t at = 0;
    while (!f->head_done) {
        size_t want = f->head_have < 2 ? 2 : head_size(f->head);
        if (f->head_have == want) {
            int rc = finish_head(f, max_frame);
            if (rc != VN_FEED_MORE) {
                *used = at;
                return rc;
            }
            break;
        }
        if (at == n) {
            *used = at;
            return VN_FEED_MORE;
        }
        size_t take = std::min(want - f->head_have, n - at);
        memcpy(f->head + f->head_have, bytes + at, take);
        f->head_have += take;
        at += take;
    }
    size_t take = size_t(std::min<uint64_t>(f->length - f->have, n - at));
    if (take) {
        memcpy(f->payload.get() + f->have, bytes + at, take);
        f->have += take;
        at += take;
    }
    *used = at;
    if (f->have < f->length)
        return VN_FEED_MORE;
    char *p = f->length ? f->payload.get() : empty;
    if (f->masked)
        for (uint64_t i = 0; i < f->length; i++)
            p[i] = char(p[i] ^ f->mask[i % 4]);
    f->frame = p;
    return VN_FEED_FRAME;
}

void vn_frame_feed_done(vn_frame_feed *f)
{
    f->payload.reset();
    f->frame = nullptr;
    f->head_have = 0;
    f->head_done = false;
    f->opcode = 0;
    f->masked = false;
    f->length = 0;
    f->have = 0;
}

bool vn_frame_feed_partial(const vn_frame_feed *f)
{
    return !f->frame && f->head_have > 0;
}
