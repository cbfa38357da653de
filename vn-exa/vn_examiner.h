// The examiner's side of the conversation with one subject: the protected
// connection, the subject login, the subject information and target list,
// target login and logout, shutdown, target reads through a small buffer
// cache, the handler of everything the subject sends, and the monitor that
// reports a failed connection.
//
// Threads: the caller's thread sends requests; the transport's receive
// thread runs vn_subject_protocol and completes reads; the monitor thread
// waits for the connection to fail and, once a second, fails the reads
// whose deadline has passed (their late responses are then dropped). The
// subject lock is held while a request is built and sent and while a
// received message is handled, never while waiting for a response.
//
// Reads a hostile subject cannot stretch:
// - a fragment must continue its read at the next byte and stay within the
//   size asked for; at most VN_SUBJECT_EMPTY_FRAGMENTS non-final fragments
//   of a read may be empty; the data the pending reads of one connection
//   hold together stays within read_memory. Any of these broken declares
//   the connection failed (every pending read fails with EIO, the mount
//   ends, syserr says why).
// - one read that passes its deadline makes the subject overdue until it
//   answers a read again: every other pending read, and every read sent
//   meanwhile, fails once it has waited VN_SUBJECT_OVERDUE_GRACE_MS. The
//   requests the kernel makes of one read(2) therefore all end within
//   read_timeout plus one monitor period for the first, and the grace plus
//   one period for each later one.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>

#include <cstdint>

#include "vn_buffer.h"
#include "vn_cfg.h"
#include "vn_db.h"
#include "vn_json.h"
#include "vn_syslog.h"
#include "vn_text.h"
#include "vn_thread.h"
#include "vn_web.h"
#include "vn_wire.h"

inline constexpr unsigned VN_SUBJECT_AUTO_PILOT = 1;
inline constexpr uint64_t VN_SUBJECT_TIMEOUT_MS = 120000;
inline constexpr int VN_SUBJECT_CACHE_LIMIT = 8;
// The status a read completes with when its deadline passed (never on the wire).
inline constexpr uint32_t VN_SUBJECT_READ_TIMED_OUT = 0x10000;
// Empty non-final fragments one read may receive: they carry nothing, so
// an honest subject has no use for many.
inline constexpr uint64_t VN_SUBJECT_EMPTY_FRAGMENTS = 16;
// How long a read sent to an overdue subject waits for it (ms).
inline constexpr uint64_t VN_SUBJECT_OVERDUE_GRACE_MS = 1000;

// ---------------------------------------------------------------- buffer cache

struct vn_cache {
    int count;        // spare buffers held
    int limit;        // at most this many are kept
    vn_buffer *list;  // circular list of spare buffers, most recently returned last; null when empty
};

// The limit is n rounded up to a multiple of 8, at least 8.
int vn_cache_init(vn_cache **cache, int n);
// The most recently returned spare buffer (emptied), or a new empty one.
int vn_cache_alloc(vn_cache *cache, vn_buffer **buffer);
// Keeps the buffer when fewer than limit are held, destroys it otherwise;
// clears the slot either way.
int vn_cache_free(vn_cache *cache, vn_buffer **buffer);
int vn_cache_deit(vn_cache **cache);

// ---------------------------------------------------------------- configuration

// Read completion: once per read, with the data and status 0, or with no
// pieces and the failure status. The data comes in one or two pieces: the
// fragments received before the last, joined, and the last fragment where
// it was received, so the answer is never copied once more only to be
// contiguous. Runs with the subject lock held; it must not start another
// read, and the pieces are only valid during the call.
typedef int (*vn_subject_cdb)(const struct iovec *pieces, int count, void *user, uint32_t status);
typedef int (*vn_subject_notify_cb)(void *user, int64_t tag, const char *msg, uint64_t length);

struct vn_subject_cfg {
    vn_syslog *log;  // borrowed: user-facing messages
    vn_subject_cdb cdb;
    unsigned flags;         // VN_SUBJECT_AUTO_PILOT
    uint64_t timeout;       // ms a request waits for its response
    uint64_t read_timeout;  // ms a read waits for its last response; 0: the settings file's
    uint64_t read_memory;   // bytes pending reads may hold; 0: the settings file's
    uint64_t message_size;  // largest message received: header and data
    vn_subject_notify_cb notify;
    void *notify_data;
};

int vn_subject_cfg_init(vn_subject_cfg **cfg, vn_syslog *log);
int vn_subject_cfg_set_cdb(vn_subject_cfg *cfg, vn_subject_cdb cdb);
int vn_subject_cfg_set_auto(vn_subject_cfg *cfg);
int vn_subject_cfg_deit(vn_subject_cfg **cfg);

