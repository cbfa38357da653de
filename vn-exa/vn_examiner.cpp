#include "vn_examiner.h"

#include <signal.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vn_dispatch.h"
#include "vn_error.h"
#include "vn_identity.h"
#include "vn_msg.h"
#include "vn_protocol.h"
#include "vn_settings.h"
#include "vn_sockbuf.h"
#include "vn_task.h"
#include "vn_verifier.h"
#include "vn_web_key2.h"

// What a pending request's user data points at: the first member tells a
// status request from a read, so a response with a foreign tag is refused
// instead of being written into the wrong record.
namespace {

enum : int { PENDING_STATUS = 0x5354, PENDING_READ = 0x5244, PENDING_HASH = 0x4853 };

struct pending_status {
    int kind = PENDING_STATUS;
    int result = 1;                   // written by the response handler
    vn_subject_info *info = nullptr;  // subject information request only
};

struct pending_read {
    int kind = PENDING_READ;
    vn_task *task = nullptr;
    vn_buffer *buffer = nullptr;  // result buffer, from the cache
    void *user = nullptr;
    int done = 0;  // the completion callback ran
    std::chrono::steady_clock::time_point sent;
    std::chrono::steady_clock::time_point deadline;
    uint32_t target = 0;    // the target read
    uint64_t offset = 0;    // the read's first byte
    uint64_t size = 0;      // the bytes asked for
    uint64_t received = 0;  // data bytes of the fragments taken so far
    uint64_t held = 0;      // of which joined in the buffer
    uint64_t empty = 0;     // empty non-final fragments taken
};

// A target hash: progress messages, then its one response.
struct pending_hash {
    int kind = PENDING_HASH;
    vn_subject_hash_cb progress = nullptr;
    void *user = nullptr;
    std::chrono::steady_clock::time_point heard;  // the last message of the subject for it
    int done = 0;                                 // the response arrived
    int result = 1;                               // 0: res parsed
    vn_msg_hash_res res{};
};

}  // namespace

struct vn_subject_state {
    std::set<pending_read *> reads;  // reads whose last response has not arrived
    std::vector<vn_task *> retired;  // read requests out of the tree, freed once released
    uint64_t held = 0;               // data bytes the pending reads hold together
    bool overdue = false;            // a read passed its deadline; no read answered since
    // The verifier master of the last proof login, kept so a reconnection
    // or another uuid does not derive it again, and a digest of the
    // credentials it was derived from.
    bool has_master = false;
    std::string master_key;
    unsigned char master[VN_VERIFIER_MASTER_LENGTH] = {0};
    // The pin of the subject (vn_subject_set_pin) and, once a channel proved
    // another key, that key (written by the receive thread before the
    // connection fails, read once it has).
    bool pinned = false;
    unsigned char pin[VN_IDENTITY_PUBLIC_LENGTH] = {0};
    std::string name;
    int mismatch = 0;
    bool refused = false;  // the last start was refused by the pin
    unsigned char proved[VN_IDENTITY_PUBLIC_LENGTH] = {0};
    // The key the connection proved (a reconnection must prove it again),
    // a refusal of the subject's messages (which ends the mount, never a
    // reconnection), and a reconnection under way (reads wait for it).
    bool has_key = false;
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH] = {0};
    bool violation = false;
    bool reconnecting = false;
    // Requests waiting on the connection they went down (status and hash
    // requests): the connection is closed only once none is left, so a
    // reconnection never frees it under a waiting request.
    std::mutex users_lock;
    std::condition_variable users_done;
    int web_users = 0;
    uint64_t round_trip_us = UINT64_MAX;  // the fastest status request's answer (vn_subject_round_trip)

    ~vn_subject_state() { OPENSSL_cleanse(master, sizeof master); }
};

// The subject is overdue when a read of this connection passed its
// deadline, or one of another connection of the same mount did (the group
// flag), until a read is answered again.
static void set_overdue(vn_subject *s, bool overdue)
{
    s->state->overdue = overdue;
    if (s->overdue_group)
        __atomic_store_n(s->overdue_group, overdue ? 1 : 0, __ATOMIC_RELEASE);
}

static bool is_overdue(const vn_subject *s)
{
    return s->state->overdue || (s->overdue_group && __atomic_load_n(s->overdue_group, __ATOMIC_ACQUIRE));
}

// ---------------------------------------------------------------- signals

vn_signal_block::vn_signal_block()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

