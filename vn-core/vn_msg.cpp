#include "vn_msg.h"

#include <cstring>

#include "vn_bytes.h"
#include "vn_error.h"
#include "vn_scope.h"
#include "vn_wire.h"

namespace {

// Offsets of the read form's fields (vn_msg.h).
enum : unsigned {
    AT_TARGET = 1,
    AT_ERROR = 5,
    AT_OFFSET = 9,
    AT_COUNT = 17,  // response: the data count
    AT_SIZE = 17,   // request: the size asked for
    AT_LIMIT = 25,
    AT_FLAGS = 33,
};

int get_text(vn_json_obj *json, const char *key, const char **text, uint64_t *length)
{
    return vn_json_obj_get_string(json, key, text, length);
}

// A member that is absent, or of another type, stays null.
void optional_text(vn_json_obj *json, const char *key, const char **text, uint64_t *length)
{
    if (!json || get_text(json, key, text, length)) {
        *text = nullptr;
        *length = 0;
    }
}

int get_object(vn_json_obj *json, const char *key, vn_json_obj **child)
{
    return vn_json_obj_get_object(json, key, child);
}

// An array member and its size; the handle is owned once this succeeded.
int get_list(vn_json_obj *json, const char *key, vn_json_arr **arr, uint64_t *count)
{
    if (!json || vn_json_obj_get_array(json, key, arr))
        return 1;
    if (vn_json_arr_size(*arr, count)) {
        vn_json_arr_deit(arr);
        return 1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- reads

int vn_msg_read_req_build(vn_buffer *buffer, const vn_msg_read_req *req, vn_ptc_msg *message)
{
    if (syserr_nil(3, buffer, req, message))
        return 1;
    return vn_ptc_read_req(buffer, req->target, req->offset, req->size, req->limit, message);
}

int vn_msg_read_req_parse(const unsigned char *data, uint64_t length, vn_msg_read_req *req)
{
    if (!data || !req || length < VN_PTC_HEADER_LENGTH || data[0] != VN_ES_TARGET_READ)
        return 1;
    req->target = vn_load_be32(data + AT_TARGET);
    req->offset = vn_load_be64(data + AT_OFFSET);
    req->size = vn_load_be64(data + AT_SIZE);
    req->limit = vn_load_be64(data + AT_LIMIT);
    return 0;
}

int vn_msg_read_res_header(unsigned char *message, const vn_msg_read_res *res)
{
    if (syserr_nil(2, message, res))
        return 1;
    memset(message, 0, VN_PTC_HEADER_LENGTH);
    message[0] = VN_ES_TARGET_READ_RES;
    vn_store_be32(message + AT_TARGET, res->target);
    vn_store_be32(message + AT_ERROR, res->error);
    vn_store_be64(message + AT_OFFSET, res->offset);
    vn_store_be64(message + AT_COUNT, res->count);
    vn_store_be32(message + AT_FLAGS, res->flags);
    return 0;
}

int vn_msg_read_res_parse(const unsigned char *data, uint64_t length, vn_msg_read_res *res)
{
    if (!data || !res || length < VN_PTC_HEADER_LENGTH || data[0] != VN_ES_TARGET_READ_RES)
        return 1;
    vn_msg_read_res r{};
    r.target = vn_load_be32(data + AT_TARGET);
    r.error = vn_load_be32(data + AT_ERROR);
    r.offset = vn_load_be64(data + AT_OFFSET);
    r.count = vn_load_be64(data + AT_COUNT);
    r.flags = vn_load_be32(data + AT_FLAGS);
    if (r.error == 0) {
        if (r.count != length - VN_PTC_HEADER_LENGTH)
            return 1;
        r.data = r.count ? data + VN_PTC_HEADER_LENGTH : nullptr;
    }
    *res = r;
    return 0;
}

// ---------------------------------------------------------------- refusals

int vn_msg_error_build(vn_buffer *buffer, uint8_t opcode, uint32_t code, const char *text, vn_ptc_msg *message)
{
    if (syserr_nil(3, buffer, text, message))
        return 1;
    vn_json_obj *raw = nullptr;
    int rc = vn_json_obj_init(&raw);
    vn_json_ptr body(raw);
    return rc || vn_json_obj_string(body.get(), "error", text, strlen(text)) ||
           vn_ptc_res_json(buffer, body.get(), opcode, code, message);
}

// ---------------------------------------------------------------- examiner -> subject

int vn_msg_login_build(const vn_msg_login *login, vn_json_obj **body)
{
    if (syserr_nil(2, login, body) || !login->username)
        return 1;
    vn_json_obj *raw = nullptr;
    int rc = vn_json_obj_init(&raw);
    vn_json_ptr obj(raw);
    rc = rc || vn_json_obj_string(obj.get(), "username", login->username, login->username_length);
    if (login->password)
        rc = rc || vn_json_obj_string(obj.get(), "password", login->password, login->password_length);
    else
        rc = rc || !login->proof ||
             vn_json_obj_string(obj.get(), "uuid", login->uuid ? login->uuid : "", login->uuid_length) ||
             vn_json_obj_string(obj.get(), "proof", login->proof, login->proof_length);
    if (rc)
        return 1;
    *body = obj.release();
    return 0;
}

int vn_msg_login_parse(vn_json_obj *json, bool proof_form, vn_msg_login *login)
{
    if (!json || !login)
        return 1;
    vn_msg_login l{};
    if (get_text(json, "username", &l.username, &l.username_length))
        return 1;
    if (proof_form
            ? get_text(json, "uuid", &l.uuid, &l.uuid_length) || get_text(json, "proof", &l.proof, &l.proof_length)
            : get_text(json, "password", &l.password, &l.password_length))
        return 1;
    *login = l;
    return 0;
}

int vn_msg_target_build(const vn_msg_target *target, vn_json_obj **body)
{
    if (syserr_nil(2, target, body) || target->id > uint64_t(INT64_MAX))
        return 1;
    vn_json_obj *raw = nullptr;
    int rc = vn_json_obj_init(&raw);
    vn_json_ptr obj(raw);
    if (rc || vn_json_obj_number(obj.get(), "id", int64_t(target->id)))
        return 1;
    *body = obj.release();
    return 0;
}

int vn_msg_target_parse(vn_json_obj *json, vn_msg_target *target)
{
    int64_t id = 0;
    if (!json || !target || vn_json_obj_get_number(json, "id", &id) || id < 0)
        return 1;
    target->id = uint64_t(id);
    return 0;
}

int vn_msg_target_list_build(const vn_msg_target_list *list, vn_json_obj **body)
{
    if (syserr_nil(2, list, body) || !list->targets)
        return 1;
    vn_json_obj *raw = nullptr;
    int rc = vn_json_obj_init(&raw);
    vn_json_ptr obj(raw);
    if (rc || vn_json_obj_array(obj.get(), "targets", list->targets))
        return 1;
    *body = obj.release();
    return 0;
}

int vn_msg_target_list_parse(vn_json_obj *json, vn_msg_target_list *list)
{
    vn_msg_target_list l{};
    if (!list || get_list(json, "targets", &l.targets, &l.count))
        return 1;
    *list = l;
    return 0;
}

void vn_msg_target_list_deit(vn_msg_target_list *list)
{
    if (!list)
        return;
    vn_json_arr_deit(&list->targets);
    *list = vn_msg_target_list{};
}

// ---------------------------------------------------------------- target hash

namespace {

constexpr unsigned HASH_ALGORITHMS[] = {VN_HASH_MD5, VN_HASH_SHA1, VN_HASH_SHA256};

// Whether json has a member named key, of any type.
bool has_member(vn_json_obj *json, const char *key)
{
    vn_json_arr *keys = nullptr;
    uint64_t count = 0;
    if (vn_json_obj_keys(json, &keys) || vn_json_arr_size(keys, &count)) {
        vn_json_arr_deit(&keys);
        return false;
    }
    bool found = false;
    for (uint64_t i = 0; i < count && !found; i++) {
        const char *text = nullptr;
        uint64_t length = 0;
        found = vn_json_arr_get_string(keys, &text, &length, i) == 0 && length == strlen(key) &&
                memcmp(text, key, length) == 0;
    }
    vn_json_arr_deit(&keys);
    return found;
}

// A member that must be a number >= 0 when present; *present tells.
int optional_count(vn_json_obj *json, const char *key, uint64_t *value, bool *present)
{
    *present = has_member(json, key);
    if (!*present)
        return 0;
    int64_t n = 0;
    if (vn_json_obj_get_number(json, key, &n) || n < 0)
        return 1;
    *value = uint64_t(n);
    return 0;
}

int get_count(vn_json_obj *json, const char *key, uint64_t *value)
{
    int64_t n = 0;
    if (vn_json_obj_get_number(json, key, &n) || n < 0)
        return 1;
    *value = uint64_t(n);
    return 0;
}

int put_count(vn_json_obj *json, const char *key, uint64_t value)
{
    return value > uint64_t(INT64_MAX) || vn_json_obj_number(json, key, int64_t(value));
}

unsigned hash_by_name(const char *text, uint64_t length)
{
    for (unsigned a : HASH_ALGORITHMS)
        if (strlen(vn_msg_hash_name(a)) == length && memcmp(vn_msg_hash_name(a), text, length) == 0)
            return a;
    return 0;
}

bool is_lower_hex(const char *text, uint64_t length)
{
    for (uint64_t i = 0; i < length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

// The algorithms array: known names, at least one, none twice.
int parse_algorithms(vn_json_obj *json, unsigned *algorithms)
{
    vn_json_arr *raw = nullptr;
    uint64_t count = 0;
    if (get_list(json, "algorithms", &raw, &count))
        return 1;
    vn_json_arr_ptr list(raw);
    unsigned set = 0;
    for (uint64_t i = 0; i < count; i++) {
        const char *text = nullptr;
        uint64_t length = 0;
        if (vn_json_arr_get_string(list.get(), &text, &length, i))
            return 1;
        unsigned a = hash_by_name(text, length);
        if (a == 0 || (set & a))
            return 1;
        set |= a;
    }
    if (set == 0)
        return 1;
    *algorithms = set;
    return 0;
}

char *digest_slot(vn_msg_hash_res *res, unsigned algorithm)
{
    switch (algorithm) {
    case VN_HASH_MD5: return res->md5;
    case VN_HASH_SHA1: return res->sha1;
    case VN_HASH_SHA256: return res->sha256;
    default: return nullptr;
    }
}

// The digests object: each member a known name with hex of its length.
int parse_digests(vn_json_obj *json, vn_msg_hash_res *res)
{
    vn_json_obj *raw = nullptr;
    if (get_object(json, "digests", &raw))
        return 1;
    vn_json_ptr digests(raw);
    for (unsigned a : HASH_ALGORITHMS) {
        const char *text = nullptr;
        uint64_t length = 0;
        if (!has_member(digests.get(), vn_msg_hash_name(a)))
            continue;
        if (get_text(digests.get(), vn_msg_hash_name(a), &text, &length) || length != vn_msg_hash_hex_length(a) ||
            !is_lower_hex(text, length))
            return 1;
        memcpy(digest_slot(res, a), text, length);
        digest_slot(res, a)[length] = '\0';
        res->algorithms |= a;
    }
    return res->algorithms ? 0 : 1;
}

}  // namespace

const char *vn_msg_hash_name(unsigned algorithm)
{
    switch (algorithm) {
    case VN_HASH_MD5: return "md5";
    case VN_HASH_SHA1: return "sha1";
    case VN_HASH_SHA256: return "sha256";
    default: return nullptr;
    }
}

uint64_t vn_msg_hash_hex_length(unsigned algorithm)
{
    switch (algorithm) {
    case VN_HASH_MD5: return 32;
    case VN_HASH_SHA1: return 40;
    case VN_HASH_SHA256: return 64;
    default: return 0;
    }
}

int vn_msg_hash_req_build(const vn_msg_hash_req *req, vn_json_obj **body)
{
    if (syserr_nil(2, req, body) || req->algorithms == 0)
        return 1;
    vn_json_obj *raw = nullptr;
    vn_json_arr *list_raw = nullptr;
    int rc = vn_json_obj_init(&raw) | vn_json_arr_init(&list_raw);
    vn_json_ptr obj(raw);
    vn_json_arr_ptr list(list_raw);
    for (unsigned a : HASH_ALGORITHMS)
        if (rc == 0 && (req->algorithms & a))
            rc = vn_json_arr_string(list.get(), vn_msg_hash_name(a), strlen(vn_msg_hash_name(a)));
    rc = rc || put_count(obj.get(), "id", req->id) || put_count(obj.get(), "offset", req->offset) ||
         vn_json_obj_array(obj.get(), "algorithms", list.get());
    if (!req->whole)
        rc = rc || put_count(obj.get(), "length", req->length);
    if (req->chunk)
        rc = rc || put_count(obj.get(), "chunk", req->chunk);
    if (rc)
        return 1;
    *body = obj.release();
    return 0;
}

int vn_msg_hash_req_parse(vn_json_obj *json, vn_msg_hash_req *req)
{
    if (!json || !req)
        return 1;
    vn_msg_hash_req r{};
    bool has_offset = false, has_length = false, has_chunk = false;
    if (get_count(json, "id", &r.id) || optional_count(json, "offset", &r.offset, &has_offset) ||
        optional_count(json, "length", &r.length, &has_length) || optional_count(json, "chunk", &r.chunk, &has_chunk) ||
        parse_algorithms(json, &r.algorithms))
        return 1;
    if (has_chunk && (r.chunk < VN_HASH_CHUNK_MIN || r.chunk > VN_HASH_CHUNK_MAX))
        return 1;
    r.whole = !has_length;
    *req = r;
    return 0;
}

int vn_msg_hash_progress_build(vn_buffer *buffer, const vn_msg_hash_progress *progress, vn_ptc_msg *message)
{
    if (syserr_nil(3, buffer, progress, message))
        return 1;
    vn_json_obj *raw = nullptr;
    int rc = vn_json_obj_init(&raw);
    vn_json_ptr body(raw);
    return rc || put_count(body.get(), "done", progress->done) || put_count(body.get(), "length", progress->length) ||
           put_count(body.get(), "rate", progress->rate) ||
           vn_ptc_res_json(buffer, body.get(), VN_ES_TARGET_HASH_PROGRESS, 0, message);
}

int vn_msg_hash_progress_parse(vn_json_obj *json, vn_msg_hash_progress *progress)
{
    vn_msg_hash_progress p{};
    if (!json || !progress || get_count(json, "done", &p.done) || get_count(json, "length", &p.length) ||
        get_count(json, "rate", &p.rate))
        return 1;
    *progress = p;
    return 0;
}

int vn_msg_hash_res_build(vn_buffer *buffer, const vn_msg_hash_res *res, const char *chunks, uint64_t count,
                          vn_ptc_msg *message)
{
    if (syserr_nil(3, buffer, res, message) || res->algorithms == 0 || (count && !chunks))
        return 1;
    vn_json_obj *raw = nullptr, *digests_raw = nullptr;
    int rc = vn_json_obj_init(&raw) | vn_json_obj_init(&digests_raw);
    vn_json_ptr body(raw), digests(digests_raw);
    for (unsigned a : HASH_ALGORITHMS)
        if (rc == 0 && (res->algorithms & a))
            rc = vn_json_obj_string(digests.get(), vn_msg_hash_name(a),
                                    digest_slot(const_cast<vn_msg_hash_res *>(res), a), vn_msg_hash_hex_length(a));
    if (count) {
        vn_json_arr *list_raw = nullptr;
        rc = rc || vn_json_arr_init(&list_raw);
        vn_json_arr_ptr list(list_raw);
        for (uint64_t i = 0; rc == 0 && i < count; i++)
            rc = vn_json_arr_string(list.get(), chunks + 64 * i, 64);
        rc = rc || vn_json_obj_array(body.get(), "chunks", list.get());
    }
    return rc || vn_json_obj_object(body.get(), "digests", digests.get()) ||
           put_count(body.get(), "offset", res->offset) || put_count(body.get(), "length", res->length) ||
           vn_ptc_res_json(buffer, body.get(), VN_ES_TARGET_HASH_RES, 0, message);
}

int vn_msg_hash_fail_build(vn_buffer *buffer, uint32_t code, const char *text, bool has_offset, uint64_t offset,
                           vn_ptc_msg *message)
{
    if (syserr_nil(3, buffer, text, message) || code == 0)
        return 1;
    vn_json_obj *raw = nullptr;
    int rc = vn_json_obj_init(&raw);
    vn_json_ptr body(raw);
    rc = rc || vn_json_obj_string(body.get(), "error", text, strlen(text));
    if (has_offset)
        rc = rc || put_count(body.get(), "offset", offset);
    return rc || vn_ptc_res_json(buffer, body.get(), VN_ES_TARGET_HASH_RES, code, message);
}

int vn_msg_hash_res_parse(const vn_ptc_req *req, vn_msg_hash_res *res)
{
    if (!req || !req->header || !res)
        return 1;
    vn_msg_hash_res r{};
    r.error = req->header->error;
    if (r.error != 0) {
        uint64_t n = req->error ? req->error_length : 0;
        for (uint64_t i = 0; i < n && i + 1 < sizeof r.error_text; i++) {
            char c = req->error[i];
            r.error_text[i] = c >= 0x20 && c < 0x7f ? c : '?';
        }
        bool present = false;
        if (req->json && optional_count(req->json, "offset", &r.error_offset, &present))
            return 1;
        r.has_error_offset = present;
        *res = r;
        return 0;
    }
    vn_json_obj *json = req->json;
    if (!json || parse_digests(json, &r) || get_count(json, "offset", &r.offset) ||
        get_count(json, "length", &r.length))
        return 1;
    if (has_member(json, "chunks") && get_list(json, "chunks", &r.chunks, &r.chunk_count))
        return 1;
    *res = r;
    return 0;
}

int vn_msg_hash_chunk_at(const vn_msg_hash_res *res, uint64_t index, char hex[65])
{
    if (!res || !hex || index >= res->chunk_count)
        return 1;
    const char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_arr_get_string(res->chunks, &text, &length, index) || length != 64 || !is_lower_hex(text, length))
        return 1;
    memcpy(hex, text, 64);
    hex[64] = '\0';
    return 0;
}

void vn_msg_hash_res_deit(vn_msg_hash_res *res)
{
    if (!res)
        return;
    vn_json_arr_deit(&res->chunks);
    *res = vn_msg_hash_res{};
}

// ---------------------------------------------------------------- notifications

int vn_msg_notification_build(vn_buffer *buffer, const vn_msg_note *notes, uint64_t count, vn_ptc_msg *message)
{
    if (syserr_nil(3, buffer, notes, message) || count == 0)
        return 1;
    vn_json_obj *body_raw = nullptr;
    vn_json_arr *list_raw = nullptr;
    int rc = vn_json_obj_init(&body_raw) | vn_json_arr_init(&list_raw);
    vn_json_ptr body(body_raw);
    vn_json_arr_ptr list(list_raw);
    for (uint64_t i = 0; rc == 0 && i < count; i++) {
        vn_json_obj *m = nullptr;
        rc = vn_json_obj_init(&m) || vn_json_obj_number(m, "tag", notes[i].tag) ||
             vn_json_obj_string(m, "msg", notes[i].text, notes[i].length) || vn_json_arr_object(list.get(), m);
        vn_json_obj_deit(&m);
    }
    return rc || vn_json_obj_array(body.get(), "messages", list.get()) ||
           vn_ptc_res_json(buffer, body.get(), VN_NOTIFICATION, 0, message);
}

int vn_msg_notification_parse(vn_json_obj *json, vn_msg_notification *notification)
{
    vn_msg_notification n{};
    if (!notification || get_list(json, "messages", &n.messages, &n.count))
        return 1;
    if (n.count == 0) {
        vn_json_arr_deit(&n.messages);
        return 1;
    }
    *notification = n;
    return 0;
}

int vn_msg_notification_at(const vn_msg_notification *notification, uint64_t index, vn_msg_note *note)
{
    if (!notification || !note || index >= notification->count)
        return 1;
    vn_json_obj *raw = nullptr;
    if (vn_json_arr_get_object(notification->messages, &raw, index))
        return 1;
    vn_json_ptr element(raw);  // the text stays with the array's own element
    vn_msg_note n{};
    if (vn_json_obj_get_number(element.get(), "tag", &n.tag) || get_text(element.get(), "msg", &n.text, &n.length))
        return 1;
    *note = n;
    return 0;
}

void vn_msg_notification_deit(vn_msg_notification *notification)
{
    if (!notification)
        return;
    vn_json_arr_deit(&notification->messages);
    *notification = vn_msg_notification{};
}

// ---------------------------------------------------------------- subject -> coordinator

int vn_msg_coord_req_build(const vn_msg_coord_req *req, vn_json_obj **body)
{
    if (syserr_nil(2, req, body) || !req->subject)
        return 1;
    vn_json_obj *raw = nullptr;
    int rc = vn_json_obj_init(&raw);
    vn_json_ptr obj(raw);
    rc = rc || vn_json_obj_object(obj.get(), "subject", req->subject);
    if (req->targets)
        rc = rc || vn_json_obj_object(obj.get(), "targets", req->targets);
    if (req->username)
        rc = rc || vn_json_obj_string(obj.get(), "username", req->username, req->username_length);
    if (req->password)
        rc = rc || vn_json_obj_string(obj.get(), "password", req->password, req->password_length);
    if (rc)
        return 1;
    *body = obj.release();
    return 0;
}

int vn_msg_start_parse(vn_json_obj *json, vn_msg_coord_req *req)
{
    if (!json || !req)
        return 1;
    vn_msg_coord_req r{};
    if (get_object(json, "subject", &r.subject) || get_object(json, "targets", &r.targets)) {
        vn_msg_coord_req_deit(&r);
        return 1;
    }
    *req = r;
    return 0;
}

int vn_msg_login_coord_parse(vn_json_obj *json, vn_msg_coord_req *req)
{
    if (!json || !req)
        return 1;
    vn_msg_coord_req r{};
    if (get_object(json, "subject", &r.subject))
        return 1;
    optional_text(json, "username", &r.username, &r.username_length);
    optional_text(json, "password", &r.password, &r.password_length);
    *req = r;
    return 0;
}

int vn_msg_secret_parse(vn_json_obj *json, vn_msg_coord_req *req)
{
    if (!json || !req)
        return 1;
    vn_msg_coord_req r{};
    if (get_object(json, "subject", &r.subject))
        return 1;
    *req = r;
    return 0;
}

void vn_msg_coord_req_deit(vn_msg_coord_req *req)
{
    if (!req)
        return;
    vn_json_obj_deit(&req->subject);
    vn_json_obj_deit(&req->targets);
    *req = vn_msg_coord_req{};
}

int vn_msg_coord_res_build(vn_buffer *buffer, uint8_t opcode, const vn_msg_coord_res *res, vn_ptc_msg *message)
{
    if (syserr_nil(3, buffer, res, message) || !res->uuid)
        return 1;
    vn_json_obj *raw = nullptr;
    int rc = vn_json_obj_init(&raw);
    vn_json_ptr body(raw);
    if (res->hash)
        rc = rc || vn_json_obj_string(body.get(), "hash", res->hash, res->hash_length);
    if (res->verifier)
        rc = rc || vn_json_obj_string(body.get(), "verifier", res->verifier, res->verifier_length);
    return rc || vn_json_obj_string(body.get(), "uuid", res->uuid, res->uuid_length) ||
           vn_ptc_res_json(buffer, body.get(), opcode, 0, message);
}

int vn_msg_coord_res_parse(const vn_ptc_req *req, vn_msg_coord_res *res)
{
    if (!req || !req->header || !res)
        return 1;
    vn_msg_coord_res r{};
    r.error = req->header->error;
    r.error_text = req->error;
    r.error_length = req->error_length;
    optional_text(req->json, "uuid", &r.uuid, &r.uuid_length);
    optional_text(req->json, "hash", &r.hash, &r.hash_length);
    optional_text(req->json, "verifier", &r.verifier, &r.verifier_length);
    *res = r;
    return 0;
}
