// The first version of the channel protocol: key negotiation and channel
// protection, one set of channel operations (vn_channel.h).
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
//
// A server keeps the challenges it issued and still waits to see answered,
// across its connections, and refuses a client that sends one of them back as
// its own (a reflection); a connection's release forgets its challenge.
#pragma once

#include <cstdint>

#include "vn_channel.h"
#include "vn_crypt.h"

inline constexpr uint64_t VN_CHALLENGE_LENGTH = 128;
inline constexpr uint64_t VN_KEY_MSG1_LENGTH = 129;
inline constexpr uint64_t VN_KEY_MSG2_LENGTH = 161;
inline constexpr uint64_t VN_KEY_MSG3_LENGTH = 33;
inline constexpr uint64_t VN_KEY_MSG4_LENGTH = 665;
inline constexpr uint64_t VN_KEY_MSG5_LENGTH = 518;
inline constexpr uint64_t VN_KEY_MSG6_LENGTH = 49;
inline constexpr uint64_t VN_KEY_PUBLIC_FIELD = 513;
inline constexpr uint64_t VN_AES_HEADER_LENGTH = 17;  // IV and pad count

// The first version's operations: start sends message 1, step takes messages
// 1 to 6, seal and open are vn_web_aes_send and vn_web_aes_recv.
extern const vn_channel_ops vn_channel_1;

// Protection handles.
int vn_web_aes_send(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_web_aes_recv(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);

// For tests and fuzzing: keys a first-version connection's session cipher
// without the negotiation (vn_channel_switch then installs the protection
// handles), and the session cipher (null before the keys or on another
// version).
int vn_key_set_session(vn_web *web, const unsigned char *key, uint64_t length);
vn_aes *vn_key_session_(vn_web *web);
