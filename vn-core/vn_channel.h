// The channel of a connection: what the protocol versions share, and the
// table of the versions.
//
// Each version (vn_web_key.h, vn_web_key2.h) is one set of operations:
//
//   start    client: sends the first negotiation message
//   step     runs the negotiation step of one received message (after the tag)
//   seal     send-core handle: protects an outgoing compressed message
//   open     receive-core handle: checks and unprotects an incoming record
//   release  frees the version's state of a connection
//
// A connection's version is chosen once, from the table, when the answer to
// the upgrade is known (vn_web_key2.h gives the offer and the answer): by a
// client when its upgrade returns, by a server when it answers the upgrade.
// From then on the connection reaches its version only through its
// operations (vn_unique::ops) and the version's own state
// (vn_unique::channel); the versions know nothing of each other.
//
// The cores of a connection (vn_core.h), in running order:
//
//   before the keys  send:    copy, tag, websocket write
//                    receive: tag, negotiation (step), owner's protocol handler
//   after the keys   send:    LZ4, seal, tag, websocket write
//                    receive: tag, open, LZ4, owner's protocol handler
//
// The step that agrees the keys calls vn_channel_switch, which trades the
// negotiation handles for the protection handles. The handles the channel
// replaces are the ones it inserted, kept by pointer in the unique.
//
// Every protected message, in either version, is LZ4-framed inside the
// record (integers big-endian):
//
//   0 4  n, the payload length
//   4 4  c, the compressed length
//   8 c  the LZ4 block
//
// In version 2 only, c's top bit (VN_LZ4_STORED) says the payload is stored
// as it is: the other 31 bits equal n and the n bytes follow. A sender
// stores what a sample says LZ4 would not shrink (vn_compressible.h), and
// what LZ4 did not shrink; version 1 always compresses, and its receivers
// refuse the bit (c would exceed the message).
#pragma once

#include <cstdint>

#include "vn_buffer.h"
#include "vn_core.h"

struct vn_unique;

inline constexpr uint64_t VN_LZ4_HEADER_LENGTH = 8;     // n and c
inline constexpr uint32_t VN_LZ4_STORED = 0x80000000u;  // version 2: the block is the payload itself
inline constexpr int VN_KEY_AGREED = 7;                 // a client's last negotiation state, in every version

struct vn_channel_ops {
    int version;        // VN_PROTOCOL_1, VN_PROTOCOL_2
    const char *token;  // the upgrade answer that means this version; null: any other answer
    uint64_t overhead;  // bytes seal puts around a compressed message
    // A fresh state for a connection whose upgrade carried offer and answer
    // (either may be null).
    int (*init)(const char *offer, const char *answer, void **state);
    int (*start)(vn_web *web);
    // 0 when the message was taken, 1 on failure (logged).
    int (*step)(vn_web *web, const unsigned char *message, uint64_t length);
    vn_core_handler seal;
    const char *seal_name;
    vn_core_handler open;
    const char *open_name;
    // Frees a state init made (a server's bookkeeping of it with it).
    void (*release)(vn_web *web, void *state);
};

// The operations of a version, or null for a version the table lacks.
const vn_channel_ops *vn_channel_version(int version);
// The version an answer to our offer means: the one whose token it is
// exactly, the first version for anything else (null included).
int vn_channel_answered(const char *answer);
// Chooses the connection's version once and makes its state.
int vn_channel_choose(vn_web *web, int version, const char *offer, const char *answer);
// Client: sends the chosen version's first negotiation message.
int vn_channel_start(vn_web *web);
// The connection's chosen operations (null until chosen).
const vn_channel_ops *vn_channel_ops_(const vn_unique *u);
// The connection's version state when ops are its operations, else null.
void *vn_channel_state_(vn_web *web, const vn_channel_ops *ops);
// Whether the keys are agreed and the protection handles in place.
bool vn_channel_agreed(const vn_unique *u);
// Frees the version state; for the end of a connection.
void vn_channel_release(vn_unique *u);

// A negotiation state, written by the step that reached it and read by the
// next step (which may run on another thread).
inline int vn_channel_state_get(const int *state)
{
    return __atomic_load_n(state, __ATOMIC_ACQUIRE);
}
inline void vn_channel_state_set(int *state, int value)
{
    __atomic_store_n(state, value, __ATOMIC_RELEASE);
}

// Sends one negotiation message as an ordinary message: a server answers
// with the tag of the message it answers.
int vn_channel_send(vn_web *web, const unsigned char *data, uint64_t length);
// Receive-core handle before the keys: the chosen version's step; 1 when
// consumed, 2 on failure.
int vn_channel_negotiate(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
// Replaces the negotiation handles by the LZ4 and protection handles of the
// chosen version, grows both cores to the LZ4 bound of their sizes, marks
// the keys agreed and wakes a client's waiter. The version's keys must be set.
int vn_channel_switch(vn_web *web);

// LZ4 handles of protected messages.
int vn_web_lz4_send(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_web_lz4_recv(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
// Compresses a message into the LZ4 framing in frame, on the caller's
// thread, with no lock held (vn_web_send_framed sends it).
int vn_web_lz4_frame(const void *data, uint64_t length, vn_buffer *frame);
// The same for the connection of web: on a version 2 channel a message that
// would not shrink is stored instead of compressed.
int vn_channel_frame(vn_web *web, const void *data, uint64_t length, vn_buffer *frame);
// LZ4_compressBound for the sizes the cores use.
uint64_t vn_lz4_bound(uint64_t size);
// The receive core's size once the keys are agreed, for a stack size and
// role: the largest frame a connection accepts. Every frame starts with the
// task tag; the record overhead is the largest of the versions', as a server
// sets the limit before any version is chosen.
uint64_t vn_web_recv_limit(uint64_t stack_size, int kind);
