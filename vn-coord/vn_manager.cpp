#include "vn_manager.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vn_b64.h"
#include "vn_dhparam.h"
#include "vn_dispatch.h"
#include "vn_error.h"
#include "vn_identity.h"
#include "vn_misc.h"
#include "vn_mount_owner.h"
#include "vn_msg.h"
#include "vn_platform.h"
#include "vn_protocol.h"
#include "vn_pwd.h"
#include "vn_scope.h"
#include "vn_unix.h"
#include "vn_verifier.h"
#include "vn_web_key2.h"

int vn_mgrerr = 0;
int (*vn_manager_clock)(uint64_t *now) = vn_get_system_time;

typedef std::array<unsigned char, VN_VERIFIER_LENGTH> verifier_array;

struct vn_manager_slow {
    // The gate: slow requests running, in all and per address (an address
    // is listed only while it has one running).
    std::mutex gate;
    unsigned pool = 2, per_address = 1;
    unsigned running = 0;
    std::map<std::string, unsigned> per_peer;
    // When each address's refusals were last logged, and how many were
    // refused since without a line.
    struct noted {
        std::chrono::steady_clock::time_point at;
        uint64_t quiet;
    };
    std::map<std::string, noted> logged;
    // The master of every subject's verifier (vn_verifier.h), derived once
    // from the credentials the coordinator started with, before it serves.
    verifier_array master{};
    ~vn_manager_slow() { OPENSSL_cleanse(master.data(), master.size()); }
};

// Each registered subject's pinned identity: uuid to the base64 of the
// public key its first second-version start proved.
//
// A first contact must be on disk before its start is answered, but the
// file holds every pin, so it is written without the coordinator lock and
// once for all the first contacts waiting at that moment: each asks for a
// generation, and one of them writes the newest for all.
struct vn_manager_pins {
    std::string path;  // where they are kept
    std::map<std::string, std::string> by_uuid;
    // The file's members as text, kept as pins are added (an erase makes it
    // stale: it is made again from by_uuid before the next write).
    std::string members;
    bool members_stale = true;
    uint64_t changed = 0;  // generation of by_uuid (under the coordinator lock)
    std::mutex io;         // the fields below
    std::condition_variable written_cv;
    uint64_t written = 0;  // the newest generation on disk
    uint64_t failed = 0;   // the newest generation whose write failed
    bool writing = false;
    // The file itself: written in generation order, an older text never
    // replaces a newer one (a forget may write while a batch is under way).
    std::mutex file;
    uint64_t on_disk = 0;
};

