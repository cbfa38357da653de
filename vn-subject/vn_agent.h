// The agent: what the subject serves and how it answers an examiner.
//
// An examiner connects, agrees keys, logs in with the examiner's user name
// and password, asks for the subject information and the target list, logs
// into a target and reads it. The agent never holds the password: it keeps
// the SHA-512 digest of "username:password" (from the coordinator's secret
// response or from a credentials file) and compares digests in constant
// time.
//
// The requests, their responses and the statuses of refusals are those of
// the wire catalogue (vn_wire.h). Which request needs a logged-in
// connection or a logged-in target is one table in vn_agent.cpp, checked
// before any handler runs; a refusal answers the response opcode with a
// non-zero status and {"error": text} (a read: the read form). Opcodes
// outside the header's range drop the connection; other opcodes are ignored,
// as is a second-version request (the target hash) on a first-version
// channel. A target hash runs on a thread of the connection's own
// (vn_target_hash.h), so its other requests are served meanwhile;
// vn_peer_deit cancels it.
#pragma once

#include <cstdint>

#include "vn_json.h"
#include "vn_syslog.h"
#include "vn_target.h"
#include "vn_wire.h"

// The agent's transport stack size: a full fragment and its header fit.
inline constexpr uint64_t VN_AGENT_STACK_SIZE = VN_MESSAGE_SIZE + 4096;

// Audit events go to this hook (the coordinator's notifications): level as in
// vn_syslog.h, one line of text without a newline.
typedef void (*vn_agent_notify_cb)(void *user, unsigned level, const char *text);
// Called once an examiner asked the agent to shut down.
typedef void (*vn_agent_shutdown_cb)(void *user);
// Sends one complete message to the examiner of a connection, answering the
// request with tag; 0 on success. Called from the request's thread and, for
// reads, from the connection's read workers, possibly at the same time.
typedef int (*vn_agent_send_cb)(void *ctx, uint32_t tag, const unsigned char *data, uint64_t length);
// Ends the examiner's connection from a read worker (a failed send, the
// fault filter's drop); the connection's next request is refused as well.
typedef void (*vn_agent_drop_cb)(void *ctx);

// How a test build makes the agent misbehave on reads (tests/agent). The
// shipped programs never set one: without it reads are served as they are.
// Both calls may come from several read workers at once.
enum : int {
    VN_AGENT_FAULT_NONE = 0,  // serve the fragment
    VN_AGENT_FAULT_FAIL = 1,  // answer the read with 768, no data
    VN_AGENT_FAULT_DROP = 2,  // send the fragment (as cut), then drop the connection
};
struct vn_agent_fault {
    void *user;
    // Once before a read is answered (may sleep); null: nothing.
    void (*before_read)(void *user);
    // For each fragment of n bytes at offset about to be read, on a
    // connection that was sent sent bytes of read data so far. May cut *n
    // (never raise it); returns VN_AGENT_FAULT_*. Null: nothing.
    int (*fragment)(void *user, uint64_t offset, uint64_t sent, uint64_t *n);
};

struct vn_agent_cfg {
    const char *hostname;
    const char *platform;
    const char *version;
    const char *path;             // websocket path examiners use
    uint64_t fragment;            // 0: no limit of the agent's own
    unsigned read_workers;        // threads reading for one connection; 0: reads run in the request's thread
    const vn_agent_fault *fault;  // borrowed; null in every shipped program (tests only)
    vn_syslog *log;               // borrowed: audit lines for the operator
    // The installation's channel key (VN_VERIFIER_INSTALLATION_LENGTH
    // bytes, copied), which salts the verifier master of a digest; null:
    // no verifier is derived from a digest.
    const unsigned char *installation;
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

// What checks an examiner's login (vn_verifier.h): the credential digest
// (128 hexadecimal digits, either case; from a credentials file or a
// first-version coordinator), or the verifier of this subject's uuid (64
// hexadecimal digits; from a second-version coordinator). Setting one
// forgets the other. The master of a digest is derived at its first need
// and kept: each uuid's verifier is then one HMAC.
int vn_agent_set_digest(vn_agent *agent, const char *digest, uint64_t length);
int vn_agent_set_verifier(vn_agent *agent, const char *verifier, uint64_t length, const char *uuid,
                          uint64_t uuid_length);
// With a coordinator: a login that arrives before the first digest or
// verifier waits up to ms for it (default 0, refused at once).
int vn_agent_await_credentials(vn_agent *agent, uint64_t ms);
// A password login (first-version channel): 0 when SHA-512 of
// "username:password" equals the digest, or derives the verifier (constant
// time); 1 otherwise, and when nothing is known.
int vn_agent_check_login(vn_agent *agent, const char *username, uint64_t username_length, const char *password,
                         uint64_t password_length);
// A proof login (second-version channel): 0 when proof (32 bytes) is the
// login proof over binding (32 bytes) of the verifier of uuid (0
// or 36 characters). Only the subject's own uuid is accepted: the one the
// coordinator's verifier is for, else the assigned uuid, else empty.
int vn_agent_check_proof(vn_agent *agent, const char *uuid, uint64_t uuid_length, const unsigned char *binding,
                         const unsigned char *proof);
// The examiner's user name when it is configured (a credentials file naming
// one): a login naming another is refused whatever it proves. Empty: the
// digest or verifier alone decides.
int vn_agent_set_username(vn_agent *agent, const char *username, uint64_t length);
// Called once a subject login proved the credentials, with the ctx of the
// connection's vn_agent_request; non-zero refuses the login (160) after all.
// The owner's check of who sent it (the channel's identity).
typedef int (*vn_agent_login_cb)(void *user, void *ctx);
int vn_agent_set_login_check(vn_agent *agent, vn_agent_login_cb check, void *user);
// The uuid the coordinator assigned: 36 characters, 8-4-4-4-12 hex groups.
int vn_agent_set_uuid(vn_agent *agent, const char *uuid, uint64_t length);
// Copies the uuid (36 characters and a NUL) into text; 1 when none is known.
int vn_agent_uuid_(vn_agent *agent, char *text, uint64_t capacity);

// The subject object as the agent reports it, with the given address (the
// agent's own address on the connection it goes out on).
int vn_agent_subject(vn_agent *agent, const char *address, vn_json_obj **obj);
// {"targets": [target objects]}.
int vn_agent_targets(vn_agent *agent, vn_json_obj **obj);

// One examiner connection's session.
int vn_peer_init(vn_peer **peer, vn_agent *agent, const char *remote, const char *local);
// Ends the session: targets still logged in are reported as logged out.
int vn_peer_deit(vn_peer **peer);
// The connection's second-version binding (32 bytes): from then on its
// examiner logs in with a proof, never a password.
int vn_peer_set_binding(vn_peer *peer, const unsigned char *binding);
// 1 once the peer's examiner is logged into a target on this connection
// (its reads follow), 0 otherwise. On the connection's reader thread.
int vn_peer_reads_targets(const vn_peer *peer);

// Handles one message from the peer's examiner (its tag in front of it on
// the wire), answering through send. With read workers, a read is checked
// here and handed to the connection's workers, which read, answer and, when
// the connection must end, call drop; send, drop and ctx must stay valid
// until vn_peer_deit, which waits for the workers. 0: the connection goes
// on; 1: drop it (a malformed message, a failed send, or the fault filter's drop).
int vn_agent_request(vn_peer *peer, uint32_t tag, unsigned char *data, uint64_t length, vn_agent_send_cb send,
                     vn_agent_drop_cb drop, void *ctx);