vn_signal_block::~vn_signal_block()
{
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// ---------------------------------------------------------------- buffer cache

int vn_cache_init(vn_cache **cache, int n)
{
    if (!cache || *cache)
        return syserr("invalid cache slot");
    auto *c = static_cast<vn_cache *>(calloc(1, sizeof(vn_cache)));
    if (!c)
        return syserr("out of memory");
    int limit = n < 8 ? 8 : n;
    limit = (limit + 7) / 8 * 8;
    c->limit = limit;
    *cache = c;
    return 0;
}

int vn_cache_alloc(vn_cache *cache, vn_buffer **buffer)
{
    if (!cache || !buffer || *buffer)
        return syserr("invalid cache or buffer slot");
    if (cache->count > 0 && cache->list) {
        vn_buffer *head = cache->list;
        vn_buffer *last = head->prev;  // the most recently returned
        if (last == head) {
            cache->list = nullptr;
        } else {
            vn_buffer_remove(last);
        }
        cache->count--;
        last->length = 0;
        *buffer = last;
        return 0;
    }
    if (vn_buffer_init(buffer, 0))
        return syserr("failed to get new buffer from cache");
    return 0;
}

int vn_cache_free(vn_cache *cache, vn_buffer **buffer)
{
    if (!cache || !buffer || !*buffer)
        return syserr("invalid cache or buffer");
    vn_buffer *b = *buffer;
    *buffer = nullptr;
    if (cache->count >= cache->limit)
        return vn_buffer_deit(&b), 0;
    b->length = 0;
    if (!cache->list) {
        b->next = b->prev = b;
        cache->list = b;
    } else {
        vn_buffer_append(cache->list, b);
    }
    cache->count++;
    return 0;
}

int vn_cache_deit(vn_cache **cache)
{
    if (!cache || !*cache)
        return 1;
    vn_cache *c = *cache;
    while (c->list) {
        vn_buffer *head = c->list;
        vn_buffer *next = head->next == head ? nullptr : head->next;
        vn_buffer_remove(head);
        vn_buffer_deit(&head);
        c->list = next;
    }
    free(c);
    *cache = nullptr;
    return 0;
}

// ---------------------------------------------------------------- configuration

int vn_subject_cfg_init(vn_subject_cfg **cfg, vn_syslog *log)
{
    if (!cfg || *cfg)
        return syserr("invalid subject configuration slot");
    auto *c = static_cast<vn_subject_cfg *>(calloc(1, sizeof(vn_subject_cfg)));
    if (!c)
        return syserr("out of memory");
    c->log = log;
    c->timeout = VN_SUBJECT_TIMEOUT_MS;
    c->message_size = VN_MESSAGE_SIZE;
    *cfg = c;
    return 0;
}

int vn_subject_cfg_set_cdb(vn_subject_cfg *cfg, vn_subject_cdb cdb)
{
    if (!cfg)
        return syserr("invalid subject configuration");
    cfg->cdb = cdb;
    return 0;
}

int vn_subject_cfg_set_auto(vn_subject_cfg *cfg)
{
    if (!cfg)
        return syserr("invalid subject configuration");
    cfg->flags |= VN_SUBJECT_AUTO_PILOT;
    return 0;
}

int vn_subject_cfg_deit(vn_subject_cfg **cfg)
{
    if (!cfg || !*cfg)
        return 1;
    free(*cfg);
    *cfg = nullptr;
    return 0;
}

// ---------------------------------------------------------------- records

int vn_subject_info_deit(vn_subject_info **info)
{
    if (!info || !*info)
        return 1;
    vn_json_obj_deit(&(*info)->json);
    delete *info;
    *info = nullptr;
    return 0;
}

int vn_subject_target_free(vn_target_entry **entry)
{
    if (!entry || !*entry)
        return 1;
    vn_string_free(&(*entry)->name);
    delete *entry;
    *entry = nullptr;
    return 0;
}

int vn_subject_target_list_free(vn_target_entry **entries, uint64_t count)
{
    if (!entries || !*entries)
        return 1;
    for (uint64_t i = 0; i < count; i++)
        vn_string_free(&(*entries)[i].name);
    delete[] * entries;
    *entries = nullptr;
    return 0;
}

// ---------------------------------------------------------------- subject client

// VN_CHANNEL_VERSION=1 keeps the examiner to the first channel version
// (benchmarks compare both versions over one installation); it cannot go
// below the installation's minimum.
static int first_version_only(vn_cfg *cfg)
{
    const char *forced = getenv("VN_CHANNEL_VERSION");
    if (!forced || strcmp(forced, "1") != 0)
        return 0;
    if (cfg->minimum_protocol > VN_PROTOCOL_1)
        return syserr("first channel version asked for, but the installation's minimum is %d", cfg->minimum_protocol);
    return vn_cfg_set_protocols(cfg, VN_PROTOCOL_1, VN_PROTOCOL_1);
}

// The subject's identity, once its proof verified: the recorded one only
// when the subject cache records one; any other is refused before a
// request is sent. Without a record the fingerprint is logged.
static int subject_identity(vn_web *, const unsigned char *key, void *user)
{
    auto *s = static_cast<vn_subject *>(user);
    vn_subject_state *st = s->state;
    char proved[VN_FINGERPRINT_SIZE], recorded[VN_FINGERPRINT_SIZE];
    if (vn_identity_fingerprint(key, proved))
        return 1;
    const char *name = st->name.empty() ? "(not in the subject cache)" : st->name.c_str();
    if (!st->reconnecting) {
        memcpy(st->key, key, VN_IDENTITY_PUBLIC_LENGTH);
        st->has_key = true;
    }
    if (!st->pinned) {
        syserr("subject %s has no recorded identity; its channel proved identity %s", name, proved);
        return 0;
    }
    if (CRYPTO_memcmp(key, st->pin, VN_IDENTITY_PUBLIC_LENGTH) == 0)
        return 0;
    memcpy(st->proved, key, VN_IDENTITY_PUBLIC_LENGTH);
    __atomic_store_n(&st->mismatch, 1, __ATOMIC_RELEASE);
    vn_identity_fingerprint(st->pin, recorded);
    return syserr("refusing subject %s: its identity %s does not match the recorded %s", name, proved, recorded);
}

int vn_subject_set_pin(vn_subject *subject, const char *name, const unsigned char *key)
{
    if (!subject || !name)
        return syserr("invalid subject object or name");
    vn_lock_guard guard(subject->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock subject object");
    if (subject->web)
        return syserr("subject is already connected");
    try {
        subject->state->name = name;
    } catch (...) {
        return syserr("out of memory");
    }
    subject->state->pinned = key != nullptr;
    if (key)
        memcpy(subject->state->pin, key, VN_IDENTITY_PUBLIC_LENGTH);
    return 0;
}

int vn_subject_pin_refused(vn_subject *subject, char *proved)
{
    if (!subject || !proved)
        return 0;
    vn_lock_guard guard(subject->lock.mutex);
    proved[0] = 0;
    if (!guard.held() || !subject->state->refused)
        return 0;
    if (__atomic_load_n(&subject->state->mismatch, __ATOMIC_ACQUIRE))
        vn_identity_fingerprint(subject->state->proved, proved);
    return 1;
}

// The user's account of a refused pinned subject, like a changed host key:
// which subject, the identity it proved and the one recorded. proved is
// null for a first-version channel, which proves none.
static void report_pin_refusal(vn_subject *s, const unsigned char *proved)
{
    vn_subject_state *st = s->state;
    st->refused = true;
    char seen[VN_FINGERPRINT_SIZE], recorded[VN_FINGERPRINT_SIZE];
    vn_identity_fingerprint(st->pin, recorded);
    if (proved && vn_identity_fingerprint(proved, seen) == 0) {
        vn_syslog_log(s->log, VN_LOG_DIAGNOSTIC,
                      "The identity of subject %s has changed: it proved %s, but the subject cache records %s. "
                      "Refusing the connection: another machine may be posing as the subject.\n",
                      st->name.c_str(), seen, recorded);
        return;
    }
    syserr("refusing subject %s: a first-version channel proves no identity, and %s is recorded", st->name.c_str(),
           recorded);
    vn_syslog_log(s->log, VN_LOG_DIAGNOSTIC,
                  "Subject %s answered over the first channel version, which proves no identity, but the subject "
                  "cache records its identity %s. Refusing the connection.\n",
                  st->name.c_str(), recorded);
}

int vn_subject_init(vn_subject **subject, vn_subject_cfg *cfg)
{
    if (!subject || *subject || !cfg || !cfg->log)
        return syserr("invalid subject slot or configuration");
    auto *s = static_cast<vn_subject *>(calloc(1, sizeof(vn_subject)));
    if (!s)
        return syserr("out of memory");
    s->flags = cfg->flags;
    s->log = cfg->log;
    s->timeout = cfg->timeout;
    s->read_timeout = cfg->read_timeout;
    if (s->read_timeout == 0) {
        const vn_settings *settings = nullptr;
        s->read_timeout = (vn_settings_get_(&settings) == 0 ? settings->read_timeout : VN_READ_TIMEOUT_DEFAULT) * 1000;
    }
    s->read_memory = cfg->read_memory;
    if (s->read_memory == 0) {
        const vn_settings *settings = nullptr;
        s->read_memory = (vn_settings_get_(&settings) == 0 ? settings->read_memory : VN_READ_MEMORY_DEFAULT) << 20;
    }
    s->cdb = cfg->cdb;
    s->message_size = cfg->message_size;
    s->notify = cfg->notify;
    s->notify_data = cfg->notify_data;
    s->state = new (std::nothrow) vn_subject_state;
    // The stack holds a whole message and its tag, with room to spare.
    if (!s->state || vn_lock_init(&s->lock) || vn_buffer_init(&s->request, VN_PTC_HEADER_LENGTH) ||
        vn_db_init(&s->db, nullptr) || vn_cfg_init(&s->cfg) ||
        vn_cfg_set_caller(s->cfg, vn_subject_protocol, s->message_size + 4096) || vn_cfg_set_settings(s->cfg, 0) ||
        vn_cfg_load_identity(s->cfg, VN_IDENTITY_PATH, subject_identity, s) || first_version_only(s->cfg) ||
        ((s->flags & VN_SUBJECT_AUTO_PILOT) && vn_cache_init(&s->cache, VN_SUBJECT_CACHE_LIMIT))) {
        vn_subject_deit(&s);
        return syserr("failed to create subject object");
    }
    *subject = s;
    return 0;
}

// Retired requests are out of the tree and no longer held: the receiving
// thread released each when its pass ended.
static void free_retired(vn_subject *s)
{
    for (vn_task *t : s->state->retired)
        vn_task_deit(&t);
    s->state->retired.clear();
}

int vn_subject_deit(vn_subject **subject)
{
    if (!subject || !*subject)
        return 1;
    vn_subject *s = *subject;
    if (s->monitor_thread)
        vn_subject_stop_monitor(s);
    if (s->web)
        vn_subject_stop(s);
    if (s->state) {
        for (pending_read *op : s->state->reads) {
            vn_task_deit(&op->task);
            vn_buffer_deit(&op->buffer);
            delete op;
        }
        s->state->reads.clear();
        free_retired(s);
        delete s->state;
    }
    vn_json_obj_deit(&s->credentials);
    vn_cache_deit(&s->cache);
    vn_cfg_deit(&s->cfg);
    vn_db_deit(&s->db);
    vn_buffer_deit(&s->request);
    if (s->lock.mutex)
        vn_lock_deit(&s->lock);
    free(s);
    *subject = nullptr;
    return 0;
}

int vn_subject_fail(vn_subject *subject)
{
    if (!subject)
        return syserr("invalid subject object");
    __atomic_store_n(&subject->failed, 1, __ATOMIC_RELEASE);
    vn_web *web = __atomic_load_n(&subject->web, __ATOMIC_ACQUIRE);
    if (web)
        return vn_web_conn_fail(web);
    return 0;
}

// Takes the connection out of the object under its lock and closes it
// without the lock: closing joins the receive thread, which may be waiting
// for the lock in the message handler.
static int drop_web(vn_subject *s)
{
    vn_web *web = nullptr;
    {
        vn_lock_guard guard(s->lock.mutex);
        if (!guard.held())
            return syserr("failed to lock subject object");
        vn_json_obj_deit(&s->credentials);
        web = s->web;
        __atomic_store_n(&s->web, nullptr, __ATOMIC_RELEASE);
    }
    if (!web)
        return 0;
    // A waiting request sees the connection gone within a second
    // (wait_for_response) and lets go of it.
    {
        std::unique_lock<std::mutex> users(s->state->users_lock);
        s->state->users_done.wait(users, [s] { return s->state->web_users == 0; });
    }
    vn_web_deit(&web);
    return 0;
}

// The subject's connection for a request that waits on it, under the
// subject lock; every web_take is followed by one web_release.
static vn_web *web_take(vn_subject *s)
{
    if (!s->web)
        return nullptr;
    std::lock_guard<std::mutex> users(s->state->users_lock);
    ++s->state->web_users;
    return s->web;
}

static void web_release(vn_subject *s)
{
    std::lock_guard<std::mutex> users(s->state->users_lock);
    if (--s->state->web_users == 0)
        s->state->users_done.notify_all();
}

// True when the connection a request went down is no longer the subject's:
// it was lost and is being closed, and nothing will answer on it.
static bool web_dropped(vn_subject *s, vn_web *web)
{
    return __atomic_load_n(&s->web, __ATOMIC_ACQUIRE) != web;
}

static int close_connection(vn_subject *s)
{
    if (drop_web(s))
        return 1;
    // The receive thread has ended: every request still out can be freed.
    vn_lock_guard guard(s->lock.mutex);
    for (pending_read *op : s->state->reads) {
        vn_task_deit(&op->task);
        if (s->cache)
            vn_cache_free(s->cache, &op->buffer);
        else
            vn_buffer_deit(&op->buffer);
        delete op;
    }
    s->state->reads.clear();
    s->state->held = 0;
    s->state->overdue = false;
    free_retired(s);
    return 0;
}

// What a kept master was derived from: SHA-256 of the credentials (so
// other credentials never find it).
static int master_key(const vn_string *username, const vn_string *password, std::string *key)
{
    std::string input(username->text, username->length);
    input.append(1, ':').append(password->text, password->length);
    unsigned char digest[32];
    unsigned int n = 0;
    int ok = EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha256(), nullptr);
    OPENSSL_cleanse(input.data(), input.size());
    if (ok != 1)
        return syserr("failed to digest the credentials");
    char hex[2 * sizeof digest + 1];
    vn_hex_encode(digest, sizeof digest, hex);
    key->assign(hex);
    return 0;
}

// The login request of a connection: the user name and password on a
// first-version channel; on a second-version one the user name, the uuid
// that salts the verifier and the proof of that verifier over this
// connection's binding, so the password never reaches the subject.
static int login_body(vn_subject *s, vn_web *web, const vn_string *username, const vn_string *password,
                      const vn_string *uuid, vn_json_obj **body)
{
    vn_msg_login login{};
    login.username = username->text ? username->text : "";
    login.username_length = username->length;
    if (web->unique->version != VN_PROTOCOL_2) {
        login.password = password->text ? password->text : "";
        login.password_length = password->length;
        if (vn_msg_login_build(&login, body))
            return syserr("failed to build the login request");
        return 0;
    }
    const char *uuid_text = uuid && uuid->text ? uuid->text : "";
    uint64_t uuid_length = uuid && uuid->text ? uuid->length : 0;
    unsigned char binding[VN_KEY2_BINDING_LENGTH], proof[VN_LOGIN_PROOF_LENGTH], verifier[VN_VERIFIER_LENGTH];
    char proof_hex[2 * VN_LOGIN_PROOF_LENGTH + 1];
    std::string key;
    int rc = master_key(username, password, &key);
    if (rc == 0 && (!s->state->has_master || s->state->master_key != key)) {
        rc = !s->cfg->has_channel_key ||
             vn_verifier_master_from_credentials(username->text, username->length, password->text, password->length,
                                                 s->cfg->channel_key, s->state->master);
        s->state->has_master = rc == 0;
        s->state->master_key = key;
    }
    rc = rc || vn_verifier_from_master(s->state->master, uuid_text, uuid_length, verifier) ||
         vn_key2_binding_(web, binding) || vn_login_proof(verifier, binding, proof);
    OPENSSL_cleanse(verifier, sizeof verifier);
    if (rc == 0) {
        vn_hex_encode(proof, sizeof proof, proof_hex);
        login.uuid = uuid_text;
        login.uuid_length = uuid_length;
        login.proof = proof_hex;
        login.proof_length = 2 * VN_LOGIN_PROOF_LENGTH;
        rc = vn_msg_login_build(&login, body);
    }
    OPENSSL_cleanse(proof, sizeof proof);
    OPENSSL_cleanse(proof_hex, sizeof proof_hex);
    if (rc)
        return syserr("failed to build the login proof");
    return 0;
}

// Connects and logs in; on failure only the connection is dropped, so the
// reads of a reconnection stay pending.
static int open_session(vn_subject *subject, const char *url, const vn_string *username, const vn_string *password,
                        const vn_string *uuid)
{
    if (!subject || !url || !username || !password || !username->text || !password->text)
        return syserr("invalid subject object, url or credentials");
    if (uuid && uuid->text && uuid->length && !vn_uuid_is_valid(uuid->text, uuid->length))
        return syserr("invalid subject uuid");
    int result = 0;
    {
        vn_lock_guard guard(subject->lock.mutex);
        if (!guard.held())
            return syserr("failed to lock subject object");
        if (subject->web)
            return syserr("subject is already connected");
        __atomic_store_n(&subject->failed, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&subject->state->mismatch, 0, __ATOMIC_RELEASE);
        subject->state->refused = false;
        vn_web *web = nullptr;
        int rc;
        {
            vn_signal_block block;  // the receive thread never takes the loop's signals
            rc = vn_web_init(&web, VN_WEB_CLIENT, url, subject->cfg, subject);
        }
        if (rc) {
            if (__atomic_load_n(&subject->state->mismatch, __ATOMIC_ACQUIRE))
                report_pin_refusal(subject, subject->state->proved);
            vn_syslog_log(subject->log, VN_LOG_DIAGNOSTIC, "Failed to connect to subject on %s.\n", url);
            result = 2;
        } else {
            __atomic_store_n(&subject->web, web, __ATOMIC_RELEASE);
            // A downgrade to the first version would bypass the pin.
            if (subject->state->pinned && web->unique->version != VN_PROTOCOL_2) {
                report_pin_refusal(subject, nullptr);
                result = 2;
            } else if (login_body(subject, web, username, password, uuid, &subject->credentials)) {
                result = 1;
            }
        }
    }
    if (result == 0 && vn_ptc_status_send_json(subject, VN_ES_SUBJECT_LOGIN, subject->credentials, "subject login")) {
        vn_syslog_log(subject->log, VN_LOG_DIAGNOSTIC, "Failed to log into subject on %s.\n", url);
        result = 3;
    }
    // Reads and their answers follow: the receiving thread spins for them
    // rather than sleep between answers (vn_sockbuf.h).
    if (result == 0) {
        vn_web *web = __atomic_load_n(&subject->web, __ATOMIC_ACQUIRE);
        if (web && web->unique)
            mg_set_receive_spin(web->unique->conn, vn_sockbuf_receive_spin());
    }
    if (result)
        drop_web(subject);
    return result;
}

int vn_subject_start(vn_subject *subject, const char *url, const vn_string *username, const vn_string *password,
                     const vn_string *uuid)
{
    int result = open_session(subject, url, username, password, uuid);
    if (result && subject)
        close_connection(subject);
    return result;
}

int vn_subject_share_overdue(vn_subject *subject, int *group)
{
    if (!subject)
        return syserr("invalid subject object");
    vn_lock_guard guard(subject->lock.mutex);
    subject->overdue_group = group;
    return 0;
}

int vn_subject_share_master(vn_subject *subject, vn_subject *from)
{
    if (!subject || !from || subject == from)
        return syserr("invalid subject objects");
    unsigned char master[VN_VERIFIER_MASTER_LENGTH];
    std::string key;
    {
        vn_lock_guard guard(from->lock.mutex);
        if (!guard.held() || !from->state->has_master)
            return 1;
        memcpy(master, from->state->master, sizeof master);
        key = from->state->master_key;
    }
    vn_lock_guard guard(subject->lock.mutex);
    if (guard.held()) {
        memcpy(subject->state->master, master, sizeof master);
        subject->state->master_key = key;
        subject->state->has_master = true;
    }
    OPENSSL_cleanse(master, sizeof master);
    return guard.held() ? 0 : 1;
}

int vn_subject_round_trip(vn_subject *subject, uint64_t *us)
{
    if (!subject || !us)
        return syserr("invalid subject object or round trip");
    vn_lock_guard guard(subject->lock.mutex);
    if (!guard.held() || subject->state->round_trip_us == UINT64_MAX)
        return 1;
    *us = subject->state->round_trip_us;
    return 0;
}

int vn_subject_stop(vn_subject *subject)
{
    if (!subject)
        return syserr("invalid subject object");
    return close_connection(subject);
}

// ---------------------------------------------------------------- requests

// Waits for the response of task, at most the request timeout: a second at
// a time, so a connection that is lost meanwhile ends the wait within a
// second (nothing would answer it). True once answered.
static bool wait_for_response(vn_subject *subject, vn_web *web, vn_task *task)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(subject->timeout);
    for (;;) {
        if (vn_cond_wait_timed(vn_task_cond(task), 1000) == 0)
            return true;
        if (__atomic_load_n(&web->disconnected, __ATOMIC_ACQUIRE) ||
            __atomic_load_n(&subject->failed, __ATOMIC_ACQUIRE) || web_dropped(subject, web) ||
            std::chrono::steady_clock::now() >= deadline)
            return vn_cond_wait_timed(vn_task_cond(task), 0) == 0;
    }
}

