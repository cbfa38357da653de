#include "vn_protocol.h"

#include <cstring>

#include "vn_bytes.h"
#include "vn_error.h"

namespace {

void host32(unsigned char *p)
{
    uint32_t v = vn_load_be32(p);
    memcpy(p, &v, sizeof v);
}

void host64(unsigned char *p)
{
    uint64_t v = vn_load_be64(p);
    memcpy(p, &v, sizeof v);
}

constexpr bool opcode_valid(unsigned op)
{
    return op >= VN_PTC_OPCODE_MIN && op <= VN_PTC_OPCODE_MAX;
}

// Empties buffer and reserves a zeroed header at its start.
int header_reserve(vn_buffer *buffer, unsigned char **header)
{
    if (vn_buffer_calloc_(buffer, header, 0, VN_PTC_HEADER_LENGTH))
        return syserr("failed to reserve message header");
    buffer->length = VN_PTC_HEADER_LENGTH;
    return 0;
}

}  // namespace

int vn_ptc_req_init(vn_ptc_req *req, unsigned char *data, uint64_t length)
{
    if (syserr_nil(1, req))
        return 1;
    *req = vn_ptc_req{};
    if (!data || length < VN_PTC_HEADER_LENGTH)
        return 1;
    if (!opcode_valid(data[0]))
        return syserr("%u is an invalid opcode", unsigned(data[0]));
    host32(data + 1);
    host32(data + 5);
    auto *header = reinterpret_cast<vn_ptc_header *>(data);
    uint32_t error = header->error;
    uint32_t json_length = header->json_length;
    if (json_length > length - VN_PTC_HEADER_LENGTH)
        return syserr("json length %u exceeds the %llu bytes after the header", json_length,
                      static_cast<unsigned long long>(length - VN_PTC_HEADER_LENGTH));
    vn_json_obj *json = nullptr;
    if (json_length > 0 &&
        vn_json_obj_decode(&json, reinterpret_cast<const char *>(data + VN_PTC_HEADER_LENGTH), json_length))
        return 1;
    const char *text = nullptr;
    uint64_t text_length = 0;
    if (error != 0 && (!json || vn_json_obj_get_string(json, "error", &text, &text_length))) {
        vn_json_obj_deit(&json);
        return syserr("response with error %u carries no error text", error);
    }
    req->header = header;
    req->json = json;
    req->error = text;
    req->error_length = text_length;
    return 0;
}

int vn_ptc_req_deit(vn_ptc_req *req)
{
    if (!req)
        return 1;
    vn_json_obj_deit(&req->json);
    *req = vn_ptc_req{};
    return 0;
}

int vn_ptc_res_json(vn_buffer *buffer, vn_json_obj *json, uint8_t opcode, uint32_t error, vn_ptc_msg *message)
{
    if (syserr_nil(3, buffer, json, message))
        return 1;
    if (!opcode_valid(opcode))
        return syserr("%u is an invalid opcode", unsigned(opcode));
    unsigned char *header = nullptr;
    if (header_reserve(buffer, &header))
        return 1;
    uint64_t json_length = 0;
    if (vn_json_obj_encode_buffer(json, buffer, VN_PTC_HEADER_LENGTH, &json_length))
        return 1;
    if (json_length > UINT32_MAX)
        return syserr("json text of %llu bytes is too long", static_cast<unsigned long long>(json_length));
    header = buffer->data;  // encoding may have moved the storage
    header[0] = opcode;
    vn_store_be32(header + 1, error);
    vn_store_be32(header + 5, uint32_t(json_length));
    memset(header + 9, 0, VN_PTC_HEADER_LENGTH - 9);
    message->data = buffer->data;
    message->length = VN_PTC_HEADER_LENGTH + json_length;
    return 0;
}

int vn_ptc_res_header(vn_buffer *buffer, uint8_t opcode, uint32_t error, vn_ptc_msg *message)
{
    if (syserr_nil(2, buffer, message))
        return 1;
    if (!opcode_valid(opcode))
        return syserr("%u is an invalid opcode", unsigned(opcode));
    unsigned char *header = nullptr;
    if (header_reserve(buffer, &header))
        return 1;
    header[0] = opcode;
    vn_store_be32(header + 1, error);
    message->data = header;
    message->length = VN_PTC_HEADER_LENGTH;
    return 0;
}

int vn_ptc_read_req(vn_buffer *buffer, uint32_t target, uint64_t offset, uint64_t size, uint64_t limit,
                    vn_ptc_msg *message)
{
    if (syserr_nil(2, buffer, message))
        return 1;
    unsigned char *header = nullptr;
    if (header_reserve(buffer, &header))
        return 1;
    header[0] = VN_PTC_OPCODE_READ_REQUEST;
    vn_store_be32(header + 1, target);
    vn_store_be64(header + 9, offset);
    vn_store_be64(header + 17, size);
    vn_store_be64(header + 25, limit);
    message->data = header;
    message->length = VN_PTC_HEADER_LENGTH;
    return 0;
}

int vn_ptc_read_ntoh(unsigned char *data)
{
    if (syserr_nil(1, data))
        return 1;
    host32(data + 1);
    host32(data + 5);
    host64(data + 9);
    host64(data + 17);
    host64(data + 25);
    host32(data + 33);
    return 0;
}

int vn_ptc_read_check(const unsigned char *data, uint64_t length)
{
    if (!data || length < VN_PTC_HEADER_LENGTH)
        return syserr("read response of %llu bytes is shorter than its header",
                      static_cast<unsigned long long>(length));
    uint64_t count;
    memcpy(&count, data + 17, sizeof count);
    if (count > length - VN_PTC_HEADER_LENGTH)
        return syserr("read response announces %llu bytes but carries %llu", static_cast<unsigned long long>(count),
                      static_cast<unsigned long long>(length - VN_PTC_HEADER_LENGTH));
    return 0;
}