// ---------------------------------------------------------------- records

// A target of the subject's list. The name is owned.
struct vn_target_entry {
    vn_string name;
    uint64_t id;
    uint64_t type;
    uint64_t block_size;
    uint64_t block_count;
};

// The subject object of the information response and its record (whose
// texts are borrowed from the object).
struct vn_subject_info {
    vn_json_obj *json;
    vn_db_subject record;
};

int vn_subject_info_deit(vn_subject_info **info);

// ---------------------------------------------------------------- subject client

struct vn_subject_state;  // reads in flight and retired requests

struct vn_subject {
    unsigned flags;
    vn_syslog *log;
    uint64_t timeout;
    uint64_t read_timeout;  // ms
    uint64_t read_memory;   // bytes
    vn_lock lock;
    vn_buffer *request;
    vn_db *db;
    vn_cfg *cfg;
    vn_cache *cache;
    vn_web *web;
    vn_json_obj *credentials;
    vn_subject_cdb cdb;
    vn_thread *monitor_thread;
    void (*monitor_cb)(void *data);
    void *monitor_data;
    uint64_t message_size;
    vn_subject_notify_cb notify;
    void *notify_data;
    int (*reconnect_cb)(void *data);  // a lost connection: 0 once it is back
    void *reconnect_data;
    int monitor_stop;    // set when the monitor is being stopped
    int failed;          // set when this side declared the connection failed
    int *overdue_group;  // shared by the connections of one mount (atomic), or null
    vn_subject_state *state;
};

int vn_subject_init(vn_subject **subject, vn_subject_cfg *cfg);
// Stops a running monitor and a live connection first.
int vn_subject_deit(vn_subject **subject);

// Connects to url (host:port/path) and logs in. On a second-version
// channel the login proves the verifier of uuid (the subject's
// uuid from the subject cache; null or empty for a subject that never
// registered) and the password stays here. 0, 2 (connection failed), 3
// (login failed) or 1 (internal failure).
int vn_subject_start(vn_subject *subject, const char *url, const vn_string *username, const vn_string *password,
                     const vn_string *uuid = nullptr);
// The identity the subject must prove from the next connection on: key, the
// raw public key the subject cache records for it, or null when none is
// recorded (any verified identity is then accepted and its fingerprint
// logged). name (host and uuid) says which subject in the messages. A
// pinned subject whose channel proves another key, or that answers over
// the first channel version (which proves none), is refused: the start
// fails as a failed connection (2), naming both fingerprints.
int vn_subject_set_pin(vn_subject *subject, const char *name, const unsigned char *key);
// 1 when the last start was refused by the pin, with the fingerprint the
// channel proved into proved (VN_FINGERPRINT_SIZE bytes; empty for a
// first-version channel); 0 otherwise. For callers that tell the user in
// words of their own.
int vn_subject_pin_refused(vn_subject *subject, char *proved);
// Makes subject one of several connections to the same subject: a read
// past its deadline on any of them makes the subject overdue on all (group
// is their shared flag, outliving them; null: this connection alone).
int vn_subject_share_overdue(vn_subject *subject, int *group);
// The round trip to the subject: the shortest time any status request of
// subject took to be answered (microseconds; the logins, the subject
// information and the target list give several), measured end to end, so
// a relay or tunnel on the way does not hide the delay behind it. 1 when
// none was answered yet.
int vn_subject_round_trip(vn_subject *subject, uint64_t *us);
// Gives subject the verifier master from has derived (kept in memory only),
// so a further connection of the same mount that logs in with the same
// credentials does not derive it again. A master of other credentials is
// never used: the login derives its own.
int vn_subject_share_master(vn_subject *subject, vn_subject *from);
// Forgets the credentials and closes the connection.
int vn_subject_stop(vn_subject *subject);
// Declares the connection failed: the monitor wakes and ends the mount.
int vn_subject_fail(vn_subject *subject);

int vn_ptc_es_subject_info_req(vn_subject *subject, vn_subject_info **info);
int vn_ptc_es_target_list_req(vn_subject *subject);
int vn_subject_target_login(vn_subject *subject, uint64_t id);
int vn_subject_target_logout(vn_subject *subject, uint64_t id);
int vn_ptc_es_shutdown_req(vn_subject *subject);
int vn_ptc_status_send_json(vn_subject *subject, uint8_t opcode, vn_json_obj *body, const char *name);

