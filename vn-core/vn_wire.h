// The wire catalogue: every opcode, status code, flag and size of the two
// message protocols, defined once. Programs include this header; none of
// them spells a wire value of its own.
//
// Every message starts with the 48-byte protocol header (vn_protocol.h).
//
// Subject -> coordinator, at the coordinator's "/coord" endpoint:
//
//   request            response   body of the request
//    1 start            2 {"uuid"}  {"subject", "targets"}
//    3 stop             4 header    the subject object
//   18 login           19 subject   {"subject", "username", "password"}
//   24 secret          25 {"hash", "uuid"}  {"subject"}
//   35 notification    (none)      {"messages": [{"tag", "msg"}]}
//
// Examiner -> subject, at the subject's own endpoint:
//
//   22 subject login {"username", "password"}   -> 23 status
//   33 subject information                      -> 34 the subject object
//    9 target list                              -> 10 {"targets": [...]}
//   11 target login {"id"}                      -> 12 status
//   13 target logout {"id"}                     -> 14 status
//   15 target read (read form of the header)    -> 17 fragments, last flagged
//   26 subject shutdown                         -> 27 status
//   28 subject echo                             -> 29 status
//   30 target hash {"id", "offset", "length",   -> 32 progress {"done", "length", "rate"}
//      "algorithms", "chunk"} (second channel      now and then, then 31 {"digests", "offset",
//      version only)                               "length", "chunks"}; all with the request's tag
//   35 notification (subject -> examiner, unasked)
//
// A refused request is answered on its response opcode with a non-zero
// status and {"error": text}; a refused read answers 17 in the read form.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------- both protocols

inline constexpr uint8_t VN_NOTIFICATION = 35;

// ---------------------------------------------------------------- subject -> coordinator

enum : uint8_t {
    VN_MGR_START = 1,
    VN_MGR_START_RES = 2,
    VN_MGR_STOP = 3,
    VN_MGR_STOP_RES = 4,
    VN_MGR_LOGIN = 18,
    VN_MGR_LOGIN_RES = 19,
    VN_MGR_SECRET = 24,
    VN_MGR_SECRET_RES = 25,
    VN_MGR_NOTIFICATION = VN_NOTIFICATION,
};

// Error codes of the coordinator's responses.
enum : uint32_t {
    VN_MGR_E_GENERAL = 1,
    VN_MGR_E_CONTEXT = 2,
    VN_MGR_E_DATABASE = 3,
    VN_MGR_E_DECODE = 16,
    VN_MGR_E_SUBJECT = 32,
    VN_MGR_E_UUID = 48,
    VN_MGR_E_ADDRESS = 64,
    VN_MGR_E_TIME = 80,
    VN_MGR_E_AUTH = 160,
    VN_MGR_E_LIST = 176,
};

// ---------------------------------------------------------------- examiner -> subject

enum : uint8_t {
    VN_ES_TARGET_LIST = 9,
    VN_ES_TARGET_LIST_RES = 10,
    VN_ES_TARGET_LOGIN = 11,
    VN_ES_TARGET_LOGIN_RES = 12,
    VN_ES_TARGET_LOGOUT = 13,
    VN_ES_TARGET_LOGOUT_RES = 14,
    VN_ES_TARGET_READ = 15,
    VN_ES_TARGET_READ_RES = 17,
    VN_ES_SUBJECT_LOGIN = 22,
    VN_ES_SUBJECT_LOGIN_RES = 23,
    VN_ES_SHUTDOWN = 26,
    VN_ES_SHUTDOWN_RES = 27,
    VN_ES_ECHO = 28,
    VN_ES_ECHO_RES = 29,
    VN_ES_TARGET_HASH = 30,
    VN_ES_TARGET_HASH_RES = 31,
    VN_ES_TARGET_HASH_PROGRESS = 32,
    VN_ES_SUBJECT_INFO = 33,
    VN_ES_SUBJECT_INFO_RES = 34,
    VN_ES_NOTIFICATION = VN_NOTIFICATION,
};

// Statuses of the subject's responses.
enum : uint32_t {
    VN_ES_E_GENERAL = 1,               // "failed on general exception"
    VN_ES_E_DECODE = 16,               // "failed to decode the request object"
    VN_ES_E_AUTH = 160,                // "failed to authenticate"
    VN_ES_E_LOGIN = 192,               // "not logged in"
    VN_ES_E_TARGET = 208,              // "no such target"
    VN_ES_TARGET_LOGIN_ALREADY = 224,  // a target login with this status succeeded too
    VN_ES_E_TARGET_LOGIN = 240,        // "target is not logged in"
    VN_ES_E_IO = 768,                  // "failed to read target": that read fails alone, the connection stays
    VN_ES_E_RANGE = 784,               // "range is beyond the target"
    VN_ES_E_CHUNKS = 800,              // "too many chunks for one answer"
    VN_ES_E_BUSY = 816,                // "a hash is already running on this connection"
};

// A target hash: the algorithms it may be asked for (bits of
// vn_msg_hash_req), the bounds of a chunk size, and the most chunks one
// answer lists (their list fits one message).
enum : unsigned {
    VN_HASH_MD5 = 1,
    VN_HASH_SHA1 = 2,
    VN_HASH_SHA256 = 4,
};
inline constexpr uint64_t VN_HASH_CHUNK_MIN = 65536;
inline constexpr uint64_t VN_HASH_CHUNK_MAX = uint64_t(1) << 30;
inline constexpr uint64_t VN_HASH_CHUNKS_MAX = 4096;

// Flag of a read response: the last fragment of its read.
inline constexpr uint32_t VN_READ_LAST = 1;
// The largest data size of one read response, and the whole message with
// its header: the stack size every program's transport is built with.
inline constexpr uint64_t VN_READ_MAX_FRAGMENT = 524288;
inline constexpr uint64_t VN_MESSAGE_SIZE = VN_READ_MAX_FRAGMENT + 48;

// The largest key negotiation message of the first protocol version, without
// its 4-byte task tag: message 4 with a prime and base of at most 513 bytes
// each after its 665 fixed bytes (665 + 513 + 513). Before the keys are
// agreed no frame may be larger than this and its tag.
inline constexpr uint64_t VN_KEY_MESSAGE_MAX = 1691;

// ---------------------------------------------------------------- texts on the wire

inline constexpr uint64_t VN_DIGEST_LENGTH = 128;  // hex SHA-512 of "username:password"
inline constexpr uint64_t VN_UUID_LENGTH = 36;     // 8-4-4-4-12 hex digits
