// The coordinator object: the websocket server subjects register with, the
// in-memory database of online subjects, the subject file cache under
// /var/lib/varnel/subject, the ageing pass and the control socket.
//
// One coordinator lock serialises every subject request, every ageing pass,
// every control request and the end of every subject connection. No holder
// waits for slow work under it: the one slow derivation, the master of the
// subjects' verifiers (vn_verifier.h), is made once by vn_manager_init
// before anything is served, and a secret answer is then one HMAC.
//
// Lock order: the coordinator lock, then a connection's web lock; the
// slow-request gate (vn_manager.cpp) has a lock of its own that is taken
// last and never held while waiting.
//
// Logins are admitted only while the peer's address has fewer than
// vn_manager_slow_per_address() of them running and the whole coordinator
// fewer than vn_manager_slow_pool(); a connection has at most one, since
// its frames are handled one at a time on its own thread. An excess
// request is refused with VN_MGR_E_GENERAL after a pause (the connection
// ends) and the refusals of one address are logged once a minute, not per
// request.
#pragma once

#include <cstdint>

#include "vn_cfg.h"
#include "vn_db.h"
#include "vn_fcache.h"
#include "vn_manager_cfg.h"
#include "vn_syslog.h"
#include "vn_thread.h"
#include "vn_url.h"
#include "vn_web.h"
#include "vn_wire.h"

// Exit-status override of the process, 0 when unset:
//   2 Diffie-Hellman parameters could be neither loaded nor generated
//   5 the subject file cache or the pinned identities could not be loaded
//   6 the listening port could not be bound
//   7 the server failed to start for another reason
//   8 the starting command could not create its report socket
//   9 the coordinator is offline
extern int vn_mgrerr;

enum : int {
    VN_MGRERR_DHPARAM = 2,
    VN_MGRERR_CACHE = 5,
    VN_MGRERR_BIND = 6,
    VN_MGRERR_SERVER = 7,
    VN_MGRERR_REPORT = 8,
    VN_MGRERR_OFFLINE = 9,
};

// A subject that has not announced itself for this long (100 ns units:
// one hour) is retired.
inline constexpr uint64_t VN_MANAGER_TIMEOUT = 36000000000ULL;

// The slow-request gate and the verifier master (vn_manager.cpp).
struct vn_manager_slow;
// The pinned identities of the registered subjects (vn_manager.cpp).
struct vn_manager_pins;

// Pinning. A subject's first start over a second-version channel records
// the public key the channel proved with the subject's uuid (logged "first
// contact" with its fingerprint): in the pin file (VN_MANAGER_PIN_PATH, one
// object of uuid to base64 of the 32-byte key, read when the coordinator
// starts; it outlives the subject files, which go when a subject stops or
// ages out) and as member "identity" of the subject file. From then on a
// start, stop or secret request for that uuid from a connection that proved
// another key, or none (version 1), is refused with VN_MGR_E_AUTH and
// logged with both fingerprints; the listing is not touched. A second-
// version secret request is answered only for a uuid pinned to the key its
// connection proved; for an unpinned uuid it is refused with VN_MGR_E_UUID
// and nothing is derived. A notification names no subject: over a second-
// version channel it is logged only when the key its connection proved is
// pinned to a subject that is registered now; otherwise it is refused (the
// connection ends) and one line a minute per address names the host and
// the fingerprint. Subjects recorded before pinning, and subjects
// whose pin was forgotten, are pinned at their next start. A deployed
// subject is pinned before its first start (vn_manager_pin, the control
// socket's opcode 3: the deployment tool assigns its uuid and reads its key
// on the host). Only vn_manager_forget (the control socket's opcode 2)
// drops a pin.

// Slow requests running at once in the whole coordinator for a machine of
// `cores` processors: half of them, at least 2 and at most 4, so that the
// lock holders and the control socket always find a processor.
unsigned vn_manager_slow_pool(unsigned cores);
// Slow requests one address may run at once: half the pool, so one address
// never takes all of it.
unsigned vn_manager_slow_per_address(unsigned cores);
// A refused slow request is answered after this pause (on its connection's
// thread, no lock held), so a flooder cannot make the coordinator spend its
// processors on a stream of new connections and refusals.
inline constexpr int VN_MANAGER_REFUSAL_PAUSE_MS = 1000;
// Refusals of one address are logged at most once in this many seconds.
inline constexpr int VN_MANAGER_REFUSAL_LOG_SECONDS = 60;