namespace {

// The most addresses whose refusals are remembered.
constexpr size_t LOGGED_MAX = 4096;

const char *error_text(uint32_t code)
{
    switch (code) {
    case VN_MGR_E_CONTEXT: return "failed to get manager context";
    case VN_MGR_E_DATABASE: return "failed to access internal database";
    case VN_MGR_E_DECODE: return "failed to decode the request object";
    case VN_MGR_E_SUBJECT: return "failed to load the subject from request";
    case VN_MGR_E_UUID: return "failed to assign a uuid to the subject";
    case VN_MGR_E_ADDRESS: return "failed to verify subject address";
    case VN_MGR_E_TIME: return "failed to verify subject time and date";
    case VN_MGR_E_AUTH: return "failed to authenticate";
    case VN_MGR_E_LIST: return "failed to serialized subject list";
    default: return "failed on general exception";
    }
}

// The host text of the listening URL (none when it listens on every address).
const char *listen_host(vn_manager *m)
{
    return m->url && m->url->host ? m->url->host : "";
}

int send_message(vn_web *web, const vn_ptc_msg &msg)
{
    uint32_t tag = 0;
    if (vn_web_tag_(web, &tag))
        return 1;
    return vn_web_send_base(web, msg.data, msg.length, nullptr, nullptr, tag, nullptr);
}

int send_json(vn_web *web, uint8_t opcode, vn_json_obj *body)
{
    vn_buffer *buffer = nullptr;
    vn_ptc_msg msg{};
    if (vn_web_message_buffer_(web, &buffer) || vn_ptc_res_json(buffer, body, opcode, 0, &msg))
        return 1;
    return send_message(web, msg);
}

// A successful answer of the start or secret request.
int send_answer(vn_web *web, uint8_t opcode, const vn_msg_coord_res &answer)
{
    vn_buffer *buffer = nullptr;
    vn_ptc_msg msg{};
    if (vn_web_message_buffer_(web, &buffer) || vn_msg_coord_res_build(buffer, opcode, &answer, &msg))
        return 1;
    return send_message(web, msg);
}

int send_header(vn_web *web, uint8_t opcode)
{
    vn_buffer *buffer = nullptr;
    vn_ptc_msg msg{};
    if (vn_web_message_buffer_(web, &buffer) || vn_ptc_res_header(buffer, opcode, 0, &msg))
        return 1;
    return send_message(web, msg);
}

// The error response of a request: its response opcode, the code in the
// header, {"error": text}. Returns 1 so that callers can end with it.
int vn_ptc_ca_error_res(vn_web *web, uint8_t opcode, uint32_t code)
{
    vn_buffer *buffer = nullptr;
    vn_ptc_msg msg{};
    int rc = vn_web_message_buffer_(web, &buffer) || vn_msg_error_build(buffer, opcode, code, error_text(code), &msg) ||
             send_message(web, msg);
    if (rc)
        syserr("failed to send error response on error code %x", code);
    return 1;
}

std::string date_now()
{
    vn_text_holder date;
    uint64_t now = 0;
    if (vn_manager_clock(&now) || vn_acquire_system_date(now, &date.text, &date.length))
        return "coord";
    return std::string(date.text, date.length);
}

std::string date_of(uint64_t seconds)
{
    vn_text_holder date;
    if (vn_acquire_system_date(seconds, &date.text, &date.length))
        return "unknown";
    return std::string(date.text, date.length);
}

std::string field(const vn_string &s)
{
    return s.text ? std::string(s.text, s.length) : std::string();
}

std::string member(vn_json_obj *obj, const char *key)
{
    const char *text = nullptr;
    uint64_t length = 0;
    if (!obj || vn_json_obj_get_string(obj, key, &text, &length))
        return std::string();
    return std::string(text, length);
}

// A subject record from a request object. A uuid other than null must be a
// uuid text: it names the subject's directory in the cache.
int load_subject(vn_db_subject *rec, vn_json_obj *subject)
{
    if (vn_db_subject_load(rec, subject))
        return 1;
    if (rec->uuid.length && !vn_uuid_is_valid(rec->uuid.text, rec->uuid.length))
        return syserr("invalid subject uuid");
    return 0;
}

// ---------------------------------------------------------------- requests

// What the body of a request must carry before its handler runs.
enum class body_rule {
    subject_and_targets,  // {"subject": object, "targets": object}
    subject_member,       // {"subject": object, ...}
    subject_itself,       // the body is the subject object
    messages,             // {"messages": array}
};

// The coordinator lock as one request holds it: a handler may let it go
// before slow work; the request's end releases it only while it is held.
struct coord_hold {
    pthread_mutex_t *mutex = nullptr;
    bool held = false;
    int acquire()
    {
        held = vn_lock_acquire(mutex) == 0;
        return held ? 0 : 1;
    }
    int release()
    {
        if (!held)
            return 0;
        held = false;
        return vn_lock_release(mutex);
    }
};

// A request that passed validation: what its handler may rely on.
struct mgr_request {
    coord_hold *hold = nullptr;   // held when the handler starts
    bool turned_away = false;     // refused at the slow-request gate
    vn_json_obj *json = nullptr;  // the whole body
    vn_json_ptr subject;          // the subject object (owned handle), or null for notifications
    vn_json_ptr targets;          // start only
    std::string_view username;    // login only; empty when absent
    std::string_view password;
    struct notes_holder {
        vn_msg_notification n{};
        ~notes_holder() { vn_msg_notification_deit(&n); }
    } notes;  // notifications only
};

// A handler's result: 0, or the error code of the refusal to send.
typedef uint32_t (*mgr_handler)(vn_manager *m, vn_web *web, mgr_request &req);

uint32_t handle_start(vn_manager *m, vn_web *web, mgr_request &req);
uint32_t handle_stop(vn_manager *m, vn_web *web, mgr_request &req);
uint32_t handle_login(vn_manager *m, vn_web *web, mgr_request &req);
uint32_t handle_secret(vn_manager *m, vn_web *web, mgr_request &req);
uint32_t handle_notification(vn_manager *m, vn_web *web, mgr_request &req);
int vn_manager_update_subject_cache(vn_manager *m, vn_json_obj *subject, vn_json_obj *targets, int flag);
int write_json_atomic(vn_fcache *fc, vn_json_obj *obj, const char *name);

struct mgr_rule {
    uint8_t opcode;
    uint8_t response;  // 0: not answered
    const char *name;  // for the diagnostic of an unanswered request
    body_rule body;
    mgr_handler handler;
};

// Every request a subject may send. None needs an earlier login on the
// connection: the login request carries its credentials, and the others are
// served to any peer that completed the key negotiation. A failure ends
// the connection after its error response; other opcodes are ignored.
// clang-format off
constexpr mgr_rule MGR_RULES[] = {
    // request            response           name                     body                            handler
    {VN_MGR_START,        VN_MGR_START_RES,  "subject start",         body_rule::subject_and_targets, handle_start},
    {VN_MGR_STOP,         VN_MGR_STOP_RES,   "subject stop",          body_rule::subject_itself,      handle_stop},
    {VN_MGR_LOGIN,        VN_MGR_LOGIN_RES,  "subject login",         body_rule::subject_member,      handle_login},
    {VN_MGR_SECRET,       VN_MGR_SECRET_RES, "subject secret",        body_rule::subject_member,      handle_secret},
    {VN_MGR_NOTIFICATION, 0,                 "notification messages", body_rule::messages,            handle_notification},
};
// clang-format on

// A message released with its decoded JSON body.
struct decoded {
    vn_ptc_req req{};
    ~decoded() { vn_ptc_req_deit(&req); }
};

// The one validation point: header, JSON body and the members the rule
// names. 0 when the handler may run.
int validate_request(const mgr_rule &rule, unsigned char *data, uint64_t length, decoded &body, mgr_request &req)
{
    if (vn_ptc_req_init(&body.req, data, length) || !body.req.json)
        return 1;
    req.json = body.req.json;
    vn_msg_coord_req members{};
    int rc = 0;
    switch (rule.body) {
    case body_rule::subject_and_targets: rc = vn_msg_start_parse(req.json, &members); break;
    case body_rule::subject_member: rc = vn_msg_login_coord_parse(req.json, &members); break;
    case body_rule::subject_itself: return 0;
    case body_rule::messages: return vn_msg_notification_parse(req.json, &req.notes.n);
    }
    req.subject.reset(members.subject);
    req.targets.reset(members.targets);
    req.username = {members.username, members.username_length};
    req.password = {members.password, members.password_length};
    return rc;
}

// The subject a request names: the body's subject member, or the body.
vn_json_obj *subject_of(const mgr_request &req)
{
    return req.subject ? req.subject.get() : req.json;
}

int vn_manager_check_address(vn_web *web, vn_json_obj *subject)
{
    const char *claimed = nullptr;
    uint64_t claimed_length = 0;
    if (vn_json_obj_get_string(subject, "address", &claimed, &claimed_length))
        return syserr("failed to get subject address from start request object");
    vn_text_holder peer;
    if (vn_web_addr_remote_(web, &peer.text, &peer.length))
        return syserr("failed to get subject address from web object");
    if (claimed_length == peer.length && memcmp(claimed, peer.text, peer.length) == 0)
        return 0;
    std::string copy(claimed, claimed_length);
    syserr("address mismatch in start request and web object");
    syserr("address mismatch -- %s, %s", copy.c_str(), peer.text);
    if (vn_json_obj_string(subject, "address", peer.text, peer.length))
        return syserr("failed to write start request object");
    return 0;
}

// ---------------------------------------------------------------- pinned identities

// The identity this connection proved: base64 of its public key and its
// fingerprint. 1 for a first-version channel, which proves none.
int peer_identity(vn_web *web, std::string &key_b64, char *fingerprint)
{
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    if (!web->unique || web->unique->version != VN_PROTOCOL_2 || vn_web_peer_identity_(web, key, fingerprint))
        return 1;
    vn_text_holder text;
    if (vn_b64_encode_new_(key, sizeof key, &text.text, &text.length))
        return 1;
    key_b64.assign(text.text, text.length);
    return 0;
}

// The fingerprint of a pinned key ("unreadable" when it does not decode).
std::string pinned_fingerprint(const std::string &key_b64)
{
    unsigned char *raw = nullptr;
    uint64_t size = 0;
    char fingerprint[VN_FINGERPRINT_SIZE] = "unreadable";
    if (vn_b64_decode_new_(key_b64.data(), key_b64.size(), &raw, &size) == 0 && size == VN_IDENTITY_PUBLIC_LENGTH)
        vn_identity_fingerprint(raw, fingerprint);
    free(raw);
    return fingerprint;
}

const std::string *pin_of(vn_manager *m, const vn_string &uuid)
{
    auto it = m->pins->by_uuid.find(field(uuid));
    return it == m->pins->by_uuid.end() ? nullptr : &it->second;
}

// Whether this connection may speak for the subject: 0 when no key is
// pinned for its uuid or the connection proved that key; VN_MGR_E_AUTH
// (logged with both fingerprints) when it proved another key or none.
uint32_t pin_check(vn_manager *m, vn_web *web, const vn_db_subject &rec, const char *request)
{
    const std::string *pinned = pin_of(m, rec.uuid);
    if (!pinned)
        return 0;
    std::string key;
    char fingerprint[VN_FINGERPRINT_SIZE] = "none (channel version 1)";
    if (peer_identity(web, key, fingerprint) == 0 && key == *pinned)
        return 0;
    vn_text_holder peer;
    vn_web_addr_remote_(web, &peer.text, &peer.length);
    vn_syslog_log(m->output, VN_LOG_DIAGNOSTIC,
                  "[%s]: refusing %s of subject [%s] from host '%s': its identity %s does not match the recorded %s.\n",
                  date_now().c_str(), request, field(rec.uuid).c_str(), peer.text ? peer.text : "", fingerprint,
                  pinned_fingerprint(*pinned).c_str());
    return VN_MGR_E_AUTH;
}

// One JSON string: uuids and base64 keys need no escape, but a pin file
// edited by hand may hold anything.
void append_json_string(std::string &out, const std::string &text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void append_member(std::string &members, const std::string &uuid, const std::string &key)
{
    if (!members.empty())
        members += ", ";
    append_json_string(members, uuid);
    members += ": ";
    append_json_string(members, key);
}

// Records a pin (coordinator lock held).
void add_pin(vn_manager_pins *pins, const std::string &uuid, const std::string &key)
{
    bool known = pins->by_uuid.count(uuid) != 0;
    pins->by_uuid[uuid] = key;
    if (known)
        pins->members_stale = true;
    else if (!pins->members_stale)
        append_member(pins->members, uuid, key);
}

void drop_pin(vn_manager_pins *pins, const std::string &uuid)
{
    pins->by_uuid.erase(uuid);
    pins->members_stale = true;
}

// The pins as the text of one object, uuid to key (coordinator lock held).
void pins_text(vn_manager_pins *pins, std::string &out)
{
    if (pins->members_stale) {
        pins->members.clear();
        for (const auto &[uuid, key] : pins->by_uuid)
            append_member(pins->members, uuid, key);
        pins->members_stale = false;
    }
    out.reserve(pins->members.size() + 2);
    out.assign("{").append(pins->members).append("}");
}

// The pin file replaced atomically (0600) with text.
int write_pins(const std::string &path_text, const std::string &text)
{
    std::string dir = path_text.substr(0, path_text.rfind('/'));
    if (!dir.empty() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return syserr_win("failed to create directory -- %s", dir.c_str());
    const char *path = path_text.c_str();
    if (vn_write_file_atomic(path, text.data(), text.size(), 0600))
        return syserr_win("failed to replace file -- %s", path);
    return 0;
}

// The text of one generation, unless a newer one is on disk already.
int write_generation(vn_manager_pins *pins, uint64_t generation, const std::string &text)
{
    std::lock_guard<std::mutex> hold(pins->file);
    if (generation <= pins->on_disk)
        return 0;
    if (write_pins(pins->path, text))
        return 1;
    pins->on_disk = generation;
    return 0;
}

// Under the coordinator lock, all at once (start-up, forget).
int save_pins(vn_manager *m)
{
    std::string text;
    uint64_t generation = ++m->pins->changed;
    pins_text(m->pins, text);
    return write_generation(m->pins, generation, text);
}

// Puts the pins changed so far on disk, without the coordinator lock
// (hold is held on entry and on return): 0 once a write that includes
// this generation succeeded.
int persist_pins(vn_manager *m, coord_hold *hold)
{
    vn_manager_pins *pins = m->pins;
    uint64_t mine = ++pins->changed;
    if (hold->release())
        return 1;
    int rc = 0;
    std::unique_lock<std::mutex> io(pins->io);
    while (pins->written < mine && pins->failed < mine) {
        if (pins->writing) {
            pins->written_cv.wait(io);
            continue;
        }
        pins->writing = true;
        io.unlock();
        // Under the coordinator lock only the text is copied.
        std::string text;
        uint64_t generation = 0;
        int failed = hold->acquire();
        if (!failed) {
            generation = pins->changed;
            pins_text(pins, text);
            failed = hold->release();
        }
        failed = failed || write_generation(pins, generation, text);
        io.lock();
        pins->writing = false;
        if (failed)
            pins->failed = std::max(pins->failed, mine);
        else
            pins->written = std::max(pins->written, generation);
        pins->written_cv.notify_all();
    }
    rc = pins->written < mine;
    io.unlock();
    return hold->acquire() || rc;
}

// The pin file into the pins; a missing file is none pinned yet, an
// unreadable one fails the start (its pins would otherwise be lost).
int load_pins(vn_manager *m)
{
    const char *path = m->pins->path.c_str();
    struct stat st {};
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : syserr_win("failed to read pinned identities -- %s", path);
    vn_json_obj *raw = nullptr;
    vn_json_arr *keys = nullptr;
    uint64_t count = 0;
    if (!S_ISREG(st.st_mode) || vn_json_obj_decode_file(&raw, path))
        return syserr("failed to read pinned identities -- %s", path);
    vn_json_ptr obj(raw);
    if (vn_json_obj_keys(raw, &keys) || vn_json_arr_size(keys, &count)) {
        vn_json_arr_deit(&keys);
        return syserr("failed to read pinned identities -- %s", path);
    }
    for (uint64_t i = 0; i < count; i++) {
        const char *uuid = nullptr;
        uint64_t length = 0;
        if (vn_json_arr_get_string(keys, &uuid, &length, i) || !vn_uuid_is_valid(uuid, length))
            continue;
        std::string name(uuid, length), key = member(raw, name.c_str());
        if (pinned_fingerprint(key) == "unreadable")
            syserr("failed to read pinned identity -- %s", name.c_str());
        else
            add_pin(m->pins, name, key);
    }
    vn_json_arr_deit(&keys);
    return 0;
}

// A start's pin: the recorded key is kept; an unpinned subject over a
// second-version channel has its key recorded now (first contact). The
// subject object carries the pinned key as "identity", never one the
// agent sent.
int pin_start(vn_manager *m, vn_web *web, vn_json_obj *subject, const vn_db_subject &rec, coord_hold *hold)
{
    std::string uuid = field(rec.uuid);
    const std::string *pinned = pin_of(m, rec.uuid);
    if (!pinned) {
        std::string key;
        char fingerprint[VN_FINGERPRINT_SIZE];
        if (peer_identity(web, key, fingerprint) == 0) {
            add_pin(m->pins, uuid, key);
            if (persist_pins(m, hold)) {
                if (hold->held)
                    drop_pin(m->pins, uuid);
                return 1;
            }
            // Another connection may have changed the pins meanwhile.
            pinned = pin_of(m, rec.uuid);
            if (!pinned || *pinned != key)
                return 1;
            vn_syslog_log(m->output, VN_LOG_DIAGNOSTIC,
                          "[%s]: subject [%s] on host '%s' first contact, recorded its identity %s.\n",
                          date_now().c_str(), uuid.c_str(), field(rec.address).c_str(), fingerprint);
        }
    }
    vn_json_obj_remove(subject, "identity");
    if (pinned && vn_json_obj_string(subject, "identity", pinned->data(), pinned->size()))
        return syserr("failed to record subject identity");
    return 0;
}

// The identity a subject's channel proved, logged with each start.
void log_identity(vn_manager *m, vn_web *web, const vn_db_subject &rec)
{
    std::string key;
    char fingerprint[VN_FINGERPRINT_SIZE];
    if (peer_identity(web, key, fingerprint))
        return;
    vn_syslog_log(m->output, VN_LOG_DIAGNOSTIC, "[%s]: subject [%s] on host '%s' identity %s.\n", date_now().c_str(),
                  field(rec.uuid).c_str(), field(rec.address).c_str(), fingerprint);
}

uint32_t handle_start(vn_manager *m, vn_web *web, mgr_request &req)
{
    vn_json_obj *subject = req.subject.get();
    bool first = vn_json_obj_is_null(subject, "uuid") == 0;
    if (vn_manager_check_address(web, subject))
        return VN_MGR_E_ADDRESS;
    vn_db_subject rec{};
    if (load_subject(&rec, subject))
        return VN_MGR_E_SUBJECT;
    if (vn_manager_assign_uuid(subject, &rec))
        return VN_MGR_E_UUID;
    if (uint32_t refused = pin_check(m, web, rec, "a start"))
        return refused;
    if (pin_start(m, web, subject, rec, req.hold))
        return VN_MGR_E_DATABASE;
    int known = vn_db_subject_search(m->db, &rec.uuid);
    if (known == VN_DB_FAILED)
        return VN_MGR_E_DATABASE;
    if (known == VN_DB_ABSENT) {
        if (vn_db_subject_insert(m->db, &rec))
            return VN_MGR_E_DATABASE;
    } else {
        uint64_t now = 0;
        if (vn_manager_clock(&now))
            return VN_MGR_E_DATABASE;
        rec.seconds = now;
        if (vn_db_subject_time(m->db, &rec))
            return VN_MGR_E_DATABASE;
    }
    // Recorded before it is answered: an agent told it is registered must
    // be listed, so a failed write is an error the agent retries on.
    if (vn_manager_update_subject_cache(m, subject, req.targets.get(), 0)) {
        syserr("failed to update file cache");
        vn_db_subject_delete(m->db, &rec);
        return VN_MGR_E_DATABASE;
    }
    vn_msg_coord_res answer{};
    answer.uuid = rec.uuid.text;
    answer.uuid_length = rec.uuid.length;
    if (send_answer(web, VN_MGR_START_RES, answer)) {
        syserr("failed to subject start response to %s", listen_host(m));
        if (known == VN_DB_ABSENT) {
            // A subject that never heard it was registered is not listed.
            vn_db_subject_delete(m->db, &rec);
            vn_manager_update_subject_cache(m, subject, nullptr, 1);
        }
        return VN_MGR_E_GENERAL;
    }
    if (first)
        vn_syslog_log(m->output, VN_LOG_ONLINE, "[%s]: subject '%s' [%s] on host '%s' is online.\n", date_now().c_str(),
                      field(rec.hostname).c_str(), field(rec.platform).c_str(), field(rec.address).c_str());
    log_identity(m, web, rec);
    return 0;
}

// The address a subject registered from, when it has a row.
struct recorded_address {
    std::string address;
    bool found = false;
};

int copy_address(const vn_db_subject *rec, void *user)
{
    auto *out = static_cast<recorded_address *>(user);
    out->address = field(rec->address);
    out->found = true;
    return 1;
}

// Only the subject itself may take it offline: a stop must come from the
// address its registration was recorded with (the registering connection
// has it). 0 when the stop may proceed; a refusal is logged.
int stop_allowed(vn_manager *m, vn_web *web, const vn_db_subject &rec)
{
    recorded_address recorded;
    if (vn_db_subject_select_uuid(m->db, copy_address, &recorded, &rec.uuid) && !recorded.found)
        return 1;
    if (!recorded.found)
        return 0;  // no row: nothing of the subject's to end
    vn_text_holder peer;
    if (vn_web_addr_remote_(web, &peer.text, &peer.length))
        return syserr("failed to get subject address from web object");
    if (recorded.address == std::string(peer.text, peer.length))
        return 0;
    std::string uuid = field(rec.uuid);
    syserr("refused stop of subject %s registered from %s -- request from %s", uuid.c_str(), recorded.address.c_str(),
           peer.text);
    vn_syslog_log(m->output, VN_LOG_DIAGNOSTIC,
                  "[%s]: refused a stop of subject %s from '%s'; it registered from '%s'.\n", date_now().c_str(),
                  uuid.c_str(), peer.text, recorded.address.c_str());
    return 1;
}

uint32_t handle_stop(vn_manager *m, vn_web *web, mgr_request &req)
{
    vn_json_obj *subject = subject_of(req);
    vn_db_subject rec{};
    if (load_subject(&rec, subject))
        return VN_MGR_E_SUBJECT;
    if (vn_manager_assign_uuid(subject, &rec))
        return VN_MGR_E_UUID;
    if (uint32_t refused = pin_check(m, web, rec, "a stop"))
        return refused;
    if (stop_allowed(m, web, rec))
        return VN_MGR_E_AUTH;
    int known = vn_db_subject_search(m->db, &rec.uuid);
    if (known == VN_DB_FAILED || (known == VN_DB_FOUND && vn_db_subject_delete(m->db, &rec)))
        return VN_MGR_E_DATABASE;
    if (send_header(web, VN_MGR_STOP_RES)) {
        syserr("failed to send subject stop response to %s", listen_host(m));
        return VN_MGR_E_GENERAL;
    }
    vn_manager_update_subject(m, subject, nullptr, 1);
    vn_syslog_log(m->output, VN_LOG_OFFLINE, "[%s]: subject '%s' [%s] on host '%s' is offline.\n", date_now().c_str(),
                  field(rec.hostname).c_str(), field(rec.platform).c_str(), field(rec.address).c_str());
    return 0;
}

// Equal texts in time that does not depend on where they differ; the
// digests hide the lengths as well.
bool same_secret(const char *a, uint64_t a_length, const vn_string &b)
{
    unsigned char da[32], db[32];
    unsigned int n = 0;
    if (!EVP_Digest(a, a_length, da, &n, EVP_sha256(), nullptr) ||
        !EVP_Digest(b.text ? b.text : "", b.length, db, &n, EVP_sha256(), nullptr))
        return false;
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// The subject of a login or secret request as a record; its uuid is
// assigned when it is null.
int request_subject(mgr_request &req, vn_db_subject &rec)
{
    return load_subject(&rec, req.subject.get()) || vn_manager_assign_uuid(req.subject.get(), &rec);
}

// ---------------------------------------------------------------- slow requests

// Bytes that are wiped when they go.
struct verifier_bytes {
    verifier_array bytes{};
    ~verifier_bytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Whether a refusal of `peer` gets its line now, and how many went without
// one before it. Called under the gate's lock.
bool refusal_noted(vn_manager_slow *slow, const std::string &peer, uint64_t *quiet)
{
    auto now = std::chrono::steady_clock::now();
    auto window = std::chrono::seconds(VN_MANAGER_REFUSAL_LOG_SECONDS);
    auto it = slow->logged.find(peer);
    if (it != slow->logged.end() && now - it->second.at < window) {
        it->second.quiet++;
        return false;
    }
    if (it == slow->logged.end() && slow->logged.size() >= LOGGED_MAX) {
        std::erase_if(slow->logged, [&](const auto &entry) { return now - entry.second.at >= window; });
        if (slow->logged.size() >= LOGGED_MAX)
            return false;  // that many lines this minute already
    }
    vn_manager_slow::noted &entry = slow->logged[peer];
    *quiet = it == slow->logged.end() ? 0 : entry.quiet;
    entry = {now, 0};
    return true;
}

// One slow request's place at the gate, given back when it goes. A refused
// request holds none; its refusal is logged once a minute per address.
class slow_ticket {
public:
    slow_ticket(vn_manager *m, const char *peer) : slow_(m->slow), peer_(peer)
    {
        unsigned own = 0, all = 0;
        uint64_t quiet = 0;
        bool log = false;
        {
            std::lock_guard<std::mutex> hold(slow_->gate);
            auto it = slow_->per_peer.find(peer_);
            own = it == slow_->per_peer.end() ? 0 : it->second;
            all = slow_->running;
            admitted_ = own < slow_->per_address && all < slow_->pool;
            if (admitted_) {
                slow_->per_peer[peer_]++;
                slow_->running++;
            } else {
                log = refusal_noted(slow_, peer_, &quiet);
            }
        }
        if (log)
            vn_syslog_log(m->output, VN_LOG_DIAGNOSTIC,
                          "[%s]: refusing slow requests from '%s': %u of its own and %u in all are running "
                          "(%llu more refused in the minute before).\n",
                          date_now().c_str(), peer_.c_str(), own, all, static_cast<unsigned long long>(quiet));
    }
    ~slow_ticket()
    {
        if (!admitted_)
            return;
        std::lock_guard<std::mutex> hold(slow_->gate);
        slow_->running--;
        auto it = slow_->per_peer.find(peer_);
        if (it != slow_->per_peer.end() && --it->second == 0)
            slow_->per_peer.erase(it);
    }
    slow_ticket(const slow_ticket &) = delete;
    slow_ticket &operator=(const slow_ticket &) = delete;
    bool admitted() const { return admitted_; }

private:
    vn_manager_slow *slow_;
    std::string peer_;
    bool admitted_ = false;
};

// The refusal of a request the gate did not admit.
uint32_t turn_away(mgr_request &req)
{
    req.turned_away = true;
    return VN_MGR_E_GENERAL;
}

uint32_t handle_login(vn_manager *m, vn_web *web, mgr_request &req)
{
    vn_text_holder peer;
    if (vn_web_addr_remote_(web, &peer.text, &peer.length))
        return VN_MGR_E_GENERAL;
    slow_ticket ticket(m, peer.text);
    if (!ticket.admitted())
        return turn_away(req);
    vn_db_subject rec{};
    if (request_subject(req, rec))
        return VN_MGR_E_DECODE;
    bool ok = req.username.data() && req.password.data();
    // Both comparisons always run.
    bool user_ok = ok && same_secret(req.username.data(), req.username.size(), m->cfg->username);
    bool pass_ok = ok && same_secret(req.password.data(), req.password.size(), m->cfg->password);
    if (!(user_ok & pass_ok))
        return VN_MGR_E_AUTH;
    if (send_json(web, VN_MGR_LOGIN_RES, req.subject.get())) {
        syserr("failed to send subject login response to %s", listen_host(m));
        return VN_MGR_E_GENERAL;
    }
    return 0;
}

int vn_manager_sha512_secret(vn_manager *m, vn_json_obj **out)
{
    vn_buffer *raw = nullptr;
    if (vn_buffer_init(&raw, 8))
        return syserr("failed to create buffer object");
    std::unique_ptr<vn_buffer, void (*)(vn_buffer *)> buffer(raw, [](vn_buffer *b) {
        if (b->data)
            OPENSSL_cleanse(b->data, b->capacity);
        vn_buffer_deit(&b);
    });
    const vn_string &user = m->cfg->username, &pass = m->cfg->password;
    if ((user.length && vn_buffer_write(buffer.get(), user.text, user.length)) ||
        vn_buffer_write(buffer.get(), ":", 1) || (pass.length && vn_buffer_write(buffer.get(), pass.text, pass.length)))
        return syserr("failed to write secret into buffer object");
    vn_string input{reinterpret_cast<char *>(buffer->data), buffer->length};
    vn_string_holder hash;
    if (vn_sha512_hexify(&input, &hash.s))
        return syserr("failed to compute sha512 of secret");
    vn_json_obj *obj = nullptr;
    if (vn_json_obj_init(&obj))
        return syserr("failed to create object");
    if (vn_json_obj_string(obj, "hash", hash.s.text, hash.s.length)) {
        vn_json_obj_deit(&obj);
        return syserr("failed to map hash into object");
    }
    *out = obj;
    return 0;
}

// The agent learns what checks an examiner's login: on a second-version
// channel the subject's verifier, on a first-version one (allowed only by
// the settings) the credential digest first-version agents expect.
//
// A verifier is one HMAC of the master the coordinator derived when it
// started, so the answer costs no more than a lookup and is made under
// the coordinator lock like any other; nothing is derived for a uuid this
// coordinator did not register to the asking key.
uint32_t handle_secret(vn_manager *m, vn_web *web, mgr_request &req)
{
    vn_db_subject rec{};
    if (request_subject(req, rec))
        return VN_MGR_E_DECODE;
    // Who asked for the secret, and over which channel version.
    vn_text_holder peer;
    if (vn_web_addr_remote_(web, &peer.text, &peer.length))
        return VN_MGR_E_GENERAL;
    int version = web->unique ? web->unique->version : 0;
    if (uint32_t refused = pin_check(m, web, rec, "a secret request"))
        return refused;
    // A verifier is given only for a subject this coordinator registered
    // with the key this connection proved (pin_check compared them).
    if (version == 2 && !pin_of(m, rec.uuid)) {
        vn_syslog_log(m->output, VN_LOG_DIAGNOSTIC,
                      "[%s]: refusing a secret request for subject [%s] from '%s': no identity is recorded for it.\n",
                      date_now().c_str(), field(rec.uuid).c_str(), peer.text);
        return VN_MGR_E_UUID;
    }
    vn_syslog_log(m->output, VN_LOG_PROGRESS, "[%s]: secret request for subject [%.*s] from %s (channel version %d).\n",
                  date_now().c_str(), int(rec.uuid.length), rec.uuid.text ? rec.uuid.text : "", peer.text, version);
    vn_msg_coord_res answer{};
    answer.uuid = rec.uuid.text;
    answer.uuid_length = rec.uuid.length;
    char hex[2 * VN_VERIFIER_LENGTH + 1] = {0};
    vn_json_obj *raw = nullptr;
    int rc = 0;
    if (version == 2) {
        verifier_bytes verifier;
        rc = vn_verifier_from_master(m->slow->master.data(), rec.uuid.text, rec.uuid.length, verifier.bytes.data());
        vn_hex_encode(verifier.bytes.data(), verifier.bytes.size(), hex);
        answer.verifier = hex;
        answer.verifier_length = 2 * VN_VERIFIER_LENGTH;
    } else {
        rc =
            vn_manager_sha512_secret(m, &raw) || vn_json_obj_get_string(raw, "hash", &answer.hash, &answer.hash_length);
    }
    vn_json_ptr hash(raw);
    rc = rc || send_answer(web, VN_MGR_SECRET_RES, answer);
    OPENSSL_cleanse(hex, sizeof hex);
    return rc ? uint32_t(VN_MGR_E_GENERAL) : 0;
}

// Whether a key is pinned to a subject that is registered now (has a row).
bool pinned_to_registered(vn_manager *m, const std::string &key)
{
    for (const auto &[uuid, pinned] : m->pins->by_uuid) {
        if (pinned != key)
            continue;
        vn_string name{const_cast<char *>(uuid.data()), uuid.size()};
        if (vn_db_subject_search(m->db, &name) == VN_DB_FOUND)
            return true;
    }
    return false;
}

// Notifications name no subject: on a second-version channel the key the
// connection proved says whose they are, and only a registered subject's
// are logged. A refusal is logged with the host and the fingerprint, once
// a minute per address.
uint32_t notification_check(vn_manager *m, vn_web *web)
{
    if (!web->unique || web->unique->version != VN_PROTOCOL_2)
        return 0;
    std::string key;
    char fingerprint[VN_FINGERPRINT_SIZE] = "none";
    if (peer_identity(web, key, fingerprint) == 0 && pinned_to_registered(m, key))
        return 0;
    vn_text_holder peer;
    vn_web_addr_remote_(web, &peer.text, &peer.length);
    std::string host = peer.text ? peer.text : "";
    uint64_t quiet = 0;
    bool log = false;
    {
        std::lock_guard<std::mutex> hold(m->slow->gate);
        log = refusal_noted(m->slow, "notifications " + host, &quiet);
    }
    if (log)
        vn_syslog_log(m->output, VN_LOG_DIAGNOSTIC,
                      "[%s]: refusing notifications from host '%s': its identity %s is not recorded for a registered "
                      "subject (%llu more refused in the minute before).\n",
                      date_now().c_str(), host.c_str(), fingerprint, static_cast<unsigned long long>(quiet));
    return VN_MGR_E_AUTH;
}

// Each message is logged at its level; the first malformed one ends the
// request (those before it were logged).
uint32_t handle_notification(vn_manager *m, vn_web *web, mgr_request &req)
{
    if (uint32_t refused = notification_check(m, web))
        return refused;
    for (uint64_t i = 0; i < req.notes.n.count; i++) {
        vn_msg_note note{};
        if (vn_msg_notification_at(&req.notes.n, i, &note))
            return syserr("malform notification message");
        const char *text = note.text;
        uint64_t text_length = note.length;
        int64_t tag = note.tag;
        bool newline = text_length > 0 && text[text_length - 1] == '\n';
        vn_syslog_log(m->output, uint32_t(uint64_t(tag)), "%.*s%s", int(text_length), text, newline ? "" : "\n");
    }
    return 0;
}

// ---------------------------------------------------------------- cache files

// A state file of the directory we stand in, replaced atomically.
int write_json_atomic(vn_fcache *fc, vn_json_obj *obj, const char *name)
{
    vn_string_holder path;
    if (vn_fcache_filename2(fc, name, &path.s))
        return 1;
    vn_text_holder text;
    if (vn_json_obj_encode_(obj, &text.text, &text.length))
        return 1;
    uint64_t length = text.length > 0 ? text.length - 1 : 0;
    if (vn_write_file_atomic(path.s.text, text.text, length, 0600))
        return syserr_win("failed to replace file -- %s", path.s.text);
    return 0;
}

int remove_file(vn_fcache *fc, const char *name, const char *message)
{
    vn_string_holder path;
    if (vn_fcache_filename2(fc, name, &path.s))
        return 1;
    struct stat st {};
    if (lstat(path.s.text, &st) != 0)
        return errno == ENOENT ? 0 : syserr_win(message, path.s.text);
    if (unlink(path.s.text) != 0)
        return syserr_win(message, path.s.text);
    return 0;
}

// The examiner a target directory's records name, when they still name
// one: its pid, and the start time and program that prove the pid has not
// been reused since.
bool recorded_examiner(vn_fcache *fc, const char *name, pid_t *pid)
{
    vn_string_holder pid_path, start_path;
    uint64_t started = 0;
    if (vn_fcache_filename2(fc, VN_FCACHE_PID_FILE, &pid_path.s) ||
        vn_fcache_filename2(fc, VN_FCACHE_START_FILE, &start_path.s)) {
        syserr("failed to get pid file from target directory -- %s", name);
        return false;
    }
    if (vn_query_pid(&pid_path.s, pid)) {
        syserr("failed to get pid -- %s", name);
        return false;
    }
    if (vn_mount_owner_read_start(start_path.s.text, &started) || !vn_mount_owner_is_examiner(*pid, started)) {
        syserr("pid %d of target directory %s is no longer its examiner; removing its records", int(*pid), name);
        return false;
    }
    return true;
}

// Records of a target directory whose examiner is gone.
void remove_mount_records(vn_fcache *fc, const char *name)
{
    static const char *const files[] = {VN_FCACHE_PID_FILE, VN_FCACHE_PATH_FILE, VN_FCACHE_START_FILE};
    for (const char *file : files) {
        vn_string_holder path;
        if (vn_fcache_filename2(fc, file, &path.s) == 0 && unlink(path.s.text) && errno != ENOENT)
            syserr_win("failed to remove record -- %s/%s", name, file);
    }
}

// Visits one entry of a subject directory that is going away: a target
// directory's examiner gets SIGTERM when the records prove it is ours. A
// broken entry is logged and skipped; the walk always goes on.
int vn_manager_update_subject_cache_cb(vn_fcache *fc, const char *name, void *)
{
    if (strcmp(name, VN_FCACHE_SUBJECT_FILE) == 0 || strcmp(name, VN_FCACHE_TARGETS_FILE) == 0 || name[0] == '.')
        return 0;
    if (vn_fcache_push_dir2(fc, name)) {
        syserr("failed to push target directory -- %s", name);
        return 0;
    }
    pid_t pid = 0;
    bool ours = recorded_examiner(fc, name, &pid);
    if (!ours)
        remove_mount_records(fc, name);
    if (vn_fcache_pop_dir_(fc, 1))
        syserr("failed to pop target directory -- %s", name);
    if (ours && kill(pid, SIGTERM) != 0)
        syserr_win("failed to send signal to target worker -- %s", name);
    return 0;
}

int vn_manager_update_subject_cache(vn_manager *m, vn_json_obj *subject, vn_json_obj *targets, int flag)
{
    const char *uuid = nullptr;
    uint64_t uuid_length = 0;
    if (vn_json_obj_get_string(subject, "uuid", &uuid, &uuid_length) || !vn_uuid_is_valid(uuid, uuid_length))
        return syserr("failed to get subject uuid");
    std::string name(uuid, uuid_length);
    if (vn_fcache_push_dir2(m->fcache, name.c_str()))
        return syserr("failed to push subject directory -- %s", name.c_str());
    int failed = 0;
    bool remove = flag != 0;
    if (!remove) {
        if (!targets) {
            failed = syserr("failed to get targets file path");
            remove = true;
        } else if (write_json_atomic(m->fcache, subject, VN_FCACHE_SUBJECT_FILE)) {
            failed = syserr("failed to write subject file -- %s", name.c_str());
            remove = true;
        } else if (write_json_atomic(m->fcache, targets, VN_FCACHE_TARGETS_FILE)) {
            failed = syserr("failed to write targets file -- %s", name.c_str());
            remove = true;
        }
    }
    if (remove) {
        if (remove_file(m->fcache, VN_FCACHE_SUBJECT_FILE, "failed to remove subject file -- %s"))
            failed = 1;
        if (remove_file(m->fcache, VN_FCACHE_TARGETS_FILE, "failed to remove target file -- %s"))
            failed = 1;
        if (vn_fcache_walk_dir(m->fcache, vn_manager_update_subject_cache_cb, m))
            failed = syserr("failed to iterate subject directory -- %s", name.c_str());
    }
    if (vn_fcache_pop_dir_(m->fcache, 1))
        failed = syserr("failed to pop subject directory -- %s", name.c_str());
    return failed;
}

// A subject file's pinned key that the pin file lacks (it was lost or
// replaced) is pinned again rather than dropped.
void adopt_pin(vn_manager *m, const vn_db_subject &rec)
{
    std::string key = field(rec.identity);
    if (key.empty() || pin_of(m, rec.uuid) || pinned_fingerprint(key) == "unreadable")
        return;
    add_pin(m->pins, field(rec.uuid), key);
    if (save_pins(m))
        syserr("failed to record subject identity -- %s", field(rec.uuid).c_str());
}

int vn_manager_load_subject_cache_walk(vn_fcache *fc, const char *name, void *user)
{
    auto *m = static_cast<vn_manager *>(user);
    if (vn_fcache_push_dir2(fc, name)) {
        syserr("failed to push subject directory -- %s", name);
        return 0;
    }
    vn_string_holder path;
    vn_json_obj *raw = nullptr;
    if (vn_fcache_filename2(fc, VN_FCACHE_SUBJECT_FILE, &path.s)) {
        syserr("failed to get subject file path");
    } else if (vn_json_obj_decode_file(&raw, path.s.text)) {
        syserr("failed to decode subject file -- %s", name);
    } else {
        vn_json_ptr subject(raw);
        vn_db_subject rec{};
        if (load_subject(&rec, subject.get()) || !rec.uuid.length)
            syserr("failed to load subject file -- %s", name);
        else if (vn_db_subject_insert(m->db, &rec))
            syserr("failed to insert subject to database -- %s", name);
        else
            adopt_pin(m, rec);
    }
    if (vn_fcache_pop_dir_(fc, 1))
        syserr("failed to pop subject directory -- %s", name);
    return 0;
}

int vn_manager_is_timeout(uint64_t seconds)
{
    uint64_t now = 0;
    if (vn_manager_clock(&now)) {
        syserr("failed to get system time");
        return 0;
    }
    return vn_manager_is_stale(seconds, now);
}

// The processors this process may run on (its affinity, as taskset sets it).
unsigned usable_cores()
{
    return vn_platform_processors();
}

void progress(int stage, int, void *argument)
{
    static int reports = 0;
    if (stage == 0 && reports % 250 == 0)
        vn_syslog_log(static_cast<vn_syslog *>(argument), VN_LOG_PROGRESS, "Tested %d potential prime candidated.\n",
                      reports);
    reports++;
}

}  // namespace

// ---------------------------------------------------------------- public

int vn_manager_assign_uuid(vn_json_obj *subject, vn_db_subject *record)
{
    if (syserr_nil(2, subject, record))
        return 1;
    if (vn_json_obj_is_null(subject, "uuid"))
        return 0;
    uuid_t bin;
    char text[37];
    uuid_generate_random(bin);
    uuid_unparse_lower(bin, text);
    const char *stored = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_string(subject, "uuid", text, 36) || vn_json_obj_get_string(subject, "uuid", &stored, &length))
        return syserr("failed to assign uuid");
    record->uuid.text = const_cast<char *>(stored);
    record->uuid.length = length;
    return 0;
}

unsigned vn_manager_slow_pool(unsigned cores)
{
    return std::clamp(cores / 2, 2u, 4u);
}

unsigned vn_manager_slow_per_address(unsigned cores)
{
    return vn_manager_slow_pool(cores) / 2;
}

int vn_manager_is_stale(uint64_t seconds, uint64_t now)
{
    if (seconds > UINT64_MAX - VN_MANAGER_TIMEOUT)
        return 0;
    return seconds + VN_MANAGER_TIMEOUT < now ? 1 : 0;
}

void vn_manager_update_subject(vn_manager *manager, vn_json_obj *subject, vn_json_obj *targets, int flag)
{
    if (syserr_nil(2, manager, subject))
        return;
    if (vn_manager_update_subject_cache(manager, subject, targets, flag))
        syserr("failed to update file cache");
}

int vn_manager_active_subject(const vn_db_subject *record, void *user)
{
    auto *m = static_cast<vn_manager *>(user);
    if (!record || !m || !vn_manager_is_timeout(record->seconds))
        return 0;
    // The row's texts are copied before the row goes.
    vn_json_obj *raw = nullptr;
    int dumped = vn_db_subject_dump(record, &raw) == 0;
    vn_json_ptr subject(raw);
    std::string uuid = field(record->uuid);
    uint64_t seconds = record->seconds;
    vn_db_subject key{};
    key.uuid.text = uuid.data();
    key.uuid.length = uuid.size();
    vn_db_subject_delete(m->db, &key);
    if (!dumped)
        return 0;
    vn_manager_update_subject(m, subject.get(), nullptr, 1);
    vn_syslog_log(m->output, VN_LOG_PROGRESS, "[%s]: subject '%s' [%s] on host '%s' timeout since %s.\n",
                  date_now().c_str(), member(subject.get(), "hostname").c_str(),
                  member(subject.get(), "platform").c_str(), member(subject.get(), "address").c_str(),
                  date_of(seconds).c_str());
    return 0;
}

int vn_manager_load_subject_cache(vn_manager *manager)
{
    if (syserr_nil(1, manager))
        return 1;
    vn_fcache_reset_dir(manager->fcache);
    if (vn_fcache_walk_dir(manager->fcache, vn_manager_load_subject_cache_walk, manager))
        return syserr("failed to traverse cache directory");
    uint64_t count = 0;
    if (vn_db_subject_count_all(manager->db, &count))
        return syserr("failed to get subject count");
    if (count > 0 && vn_db_subject_select(manager->db, vn_manager_active_subject, manager))
        return syserr("failed to check for stale subjects");
    return 0;
}

int vn_manager_cycler(vn_web *web)
{
    void *user = nullptr;
    if (vn_web_user_data_(web, &user) || !user)
        return syserr("failed to get manager object");
    auto *m = static_cast<vn_manager *>(user);
    if (vn_lock_acquire(m->lock.mutex))
        return 0;
    vn_db_subject_select(m->db, vn_manager_active_subject, m);
    if (vn_lock_release(m->lock.mutex))
        return 1;
    return 0;
}

namespace {

// One request through MGR_RULES (vn_dispatch.h), under the manager lock
// from its validation on (a handler may let it go before slow work).
struct mgr_conversation {
    vn_manager *m;
    vn_web *web;
    unsigned char *data;
    uint64_t length;
    coord_hold hold;
    bool invalid;  // refused by validation, not by its handler
    decoded body;
    mgr_request req;

    int unknown(uint8_t) { return VN_CORE_DONE; }  // ignored: no response, the connection stays
    uint32_t validate(const mgr_rule &rule)
    {
        hold.mutex = m->lock.mutex;
        if (hold.acquire()) {
            syserr("failed to acquire manager lock");
            return VN_MGR_E_CONTEXT;
        }
        req.hold = &hold;
        invalid = validate_request(rule, data, length, body, req) != 0;
        return invalid ? uint32_t(VN_MGR_E_DECODE) : 0;
    }
    uint32_t handle(const mgr_rule &rule, int *result)
    {
        *result = VN_CORE_DONE;
        return rule.handler(m, web, req);
    }
    // The one place a refused request is answered; the connection ends.
    int refuse(const mgr_rule &rule, uint32_t code)
    {
        if (rule.response)
            vn_ptc_ca_error_res(web, rule.response, code);
        else if (invalid)
            syserr("failed to load %s", rule.name);
        return VN_CORE_FAIL;
    }
};

}  // namespace

int vn_manager_protocol(mg_connection *conn, int, unsigned char *data, uint64_t length, vn_web *web)
{
    void *user = nullptr;
    if (vn_web_user_data_(web, &user) || !user) {
        syserr("failed to get manager object");
        return VN_CORE_FAIL;
    }
    auto *m = static_cast<vn_manager *>(user);
    mgr_conversation conversation{m, web, data, length, {}, false, {}, {}};
    int rc = vn_dispatch(MGR_RULES, length > 0 && data ? data[0] : 0, conversation);
    if (conversation.hold.release()) {
        syserr("failed to release manager lock");
        return VN_CORE_FAIL;
    }
    // A flooder that opens a new connection for every refusal pays for
    // each with a pause of this connection, holding no lock.
    if (conversation.req.turned_away)
        mg_pause_connection(conn, VN_MANAGER_REFUSAL_PAUSE_MS);
    return rc;
}

int vn_manager_closed(void *manager, vn_web *)
{
    auto *m = static_cast<vn_manager *>(manager);
    if (!m)
        return 1;
    if (vn_lock_acquire(m->lock.mutex))
        return syserr("failed to acquire manager lock");
    if (vn_lock_release(m->lock.mutex))
        return syserr("failed to release manager lock");
    return 0;
}

int vn_manager_generate_dhparam(vn_manager *manager)
{
    if (syserr_nil(1, manager))
        return 1;
    vn_syslog_log(manager->output, VN_LOG_PROGRESS, "Generating 1024 bit prime for dhparam.\n");
    vn_dhparam *params = nullptr;
    if (vn_dhparam_init(&params, 1024, 2, progress, manager->output))
        return syserr("failed to create dhparam object");
    std::unique_ptr<vn_dhparam, void (*)(vn_dhparam *)> guard(params, [](vn_dhparam *p) { vn_dhparam_deit(&p); });
    vn_string_holder p, g;
    if (vn_dhparam_get_p(params, &p.s))
        return syserr("failed to get p");
    if (vn_dhparam_get_g(params, &g.s))
        return syserr("failed to get g");
    if (vn_cfg_set_diffie_raw(manager->web_cfg, reinterpret_cast<unsigned char *>(p.s.text), p.s.length,
                              reinterpret_cast<unsigned char *>(g.s.text), g.s.length))
        return syserr("failed to set dhparam from openssl");
    const char *path = manager->cfg->dh_path.text;
    struct stat st {};
    if (path && strcmp(path, VN_MANAGER_DH_PATH) == 0 && lstat(path, &st) != 0 && errno == ENOENT &&
        vn_dhparam_write_der(params, path))
        syserr("failed to cache dhparam on %s", path);
    return 0;
}

int vn_manager_init(vn_manager **manager, vn_manager_cfg *cfg)
{
    if (syserr_nil(2, manager, cfg))
        return 1;
    if (*manager)
        return syserr("failed to create manager object");
    if (!cfg->username.text)
        return syserr("invalid username");
    if (!cfg->password.text)
        return syserr("invalid password");
    auto *m = static_cast<vn_manager *>(calloc(1, sizeof(vn_manager)));
    if (!m)
        return syserr("failed to create manager object");
    std::unique_ptr<vn_manager, void (*)(vn_manager *)> guard(m, [](vn_manager *p) { vn_manager_deit(&p); });
    m->output = cfg->output;
    m->cfg = cfg;
    m->slow = new (std::nothrow) vn_manager_slow;
    m->pins = new (std::nothrow) vn_manager_pins;
    if (!m->slow || !m->pins)
        return syserr("failed to create manager object");
    unsigned cores = usable_cores();
    m->slow->pool = vn_manager_slow_pool(cores);
    m->slow->per_address = vn_manager_slow_per_address(cores);
    if (vn_lock_init(&m->lock))
        return syserr("failed to create lock and buffer object");
    if (vn_cfg_init(&m->web_cfg) || vn_cfg_set_caller(m->web_cfg, vn_manager_protocol, cfg->buffer_size) ||
        vn_cfg_set_cycler(m->web_cfg, vn_manager_cycler, cfg->cycle_ms) ||
        vn_cfg_set_closed(m->web_cfg, vn_manager_closed) || vn_cfg_set_settings(m->web_cfg, 1) ||
        vn_cfg_load_identity(m->web_cfg, VN_IDENTITY_PATH, nullptr, nullptr))
        return syserr("failed to configure coordinator server");
    const vn_settings *settings = nullptr;
    if (vn_settings_get_(&settings))
        return syserr("failed to configure coordinator server");
    m->web_cfg->max_connections = settings->coordinator_max_connections;
    // The slow step of every verifier, once and before anything is served.
    const vn_string &user = cfg->username, &pass = cfg->password;
    if (vn_verifier_master_from_credentials(user.text, user.length, pass.text, pass.length, settings->channel_key,
                                            m->slow->master.data()))
        return syserr("failed to derive the verifier master");
    m->web_cfg->event_loop = 1;
    // Answers leave once the handler has released the coordinator lock: a
    // subject that stops reading stalls only its own connection.
    m->web_cfg->answers_after_handler = 1;
    if (vn_cfg_set_diffie(m->web_cfg, cfg->dh_path.text) && vn_manager_generate_dhparam(m)) {
        vn_mgrerr = VN_MGRERR_DHPARAM;
        return syserr("failed to load dhparam");
    }
    if (vn_fcache_init2(&m->fcache, nullptr))
        return syserr("failed to create file cache object");
    m->pins->path = VN_MANAGER_PIN_PATH;
    if (load_pins(m)) {
        vn_mgrerr = VN_MGRERR_CACHE;
        return syserr("failed to load pinned identities");
    }
    if (vn_db_init(&m->db, nullptr))
        return syserr("failed to create coordinator database");
    if (vn_manager_load_subject_cache(m)) {
        vn_mgrerr = VN_MGRERR_CACHE;
        return syserr("failed to create file cache object");
    }
    if (!cfg->server.text || vn_url_init(&m->url, cfg->server.text, cfg->server.length))
        return syserr("failed to create url object");
    vn_errno = 0;
    if (vn_web_init(&m->web, VN_WEB_SERVER, cfg->server.text, m->web_cfg, m)) {
        syserr("failed to start coordinator server %s", cfg->server.text);
        if (vn_errno == VN_ERRNO_BIND) {
            vn_syslog_log(m->output, VN_LOG_DIAGNOSTIC, "Failed to bind to port.\n");
            vn_mgrerr = VN_MGRERR_BIND;
        } else {
            vn_syslog_log(m->output, VN_LOG_DIAGNOSTIC, "Failed to startup server.\n");
            vn_mgrerr = VN_MGRERR_SERVER;
        }
        return 1;
    }
    *manager = guard.release();
    return 0;
}

int vn_manager_deit(vn_manager **manager)
{
    if (!manager || !*manager)
        return 1;
    vn_manager *m = *manager;
    vn_web_deit(&m->web);
    vn_url_deit(&m->url);
    vn_db_deit(&m->db);
    vn_fcache_deit(&m->fcache);
    vn_cfg_deit(&m->web_cfg);
    if (m->lock.mutex)
        vn_lock_deit(&m->lock);
    delete m->slow;
    delete m->pins;
    free(m);
    *manager = nullptr;
    return 0;
}

int vn_manager_pin(vn_manager *manager, const char *uuid, uint64_t length, const char *key, uint64_t key_length,
                   int *outcome)
{
    if (syserr_nil(4, manager, uuid, key, outcome))
        return 1;
    if (!vn_uuid_is_valid(uuid, length))
        return syserr("invalid subject uuid");
    // Kept in the form a channel's proof is compared in (canonical base64
    // of the 32 bytes), whatever form it was given in.
    unsigned char *raw = nullptr;
    uint64_t size = 0;
    vn_text_holder canonical;
    int unusable = vn_b64_decode_new_(key, key_length, &raw, &size) || size != VN_IDENTITY_PUBLIC_LENGTH ||
                   vn_b64_encode_new_(raw, size, &canonical.text, &canonical.length);
    free(raw);
    if (unusable)
        return syserr("invalid subject identity");
    std::string name(uuid, length), given(canonical.text, canonical.length);
    std::string fingerprint = pinned_fingerprint(given);
    auto it = manager->pins->by_uuid.find(name);
    if (it != manager->pins->by_uuid.end()) {
        *outcome = it->second == given ? VN_MANAGER_PIN_KNOWN : VN_MANAGER_PIN_OTHER;
        if (*outcome == VN_MANAGER_PIN_OTHER)
            vn_syslog_log(manager->output, VN_LOG_DIAGNOSTIC,
                          "[%s]: refusing to pin identity %s for subject [%s]: %s is recorded.\n", date_now().c_str(),
                          fingerprint.c_str(), name.c_str(), pinned_fingerprint(it->second).c_str());
        return 0;
    }
    manager->pins->by_uuid[name] = given;
    if (save_pins(manager)) {
        manager->pins->by_uuid.erase(name);
        return 1;
    }
    *outcome = VN_MANAGER_PIN_NEW;
    vn_syslog_log(manager->output, VN_LOG_DIAGNOSTIC,
                  "[%s]: recorded identity %s for deployed subject [%s] before its first start.\n", date_now().c_str(),
                  fingerprint.c_str(), name.c_str());
    return 0;
}

int vn_manager_forget(vn_manager *manager, const char *uuid, uint64_t length, int *forgotten)
{
    if (syserr_nil(3, manager, uuid, forgotten))
        return 1;
    if (!vn_uuid_is_valid(uuid, length))
        return syserr("invalid subject uuid");
    std::string name(uuid, length);
    auto it = manager->pins->by_uuid.find(name);
    *forgotten = it != manager->pins->by_uuid.end();
    if (!*forgotten)
        return 0;
    std::string fingerprint = pinned_fingerprint(it->second);
    drop_pin(manager->pins, name);
    int failed = save_pins(manager);
    vn_fcache *fc = manager->fcache;
    if (vn_fcache_push_dir2(fc, name.c_str()) == 0) {
        vn_string_holder path;
        vn_json_obj *raw = nullptr;
        struct stat st {};
        if (vn_fcache_filename2(fc, VN_FCACHE_SUBJECT_FILE, &path.s) == 0 && lstat(path.s.text, &st) == 0 &&
            vn_json_obj_decode_file(&raw, path.s.text) == 0) {
            vn_json_ptr subject(raw);
            vn_json_obj_remove(raw, "identity");
            if (write_json_atomic(fc, raw, VN_FCACHE_SUBJECT_FILE))
                failed = syserr("failed to write subject file -- %s", name.c_str());
        }
        if (vn_fcache_pop_dir_(fc, 1))
            failed = syserr("failed to pop subject directory -- %s", name.c_str());
    }
    vn_syslog_log(manager->output, VN_LOG_DIAGNOSTIC,
                  "[%s]: forgot the recorded identity %s of subject [%s]; its next start is a first contact.\n",
                  date_now().c_str(), fingerprint.c_str(), name.c_str());
    return failed;
}

// ---------------------------------------------------------------- control socket

namespace {

// The answer of a forget request: {"forgotten": 0 or 1}.
int control_forget(vn_manager *m, int socket, vn_json_obj *request)
{
    const char *uuid = nullptr;
    uint64_t length = 0;
    int forgotten = 0;
    if (vn_json_obj_get_string(request, "uuid", &uuid, &length) || vn_manager_forget(m, uuid, length, &forgotten))
        return syserr("failed to forget subject identity");
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_init(&raw))
        return syserr("failed to create object");
    vn_json_ptr reply(raw);
    vn_text_holder text;
    if (vn_json_obj_number(raw, "forgotten", forgotten) || vn_json_obj_encode_(raw, &text.text, &text.length) ||
        vn_unix_send_frame(socket, text.text, text.length))
        return syserr("failed to send object");
    return 0;
}

// {"opcode": 3, "uuid", "identity"}: answered {"pinned": outcome} and, when
// another key is pinned, that key as "identity".
int control_pin(vn_manager *m, int socket, vn_json_obj *request)
{
    const char *uuid = nullptr, *key = nullptr;
    uint64_t uuid_length = 0, key_length = 0;
    int outcome = 0;
    if (vn_json_obj_get_string(request, "uuid", &uuid, &uuid_length) ||
        vn_json_obj_get_string(request, "identity", &key, &key_length) ||
        vn_manager_pin(m, uuid, uuid_length, key, key_length, &outcome))
        return syserr("failed to pin subject identity");
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_init(&raw))
        return syserr("failed to create object");
    vn_json_ptr reply(raw);
    vn_text_holder text;
    const std::string *pinned = pin_of(m, vn_string{const_cast<char *>(uuid), uuid_length});
    if (vn_json_obj_number(raw, "pinned", outcome) ||
        (outcome == VN_MANAGER_PIN_OTHER && pinned &&
         vn_json_obj_string(raw, "identity", pinned->data(), pinned->size())) ||
        vn_json_obj_encode_(raw, &text.text, &text.length) || vn_unix_send_frame(socket, text.text, text.length))
        return syserr("failed to send object");
    return 0;
}

}  // namespace

int vn_manager_unix_signal_check(int *stop)
{
    return stop ? __atomic_load_n(stop, __ATOMIC_SEQ_CST) : 1;
}

int vn_manager_unix_protocol(int socket, const char *data, uint64_t length, void *user)
{
    auto *m = static_cast<vn_manager *>(user);
    if (!m || vn_lock_acquire(m->lock.mutex))
        return syserr("failed to lock manager object");
    int rc = 0;
    vn_json_obj *raw = nullptr;
    int64_t opcode = 0;
    if (vn_json_obj_decode(&raw, data, length)) {
        rc = syserr("failed to decode object");
    } else if (vn_json_obj_get_number(raw, "opcode", &opcode)) {
        rc = syserr("failed to get opcode");
    } else if (opcode == 2) {
        rc = control_forget(m, socket, raw);
    } else if (opcode == 3) {
        rc = control_pin(m, socket, raw);
    } else if (opcode != 1) {
        rc = syserr("invalid opcode -- %llu", static_cast<unsigned long long>(opcode));
    } else {
        vn_json_obj *reply = nullptr;
        vn_string_holder password;
        vn_text_holder text;
        const char *port = m->url && m->url->port ? m->url->port : "";
        if (vn_json_obj_init(&reply)) {
            rc = syserr("failed to create object");
        } else if (vn_pwd_obfuscate(&m->cfg->password, &password.s)) {
            rc = syserr("failed to obfuscate password");
        } else if (vn_json_obj_string(reply, "port", port, strlen(port)) ||
                   vn_json_obj_string(reply, "username", m->cfg->username.text, m->cfg->username.length) ||
                   vn_json_obj_string(reply, "password", password.s.text, password.s.length)) {
            rc = syserr("failed add credentials to object");
        } else if (vn_json_obj_encode_(reply, &text.text, &text.length)) {
            rc = syserr("failed to encode object");
        } else if (vn_unix_send_frame(socket, text.text, text.length)) {
            rc = syserr("failed to send object");
        }
        vn_json_obj_deit(&reply);
    }
    vn_json_obj_deit(&raw);
    if (vn_lock_release(m->lock.mutex))
        return syserr("failed to unlock manager object");
    return rc;
}

int vn_manager_unix(vn_manager *manager, int *stop)
{
    if (syserr_nil(2, manager, stop))
        return 1;
    vn_unix_cfg *cfg = nullptr;
    if (vn_unix_cfg_init(&cfg, vn_manager_unix_protocol, manager) ||
        vn_unix_cfg_private(cfg, VN_MANAGER_CONTROL_IDLE_SECONDS))
        return syserr("failed to create unix configuration object");
    vn_unix *server = nullptr;
    const char *path = manager->cfg->socket_path.text;
    if (vn_unix_init(&server, cfg, path, VN_UNIX_SERVER)) {
        vn_unix_cfg_deit(&cfg);
        return syserr("failed to create unix object on path -- %s", path);
    }
    while (!vn_manager_unix_signal_check(stop))
        sleep(1);
    vn_unix_deit(&server);
    vn_unix_cfg_deit(&cfg);
    return 0;
}
