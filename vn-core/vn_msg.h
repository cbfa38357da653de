// The message codecs: every message of the examiner-subject and the
// subject-coordinator conversations built from, and parsed into, a struct.
// The opcodes are in vn_wire.h, the plain 48-byte header in vn_protocol.h;
// nothing outside this module and vn_protocol.cpp reads or writes a header
// field by its offset.
//
// Read request (opcode 15), 48 bytes, big-endian:
//
//   0  1  15         9  8  offset        25 8  limit (largest data per response)
//   1  4  target     17 8  size          33 15 zero
//   5  4  zero
//
// Read response (opcode 17), 48 bytes and count bytes of data:
//
//   0  1  17         9  8  offset of the data        33 4  flags (1: last)
//   1  4  target     17 8  count of bytes after 48   37 11 zero
//   5  4  error      25 8  zero
//
// A read response with a non-zero error carries {"error": text} as its data.
//
// JSON messages (header, then the JSON text and its NUL) are parsed from
// the object vn_ptc_req_init decoded; their strings are borrowed from that
// object and live as long as it does. A parser checks that every member it
// names is present with its type, and fails (1, no line) otherwise. JSON
// texts go out with their members sorted (vn_json), whatever the order of
// building.
#pragma once

#include <cstdint>

#include "vn_buffer.h"
#include "vn_json.h"
#include "vn_protocol.h"

// ---------------------------------------------------------------- reads

struct vn_msg_read_req {
    uint32_t target;
    uint64_t offset;
    uint64_t size;
    uint64_t limit;
};

struct vn_msg_read_res {
    uint32_t target;
    uint32_t error;
    uint64_t offset;
    uint64_t count;             // bytes at data
    uint32_t flags;             // VN_READ_LAST on the last fragment of a read
    const unsigned char *data;  // parsed: inside the message; null when count is 0
};

// Composes the 48-byte read request in buffer, emptied first.
int vn_msg_read_req_build(vn_buffer *buffer, const vn_msg_read_req *req, vn_ptc_msg *message);
// Parses a read request: opcode 15 and at least the 48 bytes of its header.
int vn_msg_read_req_parse(const unsigned char *data, uint64_t length, vn_msg_read_req *req);
// Writes the header of a read response into the first 48 bytes of message;
// the caller has put res->count bytes of data at message + 48.
int vn_msg_read_res_header(unsigned char *message, const vn_msg_read_res *res);
// Parses a read response: opcode 17, at least 48 bytes, and for a success a
// count equal to the bytes after the header; data is left pointing into the
// message. A failure's data (its error text) is never used: data stays null
// and its count unchecked, as subjects in the field announce it loosely.
int vn_msg_read_res_parse(const unsigned char *data, uint64_t length, vn_msg_read_res *res);

// ---------------------------------------------------------------- refusals

// A failure response: the request's response opcode, the code, {"error": text}.
int vn_msg_error_build(vn_buffer *buffer, uint8_t opcode, uint32_t code, const char *text, vn_ptc_msg *message);

// ---------------------------------------------------------------- examiner -> subject

// 22 subject login: {"username", "password"} on a first-version channel,
// {"username", "uuid", "proof"} (hex proof of the verifier) on a second.
struct vn_msg_login {
    const char *username;
    uint64_t username_length;
    const char *password;  // first version
    uint64_t password_length;
    const char *uuid;  // second version
    uint64_t uuid_length;
    const char *proof;  // second version
    uint64_t proof_length;
};

// Builds the JSON body; a null password selects the second-version form.
int vn_msg_login_build(const vn_msg_login *login, vn_json_obj **body);
int vn_msg_login_parse(vn_json_obj *json, bool proof_form, vn_msg_login *login);

// 11 target login and 13 target logout: {"id": n}, n >= 0.
struct vn_msg_target {
    uint64_t id;
};

int vn_msg_target_build(const vn_msg_target *target, vn_json_obj **body);
int vn_msg_target_parse(vn_json_obj *json, vn_msg_target *target);

// 10 target list response: {"targets": [...]}. The array handle is owned.
struct vn_msg_target_list {
    vn_json_arr *targets;
    uint64_t count;
};

// Builds {"targets": list->targets}; the list keeps its own handle.
int vn_msg_target_list_build(const vn_msg_target_list *list, vn_json_obj **body);
int vn_msg_target_list_parse(vn_json_obj *json, vn_msg_target_list *list);
void vn_msg_target_list_deit(vn_msg_target_list *list);

// 30 target hash (second channel version): {"id": n, "offset": n,
// "length": n, "algorithms": ["md5", "sha1", "sha256"], "chunk": n}.
// "offset" is 0 and "length" the rest of the target when absent; the
// algorithms are a non-empty subset without repeats; "chunk", when present,
// asks for the SHA-256 of every chunk of that size (VN_HASH_CHUNK_MIN to
// VN_HASH_CHUNK_MAX). Whether the range lies in the target is the agent's
// check: the parser does not know the target.
struct vn_msg_hash_req {
    uint64_t id;
    uint64_t offset;
    uint64_t length;
    bool whole;           // "length" absent: to the end of the target
    unsigned algorithms;  // VN_HASH_* bits
    uint64_t chunk;       // 0: no chunk list
};

int vn_msg_hash_req_build(const vn_msg_hash_req *req, vn_json_obj **body);
int vn_msg_hash_req_parse(vn_json_obj *json, vn_msg_hash_req *req);

