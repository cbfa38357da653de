#include "vn_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vn_dhparam.h"
#include "vn_error.h"
#include "vn_misc.h"
#include "vn_protocol.h"
#include "vn_pwd.h"
#include "vn_unix.h"

int vn_mgrerr = 0;
int (*vn_manager_clock)(uint64_t *now) = vn_get_system_time;

namespace {

struct json_release {
    void operator()(vn_json_obj *obj) const { vn_json_obj_deit(&obj); }
};
using json_ptr = std::unique_ptr<vn_json_obj, json_release>;

struct arr_release {
    void operator()(vn_json_arr *arr) const { vn_json_arr_deit(&arr); }
};
using arr_ptr = std::unique_ptr<vn_json_arr, arr_release>;

struct string_holder {
    vn_string s{};
    ~string_holder() { vn_string_free(&s); }
};

struct text_holder {
    char *text = nullptr;
    uint64_t length = 0;
    ~text_holder() { free(text); }
};

struct req_holder {
    vn_ptc_req req{};
    ~req_holder() { vn_ptc_req_deit(&req); }
};

const char *error_text(uint32_t code)
{
    switch (code) {
    case VN_MGR_E_CONTEXT:
        return "failed to get manager context";
    case VN_MGR_E_DATABASE:
        return "failed to access internal database";
    case VN_MGR_E_DECODE:
        return "failed to decode the request object";
    case VN_MGR_E_SUBJECT:
        return "failed to load the subject from request";
    case VN_MGR_E_UUID:
        return "failed to assign a uuid to the subject";
    case VN_MGR_E_ADDRESS:
        return "failed to verify subject address";
    case VN_MGR_E_TIME:
        return "failed to verify subject time and date";
    case VN_MGR_E_AUTH:
        return "failed to authenticate";
    case VN_MGR_E_LIST:
        return "failed to serialized subject list";
    default:
        return "failed on general exception";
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
    vn_json_obj *raw = nullptr;
    vn_buffer *buffer = nullptr;
    vn_ptc_msg msg{};
    const char *text = error_text(code);
    int rc = vn_json_obj_init(&raw);
    json_ptr body(raw);
    if (rc == 0)
        rc = vn_json_obj_string(body.get(), "error", text, strlen(text));
    if (rc == 0)
        rc = vn_web_message_buffer_(web, &buffer) || vn_ptc_res_json(buffer, body.get(), opcode, code, &msg);
    if (rc == 0)
        rc = send_message(web, msg);
    if (rc)
        syserr("failed to send error response on error code %x", code);
    return 1;
}

std::string date_now()
{
    text_holder date;
    uint64_t now = 0;
    if (vn_manager_clock(&now) || vn_acquire_system_date(now, &date.text, &date.length))
        return "coord";
    return std::string(date.text, date.length);
}

std::string date_of(uint64_t seconds)
{
    text_holder date;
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
    if (rec->uuid.length && vn_manager_uuid_valid(rec->uuid.text, rec->uuid.length))
        return syserr("invalid subject uuid");
    return 0;
}

// ---------------------------------------------------------------- requests

int vn_manager_check_address(vn_web *web, vn_json_obj *subject)
{
    const char *claimed = nullptr;
    uint64_t claimed_length = 0;
    if (vn_json_obj_get_string(subject, "address", &claimed, &claimed_length))
        return syserr("failed to get subject address from start request object");
    text_holder peer;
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

int handle_start(vn_manager *m, vn_web *web, unsigned char *data, uint64_t length)
{
    req_holder r;
    vn_json_obj *subject_raw = nullptr, *targets_raw = nullptr;
    if (vn_ptc_req_init(&r.req, data, length) || !r.req.json ||
        vn_json_obj_get_object(r.req.json, "subject", &subject_raw))
        return vn_ptc_ca_error_res(web, VN_MGR_START_RES, VN_MGR_E_DECODE);
    json_ptr subject(subject_raw);
    if (vn_json_obj_get_object(r.req.json, "targets", &targets_raw))
        return vn_ptc_ca_error_res(web, VN_MGR_START_RES, VN_MGR_E_DECODE);
    json_ptr targets(targets_raw);
    bool first = vn_json_obj_is_null(subject.get(), "uuid") == 0;
    if (vn_manager_check_address(web, subject.get()))
        return vn_ptc_ca_error_res(web, VN_MGR_START_RES, VN_MGR_E_ADDRESS);
    vn_db_subject rec{};
    if (load_subject(&rec, subject.get()))
        return vn_ptc_ca_error_res(web, VN_MGR_START_RES, VN_MGR_E_SUBJECT);
    if (vn_manager_assign_uuid(subject.get(), &rec))
        return vn_ptc_ca_error_res(web, VN_MGR_START_RES, VN_MGR_E_UUID);
    if (vn_db_subject_search(m->db, &rec.uuid)) {
        if (vn_db_subject_insert(m->db, &rec))
            return vn_ptc_ca_error_res(web, VN_MGR_START_RES, VN_MGR_E_DATABASE);
    } else {
        uint64_t now = 0;
        if (vn_manager_clock(&now))
            return vn_ptc_ca_error_res(web, VN_MGR_START_RES, VN_MGR_E_DATABASE);
        rec.seconds = now;
        if (vn_db_subject_time(m->db, &rec))
            return vn_ptc_ca_error_res(web, VN_MGR_START_RES, VN_MGR_E_DATABASE);
    }
    vn_json_obj *body_raw = nullptr;
    int rc = vn_json_obj_init(&body_raw);
    json_ptr body(body_raw);
    if (rc == 0)
        rc = vn_json_obj_string(body.get(), "uuid", rec.uuid.text, rec.uuid.length);
    if (rc == 0)
        rc = send_json(web, VN_MGR_START_RES, body.get());
    if (rc) {
        syserr("failed to subject start response to %s", listen_host(m));
        vn_db_subject_delete(m->db, &rec);
        return vn_ptc_ca_error_res(web, VN_MGR_START_RES, VN_MGR_E_GENERAL);
    }
    vn_manager_update_subject(m, subject.get(), targets.get(), 0);
    if (first)
        vn_syslog_log(m->output, VN_LOG_ONLINE, "[%s]: subject '%s' [%s] on host '%s' is online.\n",
                      date_now().c_str(), field(rec.hostname).c_str(), field(rec.platform).c_str(),
                      field(rec.address).c_str());
    return 0;
}

int handle_stop(vn_manager *m, vn_web *web, unsigned char *data, uint64_t length)
{
    req_holder r;
    if (vn_ptc_req_init(&r.req, data, length) || !r.req.json)
        return vn_ptc_ca_error_res(web, VN_MGR_STOP_RES, VN_MGR_E_DECODE);
    vn_json_obj *subject = r.req.json;
    vn_db_subject rec{};
    if (load_subject(&rec, subject))
        return vn_ptc_ca_error_res(web, VN_MGR_STOP_RES, VN_MGR_E_SUBJECT);
    if (vn_manager_assign_uuid(subject, &rec))
        return vn_ptc_ca_error_res(web, VN_MGR_STOP_RES, VN_MGR_E_UUID);
    if (vn_db_subject_search(m->db, &rec.uuid) == 0 && vn_db_subject_delete(m->db, &rec))
        return vn_ptc_ca_error_res(web, VN_MGR_STOP_RES, VN_MGR_E_DATABASE);
    if (send_header(web, VN_MGR_STOP_RES)) {
        syserr("failed to send subject stop response to %s", listen_host(m));
        return vn_ptc_ca_error_res(web, VN_MGR_STOP_RES, VN_MGR_E_GENERAL);
    }
    vn_manager_update_subject(m, subject, nullptr, 1);
    vn_syslog_log(m->output, VN_LOG_OFFLINE, "[%s]: subject '%s' [%s] on host '%s' is offline.\n",
                  date_now().c_str(), field(rec.hostname).c_str(), field(rec.platform).c_str(),
                  field(rec.address).c_str());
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

// Parses a login or secret request and its subject; 1 on any failure.
int request_subject(unsigned char *data, uint64_t length, req_holder &r, json_ptr &subject, vn_db_subject &rec)
{
    vn_json_obj *raw = nullptr;
    if (vn_ptc_req_init(&r.req, data, length) || !r.req.json || vn_json_obj_get_object(r.req.json, "subject", &raw))
        return 1;
    subject.reset(raw);
    if (load_subject(&rec, subject.get()) || vn_manager_assign_uuid(subject.get(), &rec))
        return 1;
    return 0;
}

int handle_login(vn_manager *m, vn_web *web, unsigned char *data, uint64_t length)
{
    req_holder r;
    json_ptr subject;
    vn_db_subject rec{};
    if (request_subject(data, length, r, subject, rec))
        return vn_ptc_ca_error_res(web, VN_MGR_LOGIN_RES, VN_MGR_E_DECODE);
    const char *username = nullptr, *password = nullptr;
    uint64_t username_length = 0, password_length = 0;
    bool ok = vn_json_obj_get_string(r.req.json, "username", &username, &username_length) == 0 &&
              vn_json_obj_get_string(r.req.json, "password", &password, &password_length) == 0;
    // Both comparisons always run.
    bool user_ok = ok && same_secret(username, username_length, m->cfg->username);
    bool pass_ok = ok && same_secret(password, password_length, m->cfg->password);
    if (!(user_ok & pass_ok))
        return vn_ptc_ca_error_res(web, VN_MGR_LOGIN_RES, VN_MGR_E_AUTH);
    if (send_json(web, VN_MGR_LOGIN_RES, subject.get())) {
        syserr("failed to send subject login response to %s", listen_host(m));
        return vn_ptc_ca_error_res(web, VN_MGR_LOGIN_RES, VN_MGR_E_GENERAL);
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
        vn_buffer_write(buffer.get(), ":", 1) ||
        (pass.length && vn_buffer_write(buffer.get(), pass.text, pass.length)))
        return syserr("failed to write secret into buffer object");
    vn_string input{reinterpret_cast<char *>(buffer->data), buffer->length};
    string_holder hash;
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

int handle_secret(vn_manager *m, vn_web *web, unsigned char *data, uint64_t length)
{
    req_holder r;
    json_ptr subject;
    vn_db_subject rec{};
    if (request_subject(data, length, r, subject, rec))
        return vn_ptc_ca_error_res(web, VN_MGR_SECRET_RES, VN_MGR_E_DECODE);
    vn_json_obj *raw = nullptr;
    if (vn_manager_sha512_secret(m, &raw))
        return vn_ptc_ca_error_res(web, VN_MGR_SECRET_RES, VN_MGR_E_GENERAL);
    json_ptr body(raw);
    if (vn_json_obj_string(body.get(), "uuid", rec.uuid.text, rec.uuid.length))
        return vn_ptc_ca_error_res(web, VN_MGR_SECRET_RES, VN_MGR_E_GENERAL);
    if (send_json(web, VN_MGR_SECRET_RES, body.get()))
        return vn_ptc_ca_error_res(web, VN_MGR_SECRET_RES, VN_MGR_E_GENERAL);
    return 0;
}

int handle_notification(vn_manager *m, unsigned char *data, uint64_t length)
{
    req_holder r;
    if (vn_ptc_req_init(&r.req, data, length) || !r.req.json)
        return syserr("failed to load notification object");
    vn_json_arr *raw = nullptr;
    uint64_t count = 0;
    if (vn_json_obj_get_array(r.req.json, "messages", &raw))
        return syserr("failed to load notification messages");
    arr_ptr messages(raw);
    if (vn_json_arr_size(messages.get(), &count) || count == 0)
        return syserr("failed to load notification messages");
    for (uint64_t i = 0; i < count; i++) {
        vn_json_obj *element_raw = nullptr;
        if (vn_json_arr_get_object(messages.get(), &element_raw, i))
            return syserr("failed to query notification message");
        json_ptr element(element_raw);
        int64_t tag = 0;
        const char *text = nullptr;
        uint64_t text_length = 0;
        if (vn_json_obj_get_number(element.get(), "tag", &tag) ||
            vn_json_obj_get_string(element.get(), "msg", &text, &text_length))
            return syserr("malform notification message");
        bool newline = text_length > 0 && text[text_length - 1] == '\n';
        vn_syslog_log(m->output, uint32_t(uint64_t(tag)), "%.*s%s", int(text_length), text, newline ? "" : "\n");
    }
    return 0;
}

// ---------------------------------------------------------------- cache files

int write_json_atomic(vn_fcache *fc, vn_json_obj *obj, const char *name)
{
    string_holder path, temporary;
    std::string temp_name = std::string(".") + name + ".tmp";
    if (vn_fcache_filename2(fc, name, &path.s) || vn_fcache_filename2(fc, temp_name.c_str(), &temporary.s))
        return 1;
    text_holder text;
    if (vn_json_obj_encode_(obj, &text.text, &text.length))
        return 1;
    uint64_t length = text.length > 0 ? text.length - 1 : 0;
    unlink(temporary.s.text);
    int fd = open(temporary.s.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0)
        return syserr_win("failed to create file -- %s", temporary.s.text);
    uint64_t done = 0;
    int rc = 0;
    while (done < length) {
        ssize_t n = write(fd, text.text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = syserr_win("failed to write file -- %s", temporary.s.text);
            break;
        }
        done += uint64_t(n);
    }
    if (close(fd) != 0 && rc == 0)
        rc = syserr_win("failed to close file -- %s", temporary.s.text);
    if (rc == 0 && rename(temporary.s.text, path.s.text) != 0)
        rc = syserr_win("failed to replace file -- %s", path.s.text);
    if (rc)
        unlink(temporary.s.text);
    return rc;
}

int remove_file(vn_fcache *fc, const char *name, const char *message)
{
    string_holder path;
    if (vn_fcache_filename2(fc, name, &path.s))
        return 1;
    struct stat st {};
    if (lstat(path.s.text, &st) != 0)
        return errno == ENOENT ? 0 : syserr_win(message, path.s.text);
    if (unlink(path.s.text) != 0)
        return syserr_win(message, path.s.text);
    return 0;
}

int vn_manager_update_subject_cache_cb(vn_fcache *fc, const char *name, void *)
{
    if (strcmp(name, VN_FCACHE_SUBJECT_FILE) == 0 || strcmp(name, VN_FCACHE_TARGETS_FILE) == 0 || name[0] == '.')
        return 0;
    if (vn_fcache_push_dir2(fc, name)) {
        syserr("failed to push target directory -- %s", name);
        return 1;
    }
    int stop = 0;
    pid_t pid = 0;
    bool have_pid = false;
    string_holder path;
    if (vn_fcache_filename2(fc, VN_FCACHE_PID_FILE, &path.s)) {
        stop = syserr("failed to get pid file from target directory -- %s", name);
    } else if (vn_query_pid(&path.s, &pid)) {
        stop = syserr("failed to get pid -- %s", name);
    } else {
        have_pid = true;
    }
    if (vn_fcache_pop_dir_(fc, 1))
        stop = syserr("failed to pop target directory -- %s", name);
    if (have_pid && kill(pid, SIGTERM) != 0)
        syserr_win("failed to send signal to target worker -- %s", name);
    return stop;
}

int vn_manager_update_subject_cache(vn_manager *m, vn_json_obj *subject, vn_json_obj *targets, int flag)
{
    const char *uuid = nullptr;
    uint64_t uuid_length = 0;
    if (vn_json_obj_get_string(subject, "uuid", &uuid, &uuid_length) ||
        vn_manager_uuid_valid(uuid, uuid_length))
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
        remove_file(m->fcache, ".subject.tmp", "failed to remove subject file -- %s");
        remove_file(m->fcache, ".targets.tmp", "failed to remove target file -- %s");
        if (vn_fcache_walk_dir(m->fcache, vn_manager_update_subject_cache_cb, m))
            failed = syserr("failed to iterate subject directory -- %s", name.c_str());
    }
    if (vn_fcache_pop_dir_(m->fcache, 1))
        failed = syserr("failed to pop subject directory -- %s", name.c_str());
    return failed;
}

int vn_manager_load_subject_cache_walk(vn_fcache *fc, const char *name, void *user)
{
    auto *m = static_cast<vn_manager *>(user);
    if (vn_fcache_push_dir2(fc, name)) {
        syserr("failed to push subject directory -- %s", name);
        return 0;
    }
    string_holder path;
    vn_json_obj *raw = nullptr;
    if (vn_fcache_filename2(fc, VN_FCACHE_SUBJECT_FILE, &path.s)) {
        syserr("failed to get subject file path");
    } else if (vn_json_obj_decode_file(&raw, path.s.text)) {
        syserr("failed to decode subject file -- %s", name);
    } else {
        json_ptr subject(raw);
        vn_db_subject rec{};
        if (load_subject(&rec, subject.get()) || !rec.uuid.length)
            syserr("failed to load subject file -- %s", name);
        else if (vn_db_subject_insert(m->db, &rec))
            syserr("failed to insert subject to database -- %s", name);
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

void progress(int stage, int, void *argument)
{
    static int reports = 0;
    if (stage == 0 && reports % 250 == 0)
        vn_syslog_log(static_cast<vn_syslog *>(argument), VN_LOG_PROGRESS,
                      "Tested %d potential prime candidated.\n", reports);
    reports++;
}

}  // namespace

// ---------------------------------------------------------------- public

int vn_manager_uuid_valid(const char *text, uint64_t length)
{
    if (!text || length != 36)
        return 1;
    for (uint64_t i = 0; i < 36; i++) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !isxdigit(static_cast<unsigned char>(c)))
            return 1;
    }
    return 0;
}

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
    if (vn_json_obj_string(subject, "uuid", text, 36) ||
        vn_json_obj_get_string(subject, "uuid", &stored, &length))
        return syserr("failed to assign uuid");
    record->uuid.text = const_cast<char *>(stored);
    record->uuid.length = length;
    return 0;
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
    json_ptr subject(raw);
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

int vn_manager_protocol(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    void *user = nullptr;
    if (vn_web_user_data_(web, &user) || !user) {
        syserr("failed to get manager object");
        return VN_CORE_FAIL;
    }
    auto *m = static_cast<vn_manager *>(user);
    uint8_t opcode = length > 0 && data ? data[0] : 0;
    bool answered = opcode == VN_MGR_START || opcode == VN_MGR_STOP || opcode == VN_MGR_LOGIN ||
                    opcode == VN_MGR_SECRET;
    if (vn_lock_acquire(m->lock.mutex)) {
        if (answered)
            vn_ptc_ca_error_res(web, uint8_t(opcode + 1), VN_MGR_E_CONTEXT);
        syserr("failed to acquire manager lock");
        return VN_CORE_FAIL;
    }
    int failed = 0;
    switch (opcode) {
    case VN_MGR_START:
        failed = handle_start(m, web, data, length);
        break;
    case VN_MGR_STOP:
        failed = handle_stop(m, web, data, length);
        break;
    case VN_MGR_LOGIN:
        failed = handle_login(m, web, data, length);
        break;
    case VN_MGR_SECRET:
        failed = handle_secret(m, web, data, length);
        break;
    case VN_MGR_NOTIFICATION:
        failed = handle_notification(m, data, length);
        break;
    default:
        break;  // ignored: no response, the connection stays
    }
    if (vn_lock_release(m->lock.mutex)) {
        syserr("failed to release manager lock");
        return VN_CORE_FAIL;
    }
    return failed ? VN_CORE_FAIL : VN_CORE_DONE;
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
    string_holder p, g;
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
    if (vn_lock_init(&m->lock))
        return syserr("failed to create lock and buffer object");
    if (vn_cfg_init(&m->web_cfg) || vn_cfg_set_caller(m->web_cfg, vn_manager_protocol, cfg->buffer_size) ||
        vn_cfg_set_cycler(m->web_cfg, vn_manager_cycler, cfg->cycle_ms) ||
        vn_cfg_set_closed(m->web_cfg, vn_manager_closed) || vn_cfg_set_settings(m->web_cfg, 1))
        return syserr("failed to configure coordinator server");
    if (vn_cfg_set_diffie(m->web_cfg, cfg->dh_path.text) && vn_manager_generate_dhparam(m)) {
        vn_mgrerr = VN_MGRERR_DHPARAM;
        return syserr("failed to load dhparam");
    }
    if (vn_fcache_init2(&m->fcache, nullptr))
        return syserr("failed to create file cache object");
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
    free(m);
    *manager = nullptr;
    return 0;
}

// ---------------------------------------------------------------- control socket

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
    } else if (opcode != 1) {
        rc = syserr("invalid opcode -- %llu", static_cast<unsigned long long>(opcode));
    } else {
        vn_json_obj *reply = nullptr;
        string_holder password;
        text_holder text;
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
    if (vn_unix_cfg_init(&cfg, vn_manager_unix_protocol, manager))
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