static void note_round_trip(vn_subject *subject, std::chrono::steady_clock::duration took)
{
    auto us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    vn_lock_guard guard(subject->lock.mutex);
    if (guard.held() && us < subject->state->round_trip_us)
        subject->state->round_trip_us = us;
}

// Sends a status request and waits for its response. info, when given, is
// filled by the subject information response.
static int status_request(vn_subject *subject, uint8_t opcode, vn_json_obj *body, const char *name,
                          vn_subject_info **info, bool fail_connection)
{
    if (!subject || !name)
        return syserr("invalid subject object or request name");
    pending_status status;
    vn_task *task = nullptr;
    vn_web *web = nullptr;
    auto sent = std::chrono::steady_clock::now();
    {
        vn_lock_guard guard(subject->lock.mutex);
        if (!guard.held())
            return syserr("failed to lock subject object");
        web = web_take(subject);
        vn_ptc_msg msg{};
        if (!web ||
            (body ? vn_ptc_res_json(subject->request, body, opcode, 0, &msg)
                  : vn_ptc_res_header(subject->request, opcode, 0, &msg)) ||
            vn_web_send_base(web, msg.data, msg.length, &task, nullptr, 0, &status) || !task) {
            if (web)
                web_release(subject);
            if (info)
                syserr("failed to send subject information request");
            else
                syserr("failed to send %s request", name);
            if (fail_connection)
                vn_subject_fail(subject);
            return 1;
        }
    }
    int result = 1;
    bool answered = wait_for_response(subject, web, task);
    if (answered)
        note_round_trip(subject, std::chrono::steady_clock::now() - sent);
    if (!answered) {
        if (info)
            syserr("timeout on subject information request");
        else
            syserr("timeout on %s response", name);
    } else if (info) {
        result = status.info ? 0 : syserr("failed to load subject information");
    } else {
        result = __atomic_load_n(&status.result, __ATOMIC_ACQUIRE);
    }
    if (result && fail_connection)
        vn_subject_fail(subject);
    vn_web_task_free(web, &task);
    web_release(subject);
    if (info) {
        if (result == 0)
            *info = status.info;
        else
            vn_subject_info_deit(&status.info);
    }
    return result;
}