// Target list queries (the list of the last target list response).
int vn_subject_target_list(vn_subject *subject, vn_target_entry **entries, uint64_t *count);
int vn_subject_target_list_free(vn_target_entry **entries, uint64_t count);
int vn_subject_target_by_name(vn_subject *subject, const char *name, uint64_t *id);
int vn_subject_target_id(vn_subject *subject, uint64_t id, vn_target_entry **entry);
int vn_subject_target_free(vn_target_entry **entry);
typedef int (*vn_subject_target_cb)(const vn_target_entry *entry, void *data);
int vn_subject_target_walk(vn_subject *subject, vn_subject_target_cb callback, void *data);

// Reads. vn_subject_target_read_auto takes a buffer from the cache; the
// completion callback receives user once the last response arrived.
int vn_subject_target_read_auto(vn_subject *subject, uint64_t id, uint64_t offset, uint64_t size, void *user);
int vn_subject_target_read(vn_subject *subject, uint64_t id, uint64_t offset, uint64_t size, vn_buffer *buffer,
                           vn_task **pending, void *user);
// Completes every read still in flight with status (their later responses
// are dropped). Used before the file system goes away.
int vn_subject_fail_reads(vn_subject *subject, uint32_t status);

// Reconnection (vn_reconnect.h drives it). The monitor calls callback from
// its thread when the connection is lost (reset, closed, silent past the
// socket's keepalive), unless this side ended it or the subject broke the
// protocol; a non-zero return ends the mount as before (every read EIO).
int vn_subject_set_reconnect(vn_subject *subject, int (*callback)(void *data), void *data);
// Closes the lost connection and keeps every pending read for the next one
// (each starts again from its first byte; new reads wait meanwhile, their
// deadlines held). A subject without a recorded identity is pinned to the
// one it proved.
int vn_subject_detach(vn_subject *subject);
// Connects and logs in again as vn_subject_start does (same results); a
// failure keeps the pending reads.
int vn_subject_reopen(vn_subject *subject, const char *url, const vn_string *username, const vn_string *password,
                      const vn_string *uuid = nullptr);
// Sends every pending read over the new connection with a fresh deadline
// and ends the reconnection.
int vn_subject_reissue(vn_subject *subject);
// 1 while a reconnection is under way.
int vn_subject_reconnecting(vn_subject *subject);
// 1 when the last connection attempt was refused by the pin.
int vn_subject_identity_changed(vn_subject *subject);

// Target hash at the source (second channel version only): sends req and
// waits for the digests in res (owned: vn_msg_hash_res_deit), calling
// progress (from the receive thread, the subject lock held) as the
// subject reports. The wait ends when the subject stays silent for the
// request timeout. 0 with res a success; VN_SUBJECT_HASH_REFUSED with res
// the subject's failure (its status, text and failing offset); 1 on other
// failures; VN_SUBJECT_HASH_FIRST_VERSION when the channel is of the first
// version (nothing sent).
inline constexpr int VN_SUBJECT_HASH_REFUSED = 2;
inline constexpr int VN_SUBJECT_HASH_FIRST_VERSION = 3;
typedef void (*vn_subject_hash_cb)(void *user, uint64_t done, uint64_t length, uint64_t rate);
int vn_subject_target_hash(vn_subject *subject, const struct vn_msg_hash_req *req, vn_subject_hash_cb progress,
                           void *user, struct vn_msg_hash_res *res);

// The transport's message handler (base of the receive core).
int vn_subject_protocol(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);

// ---------------------------------------------------------------- monitor

int vn_subject_start_monitor(vn_subject *subject, void (*callback)(void *data), void *data);
int vn_subject_stop_monitor(vn_subject *subject);

struct vn_monitor {
    vn_lock lock;
    pthread_t thread;  // the FUSE loop's thread
    int has_thread;
    vn_subject *subject;  // borrowed
    int status;           // 0 while the connection is good, 1 once it failed
};

int vn_monitor_init(vn_monitor **monitor, vn_subject *subject);
// Stops the monitor thread (the callback runs at the latest now).
int vn_monitor_deit(vn_monitor **monitor);
int vn_monitor_set_tid(vn_monitor *monitor, const pthread_t *thread);
int vn_monitor_get_status(vn_monitor *monitor);
void vn_monitor_cb(void *data);

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread for its lifetime,
// so threads created meanwhile never take the signals that end the FUSE loop.
class vn_signal_block {
public:
    vn_signal_block();
    ~vn_signal_block();
    vn_signal_block(const vn_signal_block &) = delete;
    vn_signal_block &operator=(const vn_signal_block &) = delete;
private:
    sigset_t old_;
};