// 32 hash progress: {"done": bytes hashed, "length": bytes to hash, "rate":
// bytes per second}, with the tag of the hash request.
struct vn_msg_hash_progress {
    uint64_t done;
    uint64_t length;
    uint64_t rate;
};

int vn_msg_hash_progress_build(vn_buffer *buffer, const vn_msg_hash_progress *progress, vn_ptc_msg *message);
int vn_msg_hash_progress_parse(vn_json_obj *json, vn_msg_hash_progress *progress);

// 31 hash response: {"digests": {"md5": hex, ...}, "offset": n, "length":
// n, "chunks": [hex, ...]} (lower-case hex; "chunks" only when asked), or a
// failure status with {"error": text} and, for a read error at the source,
// "offset": the first failing byte's block.
struct vn_msg_hash_res {
    uint32_t error;
    char error_text[128];  // parsed: printable, cut to fit
    bool has_error_offset;
    uint64_t error_offset;
    unsigned algorithms;  // the digests present
    char md5[33];
    char sha1[41];
    char sha256[65];
    uint64_t offset;
    uint64_t length;
    vn_json_arr *chunks;  // owned; null without a chunk list
    uint64_t chunk_count;
};

// A success: the digests of res->algorithms, and count chunk digests of 64
// hex digits each, one after the other in chunks (count 0 and null: none).
int vn_msg_hash_res_build(vn_buffer *buffer, const vn_msg_hash_res *res, const char *chunks, uint64_t count,
                          vn_ptc_msg *message);
// A failure: code, {"error": text} and "offset" when has_offset.
int vn_msg_hash_fail_build(vn_buffer *buffer, uint32_t code, const char *text, bool has_offset, uint64_t offset,
                           vn_ptc_msg *message);
// Either form; every digest present must be hex of its algorithm's length.
int vn_msg_hash_res_parse(const vn_ptc_req *req, vn_msg_hash_res *res);
// Chunk digest index as 64 hex digits and a NUL; 1 when absent or malformed.
int vn_msg_hash_chunk_at(const vn_msg_hash_res *res, uint64_t index, char hex[65]);
void vn_msg_hash_res_deit(vn_msg_hash_res *res);

// The name of one VN_HASH_* bit ("md5", "sha1", "sha256"); null for others.
const char *vn_msg_hash_name(unsigned algorithm);
// The hex length of one VN_HASH_* bit's digest; 0 for others.
uint64_t vn_msg_hash_hex_length(unsigned algorithm);

// ---------------------------------------------------------------- both conversations

// 35 notification: {"messages": [{"tag": level, "msg": text}, ...]}, never
// empty. The array handle is owned; the elements are checked one by one as
// they are taken, so those before a malformed one can be acted on.
struct vn_msg_note {
    int64_t tag;
    const char *text;
    uint64_t length;
};

struct vn_msg_notification {
    vn_json_arr *messages;
    uint64_t count;
};

int vn_msg_notification_build(vn_buffer *buffer, const vn_msg_note *notes, uint64_t count, vn_ptc_msg *message);
int vn_msg_notification_parse(vn_json_obj *json, vn_msg_notification *notification);
int vn_msg_notification_at(const vn_msg_notification *notification, uint64_t index, vn_msg_note *note);
void vn_msg_notification_deit(vn_msg_notification *notification);

// ---------------------------------------------------------------- subject -> coordinator

// 1 start {"subject", "targets"}, 18 login {"subject", "username",
// "password"}, 24 secret {"subject"}; 3 stop is the subject object itself.
// The object handles are owned. A login's username and password stay null
// when absent or not strings: the coordinator refuses that login as
// unauthenticated, not as undecodable.
struct vn_msg_coord_req {
    vn_json_obj *subject;
    vn_json_obj *targets;  // start only
    const char *username;  // login only
    uint64_t username_length;
    const char *password;  // login only
    uint64_t password_length;
};

// Builds {"subject"} and "targets", "username", "password" when set; the
// stop request is the subject object itself and needs no body of its own.
int vn_msg_coord_req_build(const vn_msg_coord_req *req, vn_json_obj **body);
int vn_msg_start_parse(vn_json_obj *json, vn_msg_coord_req *req);
int vn_msg_login_coord_parse(vn_json_obj *json, vn_msg_coord_req *req);
int vn_msg_secret_parse(vn_json_obj *json, vn_msg_coord_req *req);
void vn_msg_coord_req_deit(vn_msg_coord_req *req);

// The coordinator's answers, as the registration client takes them: 2
// {"uuid"}, 25 {"hash", "uuid"} or {"verifier", "uuid"}, 4 a header, and
// {"error"} on failure. Members are optional; absent ones stay null.
struct vn_msg_coord_res {
    uint32_t error;
    const char *error_text;
    uint64_t error_length;
    const char *uuid;
    uint64_t uuid_length;
    const char *hash;
    uint64_t hash_length;
    const char *verifier;
    uint64_t verifier_length;
};

// Composes a successful answer in buffer: {"uuid"} and "hash" or "verifier"
// when set. Failures go out with vn_msg_error_build.
int vn_msg_coord_res_build(vn_buffer *buffer, uint8_t opcode, const vn_msg_coord_res *res, vn_ptc_msg *message);
int vn_msg_coord_res_parse(const vn_ptc_req *req, vn_msg_coord_res *res);