struct vn_manager {
    vn_syslog *output;      // the configuration's output log
    vn_manager_cfg *cfg;    // not owned
    vn_lock lock;           // the coordinator lock
    vn_cfg *web_cfg;        // transport configuration
    vn_db *db;              // online subjects, in memory
    vn_fcache *fcache;      // on /var/lib/varnel/subject
    vn_url *url;            // parsed server URL text
    vn_web *web;            // the listening server; its user data is this object
    vn_manager_slow *slow;  // the slow-request gate and the verifier master
    vn_manager_pins *pins;  // pinned identities, by uuid
};

// Builds the coordinator: transport configuration with the installation's
// secrets and TLS certificate, the verifier master of the configured
// credentials, DH parameters (loaded, else generated), file
// cache and database, the subject cache loaded and aged, the server bound.
// Sets vn_mgrerr for the failures that have their own exit status.
int vn_manager_init(vn_manager **manager, vn_manager_cfg *cfg);
// Ends every connection and the ageing pass, then frees everything.
int vn_manager_deit(vn_manager **manager);
// A control client that sends no request for this long is dropped.
inline constexpr int VN_MANAGER_CONTROL_IDLE_SECONDS = 5;
// Serves the control socket until *stop is set (tested once per second).
// The socket file is 0600 and only root and the coordinator's own user are
// served.
int vn_manager_unix(vn_manager *manager, int *stop);
int vn_manager_unix_signal_check(int *stop);
// One control-socket frame: {"opcode": 1} is answered with {"port",
// "username", "password" (obfuscated)}; {"opcode": 2, "uuid": text} forgets
// that subject's pinned identity and is answered with {"forgotten": 1 when
// one was pinned, else 0}; {"opcode": 3, "uuid": text, "identity": base64 of
// the 32-byte key} pins that key for the subject (vn_manager_pin) and is
// answered with {"pinned": outcome} and, for VN_MANAGER_PIN_OTHER, the
// recorded key as "identity"; 0 keeps the connection.
int vn_manager_unix_protocol(int socket, const char *data, uint64_t length, void *manager);

// The transport's receive handler: 1 handled (answered or ignored), 2 failed
// (the connection is dropped after the error response).
int vn_manager_protocol(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
// Connection-closed handler: waits for a request of the connection still
// being handled. Changes no subject state.
int vn_manager_closed(void *manager, vn_web *web);
// When the object's "uuid" is null: a new random uuid into the object and
// the record (whose uuid then borrows from the object).
int vn_manager_assign_uuid(vn_json_obj *subject, vn_db_subject *record);

// What vn_manager_pin did: pinned the key now, found it pinned already, or
// found another key pinned (kept; re-keying is vn_manager_forget's alone).
enum : int {
    VN_MANAGER_PIN_NEW = 1,
    VN_MANAGER_PIN_KNOWN = 2,
    VN_MANAGER_PIN_OTHER = 3,
};
// Pins key (base64 of the 32-byte public key) for a subject that has not
// started yet: a deployment tool read it from the agent's host, so the
// subject's first start is checked against it like any later one. Logged.
// Called under the coordinator lock.
int vn_manager_pin(vn_manager *manager, const char *uuid, uint64_t length, const char *key, uint64_t key_length,
                   int *outcome);
// Forgets the subject's pinned identity (its pin file, its subject file's
// "identity" member), logged: the subject's next start is a first contact.
// *forgotten is 1 when a key was pinned. Called under the coordinator lock.
int vn_manager_forget(vn_manager *manager, const char *uuid, uint64_t length, int *forgotten);

// Fills the database from the subject files and ages it once.
int vn_manager_load_subject_cache(vn_manager *manager);
// The ageing pass (cycler handler); non-zero ends the cycler.
int vn_manager_cycler(vn_web *web);
// Database visitor: retires the subject when it is stale. Always 0.
int vn_manager_active_subject(const vn_db_subject *record, void *manager);
// The ageing rule: 1 when a subject last seen at `seconds` is stale at `now`
// (seconds + one hour < now), 0 while it is active.
int vn_manager_is_stale(uint64_t seconds, uint64_t now);
// The clock the coordinator judges by (vn_get_system_time unless replaced).
extern int (*vn_manager_clock)(uint64_t *now);
// flag 0: writes the subject's "subject" and "targets" files, each replaced
// atomically (a failed write removes both); flag 1: removes them and sends
// SIGTERM to the examiner processes named by the records of the subject's
// target directories, each only after its program and start time prove the
// pid still is that examiner (records that fail are removed instead). A
// broken target directory is logged and skipped. Reports failures itself.
void vn_manager_update_subject(vn_manager *manager, vn_json_obj *subject, vn_json_obj *targets, int flag);

// Generates a 1024-bit group with generator 2 into the transport
// configuration and caches it in the default DH file when none exists.
int vn_manager_generate_dhparam(vn_manager *manager);
