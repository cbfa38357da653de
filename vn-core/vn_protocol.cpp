#include "vn_protocol.h"

#include <cstring>

#include "vn_error.h"

namespace {

uint32_t load32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t load64(const unsigned char *p)
{
    return uint64_t(load32(p)) << 32 | load32(p + 4);
}

void store32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void store64(unsigned char *p, uint64_t v)
{
    store32(p, uint32_t(v >> 32));
    store32(p + 4, uint32_t(v));
}

// Big-endian field to host order, in place.
void host32(unsigned char *p)
{
    uint32_t v = load32(p);
    memcpy(p, &v, sizeof v);
}

void host64(unsigned char *p)
{
    uint64_t v = load64(p);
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
    store32(header + 1, error);
    store32(header + 5, uint32_t(json_length));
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
    store32(header + 1, error);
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
    store32(header + 1, target);
    store64(header + 9, offset);
    store64(header + 17, size);
    store64(header + 25, limit);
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
