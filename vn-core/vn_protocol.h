// The 48-byte header every message of the examiner, coordinator and subject
// protocols starts with, optionally followed by a JSON document.
//
//   offset size field
//   0      1    opcode, 1 to 36
//   1      4    error: 0 for success, else the failure code of a response
//   5      4    JSON length: the JSON text and its terminating NUL (0: none)
//   9      39   zero
//
// Target reads use the read form of the header:
//
//   0  1  opcode (15 request, 17 response)
//   1  4  target id (request)
//   5  4  0 (request) / error (response)
//   9  8  byte offset (request)
//   17 8  byte count; in a response, the data bytes that follow the header
//   25 8  largest payload the requester accepts (request)
//   33 4  0 (request) / flags (response)
//   37 11 zero
//
// Integers are unsigned and big-endian on the wire. A failure response
// carries the request's opcode, a non-zero error and {"error": text}.
#pragma once

#include <cstdint>

#include "vn_buffer.h"
#include "vn_json.h"

inline constexpr uint64_t VN_PTC_HEADER_LENGTH = 48;
inline constexpr uint8_t VN_PTC_OPCODE_MIN = 1;
inline constexpr uint8_t VN_PTC_OPCODE_MAX = 36;
inline constexpr uint8_t VN_PTC_OPCODE_READ_REQUEST = 15;

struct __attribute__((packed)) vn_ptc_header {
    uint8_t opcode;
    uint32_t error;
    uint32_t json_length;
    uint8_t zero[39];
};
static_assert(sizeof(vn_ptc_header) == VN_PTC_HEADER_LENGTH);

struct __attribute__((packed)) vn_ptc_read_header {
    uint8_t opcode;
    uint32_t target;
    uint32_t error;
    uint64_t offset;
    uint64_t size;
    uint64_t limit;
    uint32_t flags;
    uint8_t zero[11];
};
static_assert(sizeof(vn_ptc_read_header) == VN_PTC_HEADER_LENGTH);

// A received message read in place. The header's error and JSON length are in
// host order once vn_ptc_req_init succeeded; the error text is borrowed from
// the JSON object.
struct vn_ptc_req {
    vn_ptc_header *header;
    vn_json_obj *json;  // null when the message has no JSON
    const char *error;  // the "error" string of a failure response, else null
    uint64_t error_length;
};

// A composed message: a view into the caller's buffer.
struct vn_ptc_msg {
    unsigned char *data;
    uint64_t length;
};

// Reads a received message in place. Fails without a message when length < 48;
// checks the opcode, converts error and JSON length to host order, checks the
// JSON length against the bytes present, decodes the JSON and, for a non-zero
// error, takes its "error" string. On failure the record stays empty.
int vn_ptc_req_init(vn_ptc_req *req, unsigned char *data, uint64_t length);
// Frees the JSON object and clears the record.
int vn_ptc_req_deit(vn_ptc_req *req);
// Composes header and JSON (with its NUL) in buffer, emptied first.
int vn_ptc_res_json(vn_buffer *buffer, vn_json_obj *json, uint8_t opcode, uint32_t error, vn_ptc_msg *message);
// Composes a header alone (JSON length 0): 48 bytes.
int vn_ptc_res_header(vn_buffer *buffer, uint8_t opcode, uint32_t error, vn_ptc_msg *message);
// Composes a read request (opcode 15): 48 bytes.
int vn_ptc_read_req(vn_buffer *buffer, uint32_t target, uint64_t offset, uint64_t size, uint64_t limit,
                    vn_ptc_msg *message);
// Converts the read-form fields at 1, 5, 9, 17, 25 and 33 to host order in
// place; data must hold at least 48 bytes.
int vn_ptc_read_ntoh(unsigned char *data);
// For a read response already converted by vn_ptc_read_ntoh: 0 when length
// holds the header and the byte count it announces fits in the rest.
int vn_ptc_read_check(const unsigned char *data, uint64_t length);
