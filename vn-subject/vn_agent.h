// The agent: what the subject serves and how it answers an examiner.
//
// An examiner connects, agrees keys, logs in with the examiner's user name
// and password, asks for the subject information and the target list, logs
// into a target and reads it. The agent never holds the password: it keeps
// the SHA-512 digest of "username:password" (from the coordinator's secret
// response or from a credentials file) and compares digests in constant
// time.
//
// Requests and their responses (48-byte header, then JSON or data):
//
//   22 subject login {"username", "password"}   -> 23 status
//   33 subject information                      -> 34 the subject object
//    9 target list                              -> 10 {"targets": [...]}
//   11 target login {"id"}                      -> 12 status
//   13 target logout {"id"}                     -> 14 status
//   15 target read (read form)                  -> 17 fragments, last flagged
//   26 subject shutdown                         -> 27 status, then the agent stops
//   28 subject echo                             -> 29 status
//
// Every request but the login needs a logged-in connection; reads need the
// target logged in on that connection. A refusal answers the response opcode
// with a non-zero status and {"error": text}. Other opcodes are ignored.
#pragma once

#include <cstdint>

#include "vn_json.h"
#include "vn_syslog.h"
#include "vn_target.h"

// Statuses of refused requests. 224 is avoided: examiners count it as a
// successful target login.
enum : uint32_t {
    VN_AGENT_E_GENERAL = 1,        // "failed on general exception"
    VN_AGENT_E_DECODE = 16,        // "failed to decode the request object"
    VN_AGENT_E_AUTH = 160,         // "failed to authenticate"
    VN_AGENT_E_LOGIN = 192,        // "not logged in"
    VN_AGENT_E_TARGET = 208,       // "no such target"
    VN_AGENT_E_TARGET_LOGIN = 240, // "target is not logged in"
    VN_AGENT_E_IO = 768,           // "failed to read target": that read only
};

enum : uint8_t {
    VN_OP_TARGET_LIST = 9,
    VN_OP_TARGET_LIST_RES = 10,
    VN_OP_TARGET_LOGIN = 11,
    VN_OP_TARGET_LOGIN_RES = 12,
    VN_OP_TARGET_LOGOUT = 13,
    VN_OP_TARGET_LOGOUT_RES = 14,
    VN_OP_TARGET_READ = 15,
    VN_OP_TARGET_READ_RES = 17,
    VN_OP_SUBJECT_LOGIN = 22,
    VN_OP_SUBJECT_LOGIN_RES = 23,
    VN_OP_SHUTDOWN = 26,
    VN_OP_SHUTDOWN_RES = 27,
    VN_OP_ECHO = 28,
    VN_OP_ECHO_RES = 29,
    VN_OP_SUBJECT_INFO = 33,
    VN_OP_SUBJECT_INFO_RES = 34,
    VN_OP_NOTIFICATION = 35,
};

// Flag of a read response: the last fragment of its read.
inline constexpr uint32_t VN_READ_LAST = 1;
// The largest data size of one read response.
inline constexpr uint64_t VN_AGENT_MAX_FRAGMENT = 524288;
// The agent's transport stack size: a full fragment and its header fit.
inline constexpr uint64_t VN_AGENT_STACK_SIZE = VN_AGENT_MAX_FRAGMENT + 48 + 4096;
inline constexpr uint64_t VN_DIGEST_LENGTH = 128;  // hex SHA-512
inline constexpr uint64_t VN_UUID_LENGTH = 36;

// Audit events go to this hook (the coordinator's notifications): level as in
// vn_syslog.h, one line of text without a newline.
typedef void (*vn_agent_notify_cb)(void *user, unsigned level, const char *text);
// Called once an examiner asked the agent to shut down.
typedef void (*vn_agent_shutdown_cb)(void *user);
// Sends one complete message to the examiner of a connection; 0 on success.
typedef int (*vn_agent_send_cb)(void *ctx, const unsigned char *data, uint64_t length);

struct vn_agent_cfg {
    const char *hostname;
    const char *platform;
    const char *version;
    const char *path;            // websocket path examiners use
    uint64_t fragment;           // 0: no limit of the agent's own
    // Fault injection (tests only).
    uint64_t fault_drop_after;   // 0: off; drop a connection after this many read data bytes
    int fault_read_error;        // 1: reads covering fault_read_offset fail with 768
    uint64_t fault_read_offset;
    uint64_t fault_delay_ms;     // delay before answering each read
    vn_syslog *log;              // borrowed: audit lines for the operator
};

struct vn_agent;
struct vn_peer;

int vn_agent_init(vn_agent **agent, const vn_agent_cfg *cfg);
int vn_agent_deit(vn_agent **agent);
// Adds a target opened by vn_target_init; the agent owns it from then on
// (also on failure). Ids are assigned in order from 1.
int vn_agent_add_target(vn_agent *agent, vn_target **target);
uint64_t vn_agent_target_count(vn_agent *agent);
vn_target *vn_agent_target_at(vn_agent *agent, uint64_t index);
int vn_agent_set_port(vn_agent *agent, int port);
int vn_agent_set_notify(vn_agent *agent, vn_agent_notify_cb notify, void *user);
int vn_agent_set_shutdown(vn_agent *agent, vn_agent_shutdown_cb shutdown, void *user);

// The credential digest: 128 hexadecimal digits (either case).
int vn_agent_set_digest(vn_agent *agent, const char *digest, uint64_t length);
// 0 when SHA-512 of "username:password" equals the digest (constant time);
// 1 otherwise, and when no digest is known.
int vn_agent_check_login(vn_agent *agent, const char *username, uint64_t username_length, const char *password,
                         uint64_t password_length);
// The uuid the coordinator assigned: 36 characters, 8-4-4-4-12 hex groups.
int vn_agent_set_uuid(vn_agent *agent, const char *uuid, uint64_t length);
// Copies the uuid (36 characters and a NUL) into text; 1 when none is known.
int vn_agent_uuid_(vn_agent *agent, char *text, uint64_t capacity);
int vn_uuid_is_valid(const char *text, uint64_t length);

// The subject object as the agent reports it, with the given address (the
// agent's own address on the connection it goes out on).
int vn_agent_subject(vn_agent *agent, const char *address, vn_json_obj **obj);
// {"targets": [target objects]}.
int vn_agent_targets(vn_agent *agent, vn_json_obj **obj);

// One examiner connection's session.
int vn_peer_init(vn_peer **peer, vn_agent *agent, const char *remote, const char *local);
// Ends the session: targets still logged in are reported as logged out.
int vn_peer_deit(vn_peer **peer);
int vn_peer_logged_in(vn_peer *peer);

// Handles one message from the peer's examiner, answering through send.
// 0: the connection goes on; 1: drop it (a malformed message, a failed send,
// or the injected drop).
int vn_agent_request(vn_peer *peer, unsigned char *data, uint64_t length, vn_agent_send_cb send, void *ctx);
