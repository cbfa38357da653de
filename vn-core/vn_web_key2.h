// The second version of the channel protocol: version offer, authenticated
// key agreement and authenticated records, one set of channel operations
// (vn_channel.h). docs/protocol.md gives every byte.
//
// Version offer. A client offers "varnel-2, varnel-1" in the upgrade's
// Sec-WebSocket-Protocol header; a server that speaks the second version
// answers exactly "varnel-2". Anything else (no offer, no answer, an answer
// repeating the whole list) means the first version (vn_web_key.h).
//
// Negotiation, six messages after the 4-byte task tag:
//
//   A client->server 66 bytes  0x11, group 1 (X25519), client challenge (32),
//                              client public value (32)
//   B server->client 97 bytes  0x12, server challenge (32), server public
//                              value (32), server proof (32)
//   C client->server 33 bytes  0x13, client proof (32)
//   D server->client 33 bytes  0x14, server finish (32)
//   E client->server 97 bytes  0x15, client identity (32, Ed25519 public
//                              key), client identity signature (64)
//   F server->client 97 bytes  0x16, server identity (32), server identity
//                              signature (64)
//
// The transcript is the offer and the answer (each with a 2-byte length),
// A, and B up to its proof, then the proofs, E and F. Every proof is
// HMAC-SHA256 under the channel key of a role label and the transcript so
// far, so no side ever MACs bytes the peer chose alone, and no proof of one
// role is ever valid for the other. The binding is SHA-256 of the
// transcript up to the client proof (A to D); each side signs it with its
// identity key (vn_identity.h) under its role label, "varnel-2 client
// identity" or "varnel-2 server identity", so a proof is worth nothing on
// another connection. The channel key only keeps strangers out; the
// identities say which machine is at the other end, and the owner's check
// (vn_cfg_set_identity) judges the peer's before the keys count as agreed.
// Keys: HKDF-SHA256 of the X25519 secret, salted with an HMAC of the whole
// transcript (E and F with it), one key per direction.
//
// The negotiation is a table of steps, one row per message (its type, the
// side that takes it, the state it is allowed in, the state it reaches); a
// message added to it is one more row and one more step.
//
// Records (after the tag): the 8-byte sequence number of the direction,
// then AES-256-GCM of (n, c, LZ4 block) as in the first version, then the
// 16-byte GCM tag. The nonce is 4 zero bytes and the sequence number; the
// task tag and the sequence number are associated data. A record that fails
// its tag, or whose number is not the next one, ends the connection.
//
// Sending: taking the next sequence number, sealing and writing one record
// form one step done under the connection's send lock (the web lock held by
// vn_web_send_base around the whole send core), so records leave in
// sequence order whichever thread sends them. Receiving runs on the
// connection's one reading thread.
#pragma once

#include <cstdint>

#include "vn_channel.h"

inline constexpr const char *VN_PROTOCOL_TOKEN_1 = "varnel-1";
inline constexpr const char *VN_PROTOCOL_TOKEN_2 = "varnel-2";
inline constexpr const char *VN_PROTOCOL_OFFER = "varnel-2, varnel-1";

inline constexpr uint8_t VN_KEY2_MSG_A = 0x11;
inline constexpr uint8_t VN_KEY2_MSG_B = 0x12;
inline constexpr uint8_t VN_KEY2_MSG_C = 0x13;
inline constexpr uint8_t VN_KEY2_MSG_D = 0x14;
inline constexpr uint8_t VN_KEY2_MSG_E = 0x15;
inline constexpr uint8_t VN_KEY2_MSG_F = 0x16;
inline constexpr uint8_t VN_KEY2_GROUP_X25519 = 1;
inline constexpr uint64_t VN_KEY2_CHALLENGE_LENGTH = 32;
inline constexpr uint64_t VN_KEY2_PUBLIC_LENGTH = 32;
inline constexpr uint64_t VN_KEY2_PROOF_LENGTH = 32;
inline constexpr uint64_t VN_KEY2_MSG_A_LENGTH = 66;
inline constexpr uint64_t VN_KEY2_MSG_B_LENGTH = 97;
inline constexpr uint64_t VN_KEY2_MSG_C_LENGTH = 33;
inline constexpr uint64_t VN_KEY2_MSG_D_LENGTH = 33;
inline constexpr uint64_t VN_KEY2_IDENTITY_LENGTH = 32;
inline constexpr uint64_t VN_KEY2_SIGNATURE_LENGTH = 64;
inline constexpr uint64_t VN_KEY2_MSG_E_LENGTH = 97;
inline constexpr uint64_t VN_KEY2_MSG_F_LENGTH = 97;
inline constexpr uint64_t VN_KEY2_MESSAGE_MAX = 97;  // the longest of A to F
static_assert(VN_KEY2_MSG_E_LENGTH == 1 + VN_KEY2_IDENTITY_LENGTH + VN_KEY2_SIGNATURE_LENGTH &&
              VN_KEY2_MSG_F_LENGTH == VN_KEY2_MSG_E_LENGTH && VN_KEY2_MSG_B_LENGTH <= VN_KEY2_MESSAGE_MAX);
inline constexpr const char *VN_KEY2_CLIENT_IDENTITY_LABEL = "varnel-2 client identity";
inline constexpr const char *VN_KEY2_SERVER_IDENTITY_LABEL = "varnel-2 server identity";
inline constexpr uint64_t VN_KEY2_OFFER_MAX = 1024;  // longer offers are not recorded: first version
inline constexpr uint64_t VN_GCM_SEQ_LENGTH = 8;
inline constexpr uint64_t VN_GCM_TAG_LENGTH = 16;
inline constexpr uint64_t VN_GCM_OVERHEAD = VN_GCM_SEQ_LENGTH + VN_GCM_TAG_LENGTH;
inline constexpr uint64_t VN_KEY2_BINDING_LENGTH = 32;

// Whether an upgrade's Sec-WebSocket-Protocol value (may be null) lists the
// second version's token.
bool vn_protocol_offers_2(const char *offer);

// The second version's operations: start sends A, step takes A to F, seal
// and open are vn_web_gcm_send and vn_web_gcm_recv.
extern const vn_channel_ops vn_channel_2;

// The transcript's binding value once the keys are agreed (SHA-256 of the
// whole transcript): what an examiner's login proof covers.
int vn_key2_binding_(vn_web *web, unsigned char *binding);

// The peer's identity once the keys are agreed: its raw Ed25519 public key
// (32 bytes) and, when fingerprint is not null, its fingerprint
// (VN_FINGERPRINT_SIZE bytes, vn_identity.h).
int vn_web_peer_identity_(vn_web *web, unsigned char *peer_public, char *fingerprint);

// Record handles (send: after compression; receive: before decompression).
int vn_web_gcm_send(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_web_gcm_recv(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);

// Seals or opens one record alone (fuzzing and tests): key 32 bytes,
// record = sequence number, ciphertext, tag. open_record checks the
// expected number and writes the plaintext to out (room for length - 24).
int vn_gcm_seal_record(const unsigned char *key, uint64_t seq, uint32_t task_tag, const unsigned char *plain,
                       uint64_t length, unsigned char *record);
int vn_gcm_open_record(const unsigned char *key, uint64_t expected_seq, uint32_t task_tag, const unsigned char *record,
                       uint64_t length, unsigned char *out);