int vn_ptc_status_send_json(vn_subject *subject, uint8_t opcode, vn_json_obj *body, const char *name)
{
    return status_request(subject, opcode, body, name, nullptr, true);
}

int vn_ptc_es_subject_info_req(vn_subject *subject, vn_subject_info **info)
{
    if (!info || *info)
        return syserr("invalid subject information slot");
    return status_request(subject, VN_ES_SUBJECT_INFO, nullptr, "subject information", info, false);
}

int vn_ptc_es_target_list_req(vn_subject *subject)
{
    return vn_ptc_status_send_json(subject, VN_ES_TARGET_LIST, nullptr, "target list");
}

static int id_request(vn_subject *subject, uint8_t opcode, uint64_t id, const char *name)
{
    vn_json_obj *body = nullptr;
    vn_msg_target target{id};
    if (vn_msg_target_build(&target, &body))
        return syserr("failed to create %s request", name);
    int rc = vn_ptc_status_send_json(subject, opcode, body, name);
    vn_json_obj_deit(&body);
    return rc;
}

int vn_subject_target_login(vn_subject *subject, uint64_t id)
{
    return id_request(subject, VN_ES_TARGET_LOGIN, id, "target login");
}

int vn_subject_target_logout(vn_subject *subject, uint64_t id)
{
    return id_request(subject, VN_ES_TARGET_LOGOUT, id, "target logout");
}

int vn_ptc_es_shutdown_req(vn_subject *subject)
{
    return vn_ptc_status_send_json(subject, VN_ES_SHUTDOWN, nullptr, "subject shutdown");
}

// Sends the hash request under the subject lock; 1 when it cannot go.
static int send_hash_request(vn_subject *s, const vn_msg_hash_req *req, pending_hash *hash, vn_task **task,
                             vn_web **web)
{
    vn_json_obj *body = nullptr;
    if (vn_msg_hash_req_build(req, &body))
        return syserr("failed to create target hash request");
    vn_lock_guard guard(s->lock.mutex);
    vn_ptc_msg msg{};
    *web = guard.held() ? web_take(s) : nullptr;
    int rc = !*web || vn_ptc_res_json(s->request, body, VN_ES_TARGET_HASH, 0, &msg) ||
             vn_web_send_base(*web, msg.data, msg.length, task, nullptr, 0, hash) || !*task;
    vn_json_obj_deit(&body);
    if (rc) {
        if (*web)
            web_release(s);
        return syserr("failed to send target hash request");
    }
    return 0;
}

// Waits for the hash's response while the subject keeps reporting and the
// connection stands; 1 when it ends otherwise.
static int wait_hash(vn_subject *s, vn_web *web, vn_task *task, pending_hash *hash)
{
    for (;;) {
        vn_cond_wait_timed(vn_task_cond(task), 1000);
        {
            vn_lock_guard guard(s->lock.mutex);
            if (hash->done)
                return 0;
            if (std::chrono::steady_clock::now() - hash->heard > std::chrono::milliseconds(s->timeout))
                return syserr("timeout on target hash response");
        }
        if (__atomic_load_n(&s->failed, __ATOMIC_ACQUIRE) || __atomic_load_n(&web->disconnected, __ATOMIC_ACQUIRE) ||
            web_dropped(s, web))
            return syserr("connection lost during target hash");
    }
}

int vn_subject_target_hash(vn_subject *subject, const vn_msg_hash_req *req, vn_subject_hash_cb progress, void *user,
                           vn_msg_hash_res *res)
{
    if (!subject || !req || !res)
        return syserr("invalid subject, hash request or result");
    {
        vn_lock_guard guard(subject->lock.mutex);
        if (!guard.held() || !subject->web || !subject->web->unique)
            return syserr("subject is not connected");
        if (subject->web->unique->version != VN_PROTOCOL_2)
            return VN_SUBJECT_HASH_FIRST_VERSION;
    }
    pending_hash hash;
    hash.progress = progress;
    hash.user = user;
    hash.heard = std::chrono::steady_clock::now();
    vn_task *task = nullptr;
    vn_web *web = nullptr;
    if (send_hash_request(subject, req, &hash, &task, &web))
        return 1;
    int rc = wait_hash(subject, web, task, &hash);
    vn_web_task_free(web, &task);  // waits for a handler still holding it
    web_release(subject);
    if (rc == 0)
        rc = hash.result;
    if (rc) {
        vn_msg_hash_res_deit(&hash.res);
        return 1;
    }
    *res = hash.res;
    return res->error ? VN_SUBJECT_HASH_REFUSED : 0;
}

// ---------------------------------------------------------------- target queries

namespace {

struct list_fill {
    vn_target_entry *entries;
    uint64_t count;
    uint64_t filled;
    int overflow;
};

int entry_copy(vn_target_entry *dst, const vn_db_target *rec)
{
    dst->name = {nullptr, 0};
    if (rec->name.length && vn_string_copy(&dst->name, rec->name.text, rec->name.length))
        return 1;
    dst->id = rec->id;
    dst->type = rec->type;
    dst->block_size = rec->block_size;
    dst->block_count = rec->block_count;
    return 0;
}

int list_fill_cb(const vn_db_target *rec, void *user)
{
    auto *fill = static_cast<list_fill *>(user);
    if (fill->filled >= fill->count) {
        fill->overflow = 1;
        return 1;
    }
    if (entry_copy(&fill->entries[fill->filled], rec))
        return 1;
    fill->filled++;
    return 0;
}

}  // namespace

