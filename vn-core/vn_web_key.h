// Key negotiation and channel protection.
//
// Six messages, started by the client, each after the 4-byte task tag:
//
//   1 client->server 129 bytes  type 1, client challenge (128 random bytes)
//   2 server->client 161 bytes  type 2, server challenge, HMAC-SHA256 of the
//                               client challenge under the channel key
//   3 client->server  33 bytes  type 3, HMAC of the server challenge
//   4 server->client 665 bytes  type 4, kind (1 DER, 2 prime and base),
//                               138 DER bytes or zero, public value (513,
//                               zero-filled), its length, prime length, base
//                               length; kind 2 is followed by prime and base
//   5 client->server 518 bytes  type 5, public value (513), its length
//   6 server->client  49 bytes  type 6, IV, the 32-byte verification block
//                               encrypted under the agreed key
//
// Both peers prove the channel key without sending it; the AES-256 key is
// SHA-256 of the Diffie-Hellman secret; the client checks the verification
// block. Integers are big-endian. Each side accepts the messages only in this
// order. Then every message in both directions is LZ4-compressed and
// AES-256-CBC encrypted with a fresh IV (after the tag):
//
//   0  16   IV
//   16 1    pad count p (0 to 15)
//   17 16k  ciphertext of: n (4, payload length), c (4, compressed length),
//           the LZ4 block (c bytes), p zero bytes
#pragma once

#include <cstdint>

#include "vn_web.h"

inline constexpr uint64_t VN_KEY_MSG1_LENGTH = 129;
inline constexpr uint64_t VN_KEY_MSG2_LENGTH = 161;
inline constexpr uint64_t VN_KEY_MSG3_LENGTH = 33;
inline constexpr uint64_t VN_KEY_MSG4_LENGTH = 665;
inline constexpr uint64_t VN_KEY_MSG5_LENGTH = 518;
inline constexpr uint64_t VN_KEY_MSG6_LENGTH = 49;
inline constexpr uint64_t VN_KEY_PUBLIC_FIELD = 513;
inline constexpr uint64_t VN_AES_HEADER_LENGTH = 17;  // IV and pad count
inline constexpr int VN_KEY_AGREED = 7;               // the client's last state
inline constexpr uint64_t VN_LZ4_HEADER_LENGTH = 8;   // n and c

// Runs negotiation step `state` (1 to 7) with a received message (none for 1).
int vn_key_negotiate(vn_web *web, int state, const unsigned char *message, uint64_t length);
// Receive-core handles of the negotiation: 1 when consumed, 2 on failure.
int vn_key_client(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_key_server(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
// Replaces the negotiation handles by the protection handles and grows both
// cores to the LZ4 bound of their sizes. The unique's AES contexts must be keyed.
int vn_key_switch(vn_web *web);

// Forgets a connection's challenge (a server's issued challenge with it)
// and frees its second-version state; for the end of a connection.
void vn_key_release(vn_unique *u);

// Protection handles.
int vn_web_lz4_send(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_web_aes_send(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_web_aes_recv(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_web_lz4_recv(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);

// LZ4_compressBound for the sizes the cores use.
uint64_t vn_lz4_bound(uint64_t size);
// The receive core's size once the keys are agreed, for a stack size and
// role: the largest frame a connection accepts.
uint64_t vn_web_recv_limit(uint64_t stack_size, int kind);
