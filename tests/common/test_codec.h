// The protocol as the tests' own peers speak it, written from the protocol's
// documentation and apart from the programs' code (nothing here includes a
// header of vn-core), so that a test checks the programs' encoding rather
// than repeating it.
//
// A channel carries every message in one binary websocket frame, after a
// 4-byte task tag (a request's tag; a response carries the tag of the
// request it answers). A message starts with a 48-byte header; integers
// are unsigned and big-endian:
//
//   offset size field
//        0    1 opcode, 1 to 36
//        1    4 status: 0 for success, else the failure code of a response
//        5    4 body length: the JSON text and its NUL (0 for none)
//        9   39 zero
//
// Target reads (opcodes 15 and 17) use the read form of the header:
//
//   offset size field
//        0    1 opcode
//        1    4 request: the target id
//        5    4 request: 0; response: the status
//        9    8 byte offset
//       17    8 byte count; response: the data bytes that follow the header
//       25    8 request: the largest payload the requester accepts
//       33    4 request: 0; response: flags (READ_LAST)
//       37   11 zero
//
// Before the keys, a channel's frames carry the key negotiation instead;
// its first byte is the message's type (namespace nego).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt {

// Opcodes of the examiner, coordinator and subject protocols.
namespace op {
constexpr uint8_t start = 1;  // subject to coordinator
constexpr uint8_t start_response = 2;
constexpr uint8_t stop = 3;
constexpr uint8_t stop_response = 4;
constexpr uint8_t target_list = 9;  // examiner to subject
constexpr uint8_t target_list_response = 10;
constexpr uint8_t target_login = 11;
constexpr uint8_t target_login_response = 12;
constexpr uint8_t target_logout = 13;
constexpr uint8_t target_logout_response = 14;
constexpr uint8_t read_request = 15;
constexpr uint8_t read_response = 17;
constexpr uint8_t login = 18;  // subject to coordinator: an examiner's credentials
constexpr uint8_t login_response = 19;
constexpr uint8_t subject_login = 22;  // examiner to subject
constexpr uint8_t subject_login_response = 23;
constexpr uint8_t secret = 24;  // subject to coordinator
constexpr uint8_t secret_response = 25;
constexpr uint8_t shutdown = 26;  // examiner to subject
constexpr uint8_t shutdown_response = 27;
constexpr uint8_t echo_response = 29;
constexpr uint8_t info = 33;
constexpr uint8_t info_response = 34;
constexpr uint8_t notification = 35;  // subject to examiner or coordinator
constexpr uint8_t highest = 36;       // the last opcode a header may carry
}  // namespace op

// Statuses of refused requests.
namespace status {
constexpr uint32_t ok = 0;
constexpr uint32_t failure = 1;  // the coordinator: anything else
constexpr uint32_t database = 3;
constexpr uint32_t undecodable = 16;         // the request's body is missing or malformed
constexpr uint32_t subject_unloadable = 32;  // the coordinator: the subject object does not load
constexpr uint32_t no_uuid = 48;
constexpr uint32_t address_check = 64;
constexpr uint32_t unauthenticated = 160;
constexpr uint32_t not_logged_in = 192;
constexpr uint32_t no_such_target = 208;
constexpr uint32_t target_not_logged_in = 240;
constexpr uint32_t read_failed = 768;
}  // namespace status

// Key negotiation: the type byte of each message, and the lengths of the
// second version's (after the tag).
namespace nego {
constexpr uint8_t v1_client_challenge = 1;
constexpr uint8_t v1_server_challenge = 2;
constexpr uint8_t v1_client_proof = 3;
constexpr uint8_t v1_group = 4;
constexpr uint8_t v1_client_public = 5;
constexpr uint8_t v1_verification = 6;
constexpr uint8_t v2_a = 0x11;  // client: group, challenge, public value
constexpr uint8_t v2_b = 0x12;  // server: challenge, public value, proof
constexpr uint8_t v2_c = 0x13;  // client: proof
constexpr uint8_t v2_d = 0x14;  // server: finish
constexpr uint8_t v2_e = 0x15;  // client: identity, signature of the binding
constexpr uint8_t v2_f = 0x16;  // server: identity, signature of the binding
constexpr size_t v2_a_length = 66;
constexpr size_t v2_b_length = 97;
constexpr size_t v2_c_length = 33;
constexpr size_t v2_d_length = 33;
constexpr size_t v2_e_length = 97;
constexpr size_t v2_f_length = 97;
constexpr uint8_t v2_group_x25519 = 1;
}  // namespace nego

// Websocket frame opcodes the channel uses.
constexpr int FRAME_BINARY = 2;
constexpr int FRAME_CLOSE = 8;

constexpr size_t TAG_LENGTH = 4;
constexpr size_t HEADER_LENGTH = 48;
constexpr uint32_t READ_LAST = 1;  // a read response's last fragment

// Big-endian fields.
void put_be32(unsigned char *at, uint32_t value);
void put_be64(unsigned char *at, uint64_t value);
uint32_t get_be32(const unsigned char *at);
uint64_t get_be64(const unsigned char *at);

struct Header {
    uint8_t opcode = 0;
    uint32_t status = 0;
    uint32_t body_length = 0;
};

// Header and JSON text (with its NUL); the header alone when json is empty.
std::string message(uint8_t opcode, uint32_t status = 0, const std::string &json = "");
// False when fewer than 48 bytes came.
bool parse_header(const unsigned char *data, size_t length, Header *out);
// The JSON text without its NUL; "" when none, or when the header's length
// runs past the end.
std::string body_text(const unsigned char *data, size_t length);

struct ReadHeader {
    uint8_t opcode = 0;
    uint32_t target = 0;
    uint32_t status = 0;
    uint64_t offset = 0;
    uint64_t count = 0;
    uint64_t limit = 0;
    uint32_t flags = 0;
};

// A read-form header, followed by data.
std::string read_message(const ReadHeader &h, const std::string &data = "");
bool parse_read(const unsigned char *data, size_t length, ReadHeader *out);

// The subject verifier of the second channel version, from its documented
// bytes: digest is the 128 lower-case hex digits of SHA-512 of
// "username:password", channel_key the installation's 24 bytes, uuid 0 or
// 36 characters.
//   master   = PBKDF2-HMAC-SHA512(digest, "varnel-verifier-master" 0x00
//                                 channel_key, 210000 rounds, 32 bytes)
//   verifier = HMAC-SHA256(master, "varnel-verifier:" uuid)
// Each as 32 raw bytes; "" on failure.
std::string subject_verifier_master(const std::string &digest, const std::string &channel_key);
std::string subject_verifier_of(const std::string &master, const std::string &uuid);
std::string subject_verifier_bytes(const std::string &digest, const std::string &channel_key, const std::string &uuid);

}  // namespace vt