int vn_subject_target_list(vn_subject *subject, vn_target_entry **entries, uint64_t *count)
{
    if (!subject || !entries || *entries || !count)
        return syserr("invalid paramaters");
    vn_lock_guard guard(subject->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock the subject object");
    uint64_t n = 0;
    if (vn_db_target_count_all(subject->db, &n))
        return syserr("failed to get the number of targets");
    *count = 0;
    if (n == 0)
        return 0;
    list_fill fill{new (std::nothrow) vn_target_entry[n](), n, 0, 0};
    if (!fill.entries)
        return syserr("out of memory");
    int rc = vn_db_target_select(subject->db, list_fill_cb, &fill);
    if (fill.overflow) {
        rc = syserr("target list overflow on %zu of %zu targets", size_t(fill.filled + 1), size_t(n));
    } else if (rc) {
        rc = syserr("failed to get the list of targets");
    }
    if (rc) {
        vn_subject_target_list_free(&fill.entries, fill.filled);
        return 1;
    }
    *entries = fill.entries;
    *count = fill.filled;
    return 0;
}

int vn_subject_target_by_name(vn_subject *subject, const char *name, uint64_t *id)
{
    if (!subject || !name || !id)
        return syserr("invalid paramaters");
    vn_target_entry *entries = nullptr;
    uint64_t count = 0;
    if (vn_subject_target_list(subject, &entries, &count))
        return 1;
    if (count == 0)
        return syserr("target list is empty");
    int rc = 1;
    size_t length = strlen(name);
    for (uint64_t i = 0; i < count; i++) {
        const vn_string &n = entries[i].name;
        if (n.length == length && (length == 0 || memcmp(n.text, name, length) == 0)) {
            *id = entries[i].id;
            rc = 0;
            break;
        }
    }
    vn_subject_target_list_free(&entries, count);
    if (rc)
        return syserr("failed to find target -- %s", name);
    return 0;
}

int vn_subject_target_id(vn_subject *subject, uint64_t id, vn_target_entry **entry)
{
    if (!subject || !entry || *entry)
        return syserr("invalid paramaters");
    vn_lock_guard guard(subject->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock the subject object");
    struct found {
        vn_target_entry *entry = nullptr;
        int failed = 0;
    } f;
    auto cb = [](const vn_db_target *rec, void *user) -> int {
        auto *fd = static_cast<found *>(user);
        if (fd->entry)
            return 0;
        fd->entry = new (std::nothrow) vn_target_entry();
        if (!fd->entry || entry_copy(fd->entry, rec)) {
            fd->failed = 1;
            return 1;
        }
        return 0;
    };
    vn_db_target_select_id(subject->db, cb, &f, id);
    if (f.failed || !f.entry) {
        vn_subject_target_free(&f.entry);
        return syserr("failed to search for target by '%d'", int(id));
    }
    *entry = f.entry;
    return 0;
}

int vn_subject_target_walk(vn_subject *subject, vn_subject_target_cb callback, void *data)
{
    if (!subject || !callback)
        return syserr("invalid paramaters");
    vn_target_entry *entries = nullptr;
    uint64_t count = 0;
    if (vn_subject_target_list(subject, &entries, &count))
        return 1;
    int rc = 0;
    for (uint64_t i = 0; i < count && rc == 0; i++)
        rc = callback(&entries[i], data);
    vn_subject_target_list_free(&entries, count);
    return rc;
}

// ---------------------------------------------------------------- reads

int vn_subject_target_read_auto(vn_subject *subject, uint64_t id, uint64_t offset, uint64_t size, void *user)
{
    if (!subject)
        return syserr("invalid subject object");
    vn_buffer *buffer = nullptr;
    {
        vn_lock_guard guard(subject->lock.mutex);
        if (!guard.held())
            return syserr("failed to lock subject object");
        if (!(subject->flags & VN_SUBJECT_AUTO_PILOT) || !subject->cache)
            return syserr("auto pilot must be set by calling vn_examiner_cfg_set_auto_pilot");
        if (vn_cache_alloc(subject->cache, &buffer))
            return 1;
    }
    vn_task *pending = nullptr;
    if (vn_subject_target_read(subject, id, offset, size, buffer, &pending, user)) {
        vn_lock_guard guard(subject->lock.mutex);
        vn_cache_free(subject->cache, &buffer);
        return 1;
    }
    return 0;
}

int vn_subject_target_read(vn_subject *subject, uint64_t id, uint64_t offset, uint64_t size, vn_buffer *buffer,
                           vn_task **pending, void *user)
{
    if (!subject || !buffer || !pending || *pending)
        return syserr("invalid paramaters");
    auto *op = new (std::nothrow) pending_read;
    if (!op)
        return syserr("out of memory");
    op->buffer = buffer;
    op->user = user;
    op->sent = std::chrono::steady_clock::now();
    op->deadline = op->sent + std::chrono::milliseconds(subject->read_timeout);
    op->target = uint32_t(id);
    op->offset = offset;
    op->size = size;
    vn_lock_guard guard(subject->lock.mutex);
    if (!guard.held()) {
        delete op;
        return syserr("failed to lock subject object");
    }
    vn_web *web = subject->web;
    vn_ptc_msg msg{};
    vn_msg_read_req read{uint32_t(id), offset, size, subject->message_size - VN_PTC_HEADER_LENGTH};
    int rc = 0;
    if (subject->state->reconnecting && id <= UINT32_MAX) {
        // Sent once the connection is back (vn_subject_reissue).
        try {
            subject->state->reads.insert(op);
        } catch (...) {
            delete op;
            return syserr("out of memory");
        }
        return 0;
    }
    if (!web || id > UINT32_MAX) {
        rc = syserr("failed to create target read request");
    } else if (vn_msg_read_req_build(subject->request, &read, &msg)) {
        rc = syserr("failed to create target read request");
    } else {
        try {
            subject->state->reads.insert(op);
        } catch (...) {
            delete op;
            vn_subject_fail(subject);
            return syserr("out of memory");
        }
        if (vn_web_send_base(web, msg.data, msg.length, &op->task, buffer, 0, op)) {
            if (subject->reconnect_cb && !subject->state->violation) {
                // The connection is being lost: the read waits for the next.
                vn_task_deit(&op->task);
                vn_web_conn_fail(web);
                return 0;
            }
            subject->state->reads.erase(op);
            rc = syserr("failed to send target read request");
        }
    }
    if (rc) {
        delete op;
        vn_subject_fail(subject);
        return 1;
    }
    *pending = op->task;
    return 0;
}

int vn_subject_set_reconnect(vn_subject *subject, int (*callback)(void *data), void *data)
{
    if (!subject)
        return syserr("invalid subject object");
    vn_lock_guard guard(subject->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock subject object");
    subject->reconnect_data = data;
    subject->reconnect_cb = callback;
    return 0;
}

int vn_subject_detach(vn_subject *subject)
{
    if (!subject)
        return syserr("invalid subject object");
    {
        vn_lock_guard guard(subject->lock.mutex);
        if (!guard.held())
            return syserr("failed to lock subject object");
        vn_subject_state *st = subject->state;
        st->reconnecting = true;
        // A subject without a recorded identity must come back with the
        // one it proved at mount time.
        if (!st->pinned && st->has_key) {
            memcpy(st->pin, st->key, VN_IDENTITY_PUBLIC_LENGTH);
            st->pinned = true;
        }
    }
    if (drop_web(subject))
        return 1;
    // The receive thread has ended: reads start again from their first byte;
    // those already answered (timed out) only waited for a late response.
    vn_lock_guard guard(subject->lock.mutex);
    vn_subject_state *st = subject->state;
    for (auto it = st->reads.begin(); it != st->reads.end();) {
        pending_read *op = *it;
        vn_task_deit(&op->task);
        st->held -= op->held;
        op->held = op->received = op->empty = 0;
        if (op->buffer)
            op->buffer->length = 0;
        if (!op->done) {
            ++it;
            continue;
        }
        it = st->reads.erase(it);
        if (subject->cache)
            vn_cache_free(subject->cache, &op->buffer);
        else
            vn_buffer_deit(&op->buffer);
        delete op;
    }
    free_retired(subject);
    st->overdue = false;
    return 0;
}

int vn_subject_reopen(vn_subject *subject, const char *url, const vn_string *username, const vn_string *password,
                      const vn_string *uuid)
{
    return open_session(subject, url, username, password, uuid);
}

int vn_subject_reissue(vn_subject *subject)
{
    if (!subject)
        return syserr("invalid subject object");
    vn_lock_guard guard(subject->lock.mutex);
    if (!guard.held() || !subject->web)
        return syserr("subject is not connected");
    auto now = std::chrono::steady_clock::now();
    for (pending_read *op : subject->state->reads) {
        if (op->done || op->task)
            continue;
        vn_ptc_msg msg{};
        vn_msg_read_req read{op->target, op->offset, op->size, subject->message_size - VN_PTC_HEADER_LENGTH};
        op->sent = now;
        op->deadline = now + std::chrono::milliseconds(subject->read_timeout);
        if (vn_msg_read_req_build(subject->request, &read, &msg) ||
            vn_web_send_base(subject->web, msg.data, msg.length, &op->task, op->buffer, 0, op)) {
            vn_task_deit(&op->task);
            return syserr("failed to send target read request again");
        }
    }
    subject->state->reconnecting = false;
    return 0;
}

int vn_subject_reconnecting(vn_subject *subject)
{
    if (!subject)
        return 0;
    vn_lock_guard guard(subject->lock.mutex);
    return guard.held() && subject->state->reconnecting;
}

int vn_subject_identity_changed(vn_subject *subject)
{
    if (!subject)
        return 0;
    vn_lock_guard guard(subject->lock.mutex);
    return guard.held() && subject->state->refused;
}

int vn_subject_fail_reads(vn_subject *subject, uint32_t status)
{
    if (!subject)
        return syserr("invalid subject object");
    vn_lock_guard guard(subject->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock subject object");
    // A reconnection that gave up: later reads fail instead of waiting.
    subject->state->reconnecting = false;
    for (pending_read *op : subject->state->reads) {
        if (op->done)
            continue;
        op->done = 1;
        if (subject->cdb)
            subject->cdb(nullptr, 0, op->user, status);
    }
    return 0;
}

// ---------------------------------------------------------------- message handler

namespace {

int load_targets(vn_subject *s, vn_json_obj *json)
{
    vn_msg_target_list list{};
    int rc = 0;
    vn_db *db = nullptr;
    if (vn_msg_target_list_parse(json, &list) || vn_db_init(&db, nullptr))
        rc = 1;
    for (uint64_t i = 0; rc == 0 && i < list.count; i++) {
        vn_json_obj *element = nullptr;
        vn_db_target rec{};
        if (vn_json_arr_get_object(list.targets, &element, i) || vn_db_target_load(&rec, element) ||
            vn_db_target_insert(db, &rec))
            rc = 1;
        vn_json_obj_deit(&element);
    }
    vn_msg_target_list_deit(&list);
    if (rc) {
        vn_db_deit(&db);
        return syserr("failed to load target list");
    }
    vn_db_deit(&s->db);
    s->db = db;
    return 0;
}

// The pending request of the message being handled, when it is of kind.
template <typename T> T *current_pending(vn_web *web, vn_task **task, int kind)
{
    void *user = nullptr;
    if (vn_web_task(web, task) || vn_task_get_user_data_(*task, &user) || !user)
        return nullptr;
    if (*static_cast<int *>(user) != kind)
        return nullptr;
    return static_cast<T *>(user);
}

// How a response is laid out, and how its status is taken.
enum class response_form {
    status,        // header and optional JSON; a failure status answers the request too
    info,          // header and the subject object; only success answers it
    notification,  // header and {"messages": [...]}, unasked
    read,          // the read form of the header and the fragment's data
    hash,          // header and JSON for a pending target hash, any status
};

// A response that passed validate_response: what its handler may rely on.
struct es_response {
    vn_ptc_req msg{};             // the decoded header and JSON (all but reads)
    vn_msg_notification notes{};  // notifications: every element checked
    vn_msg_read_res read{};       // reads
    vn_task *task = nullptr;      // the request it answers (all but notifications)
    pending_status *status = nullptr;
    pending_read *op = nullptr;
    pending_hash *hash = nullptr;
    // A read whose last fragment arrived, answered once the subject's lock
    // is let go (finish_read): the reply copies its data to the kernel,
    // while the FUSE threads need the lock to send their reads.
    pending_read *finished = nullptr;
    iovec pieces[2]{};
    int pieces_count = 0;

    ~es_response()
    {
        vn_msg_notification_deit(&notes);
        vn_ptc_req_deit(&msg);
    }
};

struct es_response_rule;
typedef int (*es_response_handler)(vn_subject *s, vn_web *web, const es_response_rule &rule, es_response &res);

int handle_status(vn_subject *s, vn_web *web, const es_response_rule &rule, es_response &res);
int handle_info(vn_subject *s, vn_web *web, const es_response_rule &rule, es_response &res);
int handle_notification(vn_subject *s, vn_web *web, const es_response_rule &rule, es_response &res);
int handle_read(vn_subject *s, vn_web *web, const es_response_rule &rule, es_response &res);
int handle_hash(vn_subject *s, vn_web *web, const es_response_rule &rule, es_response &res);
int handle_hash_progress(vn_subject *s, vn_web *web, const es_response_rule &rule, es_response &res);

// Everything a subject may send to the examiner. Each response answers a
// pending request of its kind; notifications come unasked; any other
// opcode ends the connection.
struct es_response_rule {
    uint8_t opcode;
    const char *name;
    response_form form;
    uint32_t also_success;                            // a non-zero status that still means success
    int (*loader)(vn_subject *s, vn_json_obj *json);  // takes in the body of a successful response
    es_response_handler handler;
};

// clang-format off
constexpr es_response_rule ES_RESPONSES[] = {
    // opcode                 name                   form                          also success                loader        handler
    {VN_ES_TARGET_LIST_RES,   "target list",         response_form::status,        0,                          load_targets, handle_status},
    {VN_ES_TARGET_LOGIN_RES,  "target login",        response_form::status,        VN_ES_TARGET_LOGIN_ALREADY, nullptr,      handle_status},
    {VN_ES_TARGET_LOGOUT_RES, "target logout",       response_form::status,        0,                          nullptr,      handle_status},
    {VN_ES_SUBJECT_LOGIN_RES, "subject login",       response_form::status,        0,                          nullptr,      handle_status},
    {VN_ES_SHUTDOWN_RES,      "subject shutdown",    response_form::status,        0,                          nullptr,      handle_status},
    {VN_ES_ECHO_RES,          "subject echo",        response_form::status,        0,                          nullptr,      handle_status},
    {VN_ES_SUBJECT_INFO_RES,  "subject information", response_form::info,          0,                          nullptr,      handle_info},
    {VN_ES_NOTIFICATION,      "notification",        response_form::notification,  0,                          nullptr,      handle_notification},
    {VN_ES_TARGET_READ_RES,   "target read",         response_form::read,          0,                          nullptr,      handle_read},
    {VN_ES_TARGET_HASH_RES,   "target hash",         response_form::hash,          0,                          nullptr,      handle_hash},
    {VN_ES_TARGET_HASH_PROGRESS, "hash progress",    response_form::hash,          0,                          nullptr,      handle_hash_progress},
};
// clang-format on

// Why a response was refused; each ends the connection.
constexpr uint32_t REFUSED_DECODE = 1;    // the message does not parse in its rule's form
constexpr uint32_t REFUSED_STATUS = 2;    // a failure status where only success answers
constexpr uint32_t REFUSED_UNASKED = 3;   // no pending request of its kind waits for it
constexpr uint32_t REFUSED_FRAGMENT = 4;  // a read fragment that does not continue its read
constexpr uint32_t REFUSED_EMPTY = 5;     // one empty non-final fragment too many for its read
constexpr uint32_t REFUSED_MEMORY = 6;    // more data than the pending reads may hold

// A notification's messages, every one of them checked.
uint32_t validate_notes(es_response &res)
{
    if (vn_msg_notification_parse(res.msg.json, &res.notes))
        return REFUSED_DECODE;
    for (uint64_t i = 0; i < res.notes.count; i++) {
        vn_msg_note note{};
        if (vn_msg_notification_at(&res.notes, i, &note))
            return REFUSED_DECODE;
    }
    return 0;
}

// A successful fragment must continue its pending read exactly: it starts
// at the next byte not yet received and stays within the size asked for.
// Fragments after the last find no pending read (it is retired with its
// last fragment). A failure carries no data for the reader, so only its
// status is taken.
bool fragment_continues(const pending_read &op, const vn_msg_read_res &read)
{
    if (read.error != 0)
        return true;
    return read.offset >= op.offset && read.offset - op.offset == op.received && read.count <= op.size - op.received;
}

// What a non-final fragment costs: an empty one counts against its read
// (also one that already failed, so a stream of them never goes on), and
// only the data of a read still open is joined and kept.
uint32_t fragment_affordable(const vn_subject &s, const pending_read &op, const vn_msg_read_res &read)
{
    if (read.error != 0 || (read.flags & VN_READ_LAST))
        return 0;
    if (read.count == 0)
        return op.empty < VN_SUBJECT_EMPTY_FRAGMENTS ? 0 : REFUSED_EMPTY;
    if (op.done)
        return 0;
    return read.count <= s.read_memory - s.state->held ? 0 : REFUSED_MEMORY;
}

// The one check before any handler: the message parses in its rule's form
// (lengths against the bytes present, members with their types), its
// status is one its rule accepts, it answers a request of its kind that
// waits, and a read fragment continues that read. 0 with res filled, else
// the reason to end the connection.
uint32_t validate_response(vn_subject *s, vn_web *web, const es_response_rule &rule, unsigned char *data,
                           uint64_t length, es_response &res)
{
    if (rule.form == response_form::read) {
        if (vn_msg_read_res_parse(data, length, &res.read))
            return REFUSED_DECODE;
        res.op = current_pending<pending_read>(web, &res.task, PENDING_READ);
        if (!res.op || !s->state->reads.count(res.op))
            return REFUSED_UNASKED;
        if (!fragment_continues(*res.op, res.read))
            return REFUSED_FRAGMENT;
        return fragment_affordable(*s, *res.op, res.read);
    }
    if (vn_ptc_req_init(&res.msg, data, length))
        return REFUSED_DECODE;
    if (rule.form == response_form::notification)
        return validate_notes(res);
    if (rule.form == response_form::hash) {
        res.hash = current_pending<pending_hash>(web, &res.task, PENDING_HASH);
        return res.hash && !res.hash->done ? 0 : REFUSED_UNASKED;
    }
    if (rule.form == response_form::info && (res.msg.header->error != 0 || !res.msg.json))
        return REFUSED_STATUS;
    res.status = current_pending<pending_status>(web, &res.task, PENDING_STATUS);
    if (!res.status || res.status->info)
        return REFUSED_UNASKED;
    return 0;
}

const char *refusal_text(uint32_t reason)
{
    switch (reason) {
    case REFUSED_DECODE: return "failed to load %s response";
    case REFUSED_STATUS: return "failed to load %s object";
    case REFUSED_UNASKED: return "failed to get task node and user data for %s response";
    case REFUSED_EMPTY: return "%s response is one empty fragment too many for its read";
    case REFUSED_MEMORY: return "%s response exceeds the memory pending reads may hold";
    default: return "%s response does not continue its read";
    }
}

int handle_status(vn_subject *s, vn_web *, const es_response_rule &rule, es_response &res)
{
    uint32_t error = res.msg.header->error;
    int result;
    if (error == 0 || (rule.also_success && error == rule.also_success)) {
        result = rule.loader ? rule.loader(s, res.msg.json) : 0;
    } else {
        syserr("%s request failed on %x; %.*s", rule.name, error, int(res.msg.error_length),
               res.msg.error ? res.msg.error : "");
        result = 1;
    }
    __atomic_store_n(&res.status->result, result, __ATOMIC_RELEASE);
    if (vn_cond_signal(vn_task_cond(res.task))) {
        syserr("failed to sync task node");
        return VN_CORE_FAIL;
    }
    return VN_CORE_DONE;
}

int handle_info(vn_subject *, vn_web *, const es_response_rule &, es_response &res)
{
    auto *info = new (std::nothrow) vn_subject_info();
    if (!info) {
        syserr("failed to load subject information object");
        return VN_CORE_FAIL;
    }
    info->json = res.msg.json;
    res.msg.json = nullptr;
    if (vn_db_subject_load(&info->record, info->json)) {
        vn_subject_info_deit(&info);
        syserr("failed to load subject information object");
        return VN_CORE_FAIL;
    }
    res.status->info = info;
    if (vn_cond_signal(vn_task_cond(res.task))) {
        syserr("failed to sync task node on subject information request");
        return VN_CORE_FAIL;
    }
    return VN_CORE_DONE;
}

int handle_notification(vn_subject *s, vn_web *, const es_response_rule &, es_response &res)
{
    for (uint64_t i = 0; s->notify && i < res.notes.count; i++) {
        vn_msg_note note{};
        vn_msg_notification_at(&res.notes, i, &note);  // checked by validate_notes
        s->notify(s->notify_data, note.tag, note.text, note.length);
    }
    return VN_CORE_DONE;
}

// Takes a finished read out of the books: its buffer goes back to the cache
// and its request out of the tree; the request itself is freed at the next
// message, once the transport has released it.
int retire_read(vn_subject *s, vn_web *web, pending_read *op)
{
    s->state->reads.erase(op);
    s->state->held -= op->held;
    {
        vn_lock_guard guard(web->lock.mutex);
        if (!guard.held())
            return 1;
        if (web->unique && web->unique->tree)
            vn_tree_delete(web->unique->tree, op->task);
    }
    int rc = 0;
    try {
        s->state->retired.push_back(op->task);
    } catch (...) {
        rc = 1;  // left to the tree's owner; never freed while held
    }
    if (s->cache)
        vn_cache_free(s->cache, &op->buffer);
    else
        vn_buffer_deit(&op->buffer);
    delete op;
    return rc;
}

int handle_read(vn_subject *s, vn_web *web, const es_response_rule &, es_response &res)
{
    const vn_msg_read_res &read = res.read;
    pending_read *op = res.op;
    vn_task *task = res.task;
    uint32_t status = read.error;
    uint64_t count = read.count;
    bool last = read.flags & VN_READ_LAST;
    int rc = VN_CORE_DONE;
    // The subject answers reads again (an empty non-final fragment is no answer).
    if (status != 0 || count > 0 || last)
        set_overdue(s, false);
    if (status != 0) {
        vn_syslog_log(s->log, VN_LOG_DIAGNOSTIC, "Error code %x on target read response.\n", status);
        if (!op->done) {
            op->done = 1;
            if (s->cdb && s->cdb(nullptr, 0, op->user, status)) {
                syserr("failed to complete cdb");
                rc = VN_CORE_FAIL;
            }
        }
        if (vn_cond_signal(vn_task_cond(task))) {
            syserr("failed to complete target read request");
            rc = VN_CORE_FAIL;
        }
        if (status != VN_ES_E_IO)
            rc = VN_CORE_FAIL;
    } else {
        op->received += count;
        // Fragments before the last are joined in the read's buffer; the
        // last is handed on from the receive buffer, after them.
        if (!op->done && !last && count > 0) {
            if (vn_task_write(task, read.data, count)) {
                syserr("failed to copy buffer");
                return VN_CORE_FAIL;
            }
            op->held += count;
            s->state->held += count;
        }
        if (!last && count == 0)
            op->empty++;
        if (last) {
            if (!op->done) {
                // Done now, so no failure, deadline or reconnection answers
                // or sends it meanwhile; finish_read answers and retires it.
                op->done = 1;
                unsigned char *joined = nullptr;
                uint64_t n = 0;
                vn_task_get_buffer_(task, &joined, &n);
                if (n > 0)
                    res.pieces[res.pieces_count++] = {joined, n};
                if (count > 0)
                    res.pieces[res.pieces_count++] = {const_cast<unsigned char *>(read.data), count};
                res.finished = op;
                return rc;
            }
            if (vn_cond_signal(vn_task_cond(task))) {
                syserr("failed to complete target read request");
                rc = VN_CORE_FAIL;
            }
        }
    }
    if (last && retire_read(s, web, op)) {
        syserr("failed to free buffer and task object");
        rc = VN_CORE_FAIL;
    }
    return rc;
}

int signal_hash(vn_task *task)
{
    if (vn_cond_signal(vn_task_cond(task))) {
        syserr("failed to sync task node on target hash request");
        return VN_CORE_FAIL;
    }
    return VN_CORE_DONE;
}

int handle_hash(vn_subject *, vn_web *, const es_response_rule &, es_response &res)
{
    pending_hash *h = res.hash;
    h->done = 1;
    h->result = vn_msg_hash_res_parse(&res.msg, &h->res);
    if (h->result)
        syserr("failed to load target hash response");
    return signal_hash(res.task);
}

int handle_hash_progress(vn_subject *, vn_web *, const es_response_rule &, es_response &res)
{
    pending_hash *h = res.hash;
    vn_msg_hash_progress p{};
    if (res.msg.header->error != 0 || vn_msg_hash_progress_parse(res.msg.json, &p)) {
        syserr("failed to load hash progress");
        return VN_CORE_FAIL;
    }
    h->heard = std::chrono::steady_clock::now();
    if (h->progress)
        h->progress(h->user, p.done, p.length, p.rate);
    return signal_hash(res.task);
}

// Answers a read handle_read finished, without the subject's lock (the
// pieces lie in the read's buffer and in the receive buffer, both kept until
// the pass ends), then retires it under the lock again. op is done, so the
// deadline, failure and reconnection paths leave it alone meanwhile, and
// only this thread retires it (a reconnection first waits for this thread
// to end).
int finish_read(vn_subject *s, vn_web *web, es_response &res)
{
    pending_read *op = res.finished;
    int rc = VN_CORE_DONE;
    if (s->cdb && s->cdb(res.pieces, res.pieces_count, op->user, 0)) {
        syserr("failed to complete cdb");
        rc = VN_CORE_FAIL;
    }
    if (vn_cond_signal(vn_task_cond(res.task))) {
        syserr("failed to complete target read request");
        rc = VN_CORE_FAIL;
    }
    vn_lock_guard guard(s->lock.mutex);
    if (!guard.held() || retire_read(s, web, op)) {
        syserr("failed to free buffer and task object");
        rc = VN_CORE_FAIL;
    }
    if (rc == VN_CORE_FAIL && guard.held())
        s->state->violation = true;
    return rc;
}

// One message of the subject through ES_RESPONSES (vn_dispatch.h).
struct es_conversation {
    vn_subject *s;
    vn_web *web;
    unsigned char *data;
    uint64_t length;
    es_response res;

    int unknown(uint8_t opcode)
    {
        syserr("detected invalid opcode %u", unsigned(opcode));
        return VN_CORE_FAIL;
    }
    uint32_t validate(const es_response_rule &rule) { return validate_response(s, web, rule, data, length, res); }
    uint32_t handle(const es_response_rule &rule, int *result)
    {
        *result = rule.handler(s, web, rule, res);
        return 0;
    }
    int refuse(const es_response_rule &rule, uint32_t reason)
    {
        syserr(refusal_text(reason), rule.name);
        return VN_CORE_FAIL;
    }
};

}  // namespace

int vn_subject_protocol(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    void *user = nullptr;
    if (!web || vn_web_user_data_(web, &user) || !user) {
        syserr("failed to get subject object");
        return VN_CORE_FAIL;
    }
    auto *s = static_cast<vn_subject *>(user);
    if (vn_lock_acquire(s->lock.mutex)) {
        syserr("failed to lock subject object");
        return VN_CORE_FAIL;
    }
    // Requests retired while handling earlier messages are released by now:
    // only this thread holds requests, and its earlier passes have ended.
    free_retired(s);
    es_conversation conversation{s, web, data, length, {}};
    int rc = vn_dispatch(ES_RESPONSES, data && length > 0 ? data[0] : 0, conversation);
    if (rc == VN_CORE_FAIL)
        s->state->violation = true;
    if (vn_lock_release(s->lock.mutex)) {
        syserr("failed to unlock subject object");
        rc = VN_CORE_FAIL;
    }
    if (conversation.res.finished && finish_read(s, web, conversation.res) != VN_CORE_DONE)
        rc = VN_CORE_FAIL;
    return rc;
}

// ---------------------------------------------------------------- monitor

namespace {

// Fails every read whose deadline has passed and, while the subject is
// overdue, every read that waited the grace (see vn_examiner.h). A late
// response, should the subject come back, is dropped like that of any
// finished read.
void expire_reads(vn_subject *s)
{
    vn_lock_guard guard(s->lock.mutex);
    // A reconnection's own time limit governs the reads meanwhile.
    if (!guard.held() || s->state->reconnecting)
        return;
    auto now = std::chrono::steady_clock::now();
    for (pending_read *op : s->state->reads)
        if (!op->done && now >= op->deadline)
            set_overdue(s, true);
    if (!is_overdue(s))
        return;
    auto grace = std::chrono::milliseconds(VN_SUBJECT_OVERDUE_GRACE_MS);
    for (pending_read *op : s->state->reads) {
        if (op->done || (now < op->deadline && now < op->sent + grace))
            continue;
        op->done = 1;
        if (s->cdb)
            s->cdb(nullptr, 0, op->user, VN_SUBJECT_READ_TIMED_OUT);
    }
}

// A lost connection that may be won back: not stopped, not ended by this
// side, not a subject that broke the protocol.
// The callback and its data are taken under the subject lock: the mount
// installs them while the monitor already runs.
bool may_reconnect(vn_subject *s, int (**callback)(void *), void **data)
{
    if (__atomic_load_n(&s->monitor_stop, __ATOMIC_ACQUIRE) || __atomic_load_n(&s->failed, __ATOMIC_ACQUIRE))
        return false;
    // A message that failed its authentication or the protocol's checks is
    // no lost connection: evidence from that subject, or across that
    // network, is not read on.
    vn_web *web = __atomic_load_n(&s->web, __ATOMIC_ACQUIRE);
    if (web && __atomic_load_n(&web->refused, __ATOMIC_ACQUIRE))
        return false;
    vn_lock_guard guard(s->lock.mutex);
    if (!guard.held() || s->state->violation || !s->reconnect_cb)
        return false;
    *callback = s->reconnect_cb;
    *data = s->reconnect_data;
    return true;
}

void *monitor_main(void *arg)
{
    auto *s = static_cast<vn_subject *>(arg);
    vn_web *web = s->web;
    for (;;) {
        vn_cond_wait_timed(web->cond, 1000);
        // The event is also used during key negotiation; only a real failure,
        // or the stop, ends the watch.
        if (__atomic_load_n(&s->monitor_stop, __ATOMIC_ACQUIRE) || __atomic_load_n(&s->failed, __ATOMIC_ACQUIRE) ||
            __atomic_load_n(&web->disconnected, __ATOMIC_ACQUIRE)) {
            int (*reconnect)(void *) = nullptr;
            void *data = nullptr;
            if (!may_reconnect(s, &reconnect, &data) || reconnect(data) != 0)
                break;
            web = __atomic_load_n(&s->web, __ATOMIC_ACQUIRE);
            continue;
        }
        expire_reads(s);
    }
    if (s->monitor_cb)
        s->monitor_cb(s->monitor_data);
    return nullptr;
}

}  // namespace

// Wakes a monitor waiting on the connection so it sees the stop at once.
// The connection is read under the subject lock, which a reconnection
// holds while it connects: the lock is only tried then, since the monitor
// looks at the stop between attempts and at least once a second anyway.
static void wake_monitor(vn_subject *subject)
{
    for (int i = 0; i < 20; i++) {
        if (pthread_mutex_trylock(subject->lock.mutex) == 0) {
            if (subject->web)
                vn_web_conn_fail(subject->web);
            pthread_mutex_unlock(subject->lock.mutex);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int vn_subject_start_monitor(vn_subject *subject, void (*callback)(void *data), void *data)
{
    if (!subject || !subject->web || !subject->web->cond)
        return syserr("invalid web object");
    if (subject->monitor_thread)
        return syserr("monitor is already running");
    subject->monitor_cb = callback;
    subject->monitor_data = data;
    __atomic_store_n(&subject->monitor_stop, 0, __ATOMIC_RELEASE);
    vn_signal_block block;
    if (vn_thread_init(&subject->monitor_thread) || vn_thread_start(subject->monitor_thread, monitor_main, subject)) {
        vn_thread_deit(&subject->monitor_thread);
        return syserr("failed to monitor the subject connection");
    }
    return 0;
}

int vn_subject_stop_monitor(vn_subject *subject)
{
    if (!subject || !subject->monitor_thread)
        return syserr("monitor is not running");
    __atomic_store_n(&subject->monitor_stop, 1, __ATOMIC_RELEASE);
    wake_monitor(subject);
    int rc = vn_thread_join(subject->monitor_thread);
    vn_thread_deit(&subject->monitor_thread);
    return rc;
}

int vn_monitor_init(vn_monitor **monitor, vn_subject *subject)
{
    if (!monitor || *monitor || !subject)
        return syserr("invalid monitor slot or subject");
    auto *m = static_cast<vn_monitor *>(calloc(1, sizeof(vn_monitor)));
    if (!m)
        return syserr("out of memory");
    m->subject = subject;
    if (vn_lock_init(&m->lock)) {
        free(m);
        return syserr("failed to create monitor object");
    }
    if (vn_subject_start_monitor(subject, vn_monitor_cb, m)) {
        vn_lock_deit(&m->lock);
        free(m);
        return 1;
    }
    *monitor = m;
    return 0;
}

int vn_monitor_deit(vn_monitor **monitor)
{
    if (!monitor || !*monitor)
        return 1;
    vn_monitor *m = *monitor;
    vn_subject_stop_monitor(m->subject);
    vn_lock_deit(&m->lock);
    free(m);
    *monitor = nullptr;
    return 0;
}

int vn_monitor_set_tid(vn_monitor *monitor, const pthread_t *thread)
{
    if (!monitor)
        return syserr("invalid monitor object");
    vn_lock_guard guard(monitor->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock monitor object");
    if (thread) {
        monitor->thread = *thread;
        monitor->has_thread = 1;
    } else {
        monitor->has_thread = 0;
    }
    return 0;
}

int vn_monitor_get_status(vn_monitor *monitor)
{
    if (!monitor)
        return 1;
    vn_lock_guard guard(monitor->lock.mutex);
    return monitor->status;
}

void vn_monitor_cb(void *data)
{
    auto *m = static_cast<vn_monitor *>(data);
    // Reads still waiting for the lost subject are answered as read errors
    // before the loop is ended: once it has ended the kernel could only tell
    // their readers that the mount is gone.
    vn_subject_fail_reads(m->subject, VN_ES_E_IO);
    // A counted use: a stop of the subject meanwhile waits before it frees
    // the connection.
    vn_web *web = nullptr;
    {
        vn_lock_guard subject(m->subject->lock.mutex);
        if (subject.held())
            web = web_take(m->subject);
    }
    vn_lock_guard guard(m->lock.mutex);
    if (m->has_thread)
        pthread_kill(m->thread, SIGTERM);
    if (web && web->unique && web->unique->tree)
        vn_tree_deit_sync(web->unique->tree);
    if (web)
        web_release(m->subject);
    m->status = 1;
}
