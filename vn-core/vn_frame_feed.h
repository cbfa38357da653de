// Websocket frame reassembly without a thread of its own: the bytes of one
// connection arrive in pieces of any size, as a non-blocking read returns
// them, and come out as whole frames, one at a time. An event loop serving
// many connections keeps one of these per connection; its only memory
// while no frame is arriving is the structure itself (the payload buffer
// exists from a frame's head to the end of its handling).
//
// The frame, as the engine reads it (RFC 6455, FIN and fragments not
// interpreted; the engine delivers every opcode but close):
//
//   byte 0     FIN, RSV (ignored), opcode (low 4 bits)
//   byte 1     MASK (top bit), length 0-125, or 126 / 127
//   2 / 8      the length, big-endian, after 126 / 127
//   4          the masking key, when MASK is set
//   length     the payload (unmasked here when it was masked)
//
// Limits, checked on the head before anything is allocated for the
// payload: a length above 2^31 - 1 or above the owner's max_frame
// (passed with each call, so it may change between frames) is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

enum : int {
    VN_FEED_MORE = 0,     // every byte was taken; no frame is complete yet
    VN_FEED_FRAME = 1,    // one frame is complete (see vn_frame_feed::frame)
    VN_FEED_CLOSE = 2,    // a close frame: the connection ends
    VN_FEED_REFUSED = 3,  // a frame longer than allowed: the connection ends
    VN_FEED_NO_MEMORY = 4,
};

struct vn_frame_feed {
    // The head as it arrives (at most 2 + 8 + 4 bytes).
    unsigned char head[14] = {};
    size_t head_have = 0;
    bool head_done = false;
    int opcode = 0;
    bool masked = false;
    unsigned char mask[4] = {};
    uint64_t length = 0;
    // The payload: allocated once the head is complete.
    std::unique_ptr<char[]> payload;
    uint64_t have = 0;
    // The complete frame after VN_FEED_FRAME, valid until vn_frame_feed_done.
    char *frame = nullptr;
};

// Takes bytes of the stream until one frame is complete. *used is set to
// the bytes taken (all of n unless a frame completed or the stream ended
// early); the caller gives the rest again after it handled the frame.
// After VN_FEED_FRAME the frame is f->opcode, f->frame, f->length until
// vn_frame_feed_done; no further bytes are taken before that.
int vn_frame_feed_take(vn_frame_feed *f, const unsigned char *bytes, size_t n, uint64_t max_frame, size_t *used);
// The frame was handled: its buffer goes, the next frame starts.
void vn_frame_feed_done(vn_frame_feed *f);
// Whether part of a frame has arrived (a connection must finish it in time).
bool vn_frame_feed_partial(const vn_frame_feed *f);
