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
    if (proof_form ? get_text(json, "uuid", &l.uuid, &l.uuid_length) ||
                         get_text(json, "proof", &l.proof, &l.proof_length)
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
