// JSON object layer: failure-reporting handles over Jansson values.
//
// Every structured datum of the system (message bodies, the subject cache,
// the configuration file, IPC frames, listings) goes through this layer.
//
// Ownership: a handle owns one reference to its value. Setters store a new
// reference (the caller still destroys its own handle); getters of objects and
// arrays return a new handle sharing the child; getters of strings lend the
// library's own text, valid while the parent value lives. Reference counts are
// not atomic: a shared value belongs to one thread at a time.
//
// Value conventions:
//   - numbers are 64-bit JSON integers;
//   - unsigned 64-bit quantities that must survive any JSON reader exactly
//     (times, pids, identifiers) travel as decimal strings ("number strings");
//   - binary values travel as base64 strings (RFC 4648, "=" padding, no line
//     breaks);
//   - strings must be valid UTF-8, otherwise the setter fails.
//
// Encoded text uses 4-space indentation with sorted keys and is followed by
// one NUL that IS counted in the returned length; decoding takes a length that
// includes that final byte. Files hold the text without the NUL.
//
// Getters fail silently when a key is missing or of another type (they probe
// optional keys); they never modify the parent, and on failure they store no
// handle. Other failures write one syserr line.
#pragma once

#include <cstdint>

#include "vn_buffer.h"

struct json_t;

struct vn_json_obj {
    json_t *value;    // the object (or an element object of an array)
    char *text;       // encoding: growing output; decoding: the input
    uint64_t length;  // encoding: bytes written; decoding: read position
    uint64_t limit;   // encoding: capacity of text; decoding: bytes to read
};

struct vn_json_arr {
    json_t *value;
};

// Object handles.
int vn_json_obj_init(vn_json_obj **obj);
int vn_json_obj_deit(vn_json_obj **obj);
// New handle holding a deep copy of src's value.
int vn_json_obj_copy(vn_json_obj **dst, vn_json_obj *src);
// New array handle of the object's keys, in the library's iteration order.
int vn_json_obj_keys(vn_json_obj *obj, vn_json_arr **arr);

// Setters; setting an existing key replaces its value.
int vn_json_obj_number(vn_json_obj *obj, const char *key, int64_t value);
int vn_json_obj_string(vn_json_obj *obj, const char *key, const char *text, uint64_t length);
int vn_json_obj_number_string(vn_json_obj *obj, const char *key, uint64_t value);
// Size 0 fails and leaves the object unchanged.
int vn_json_obj_binary(vn_json_obj *obj, const char *key, const void *data, uint64_t size);
int vn_json_obj_null(vn_json_obj *obj, const char *key);
int vn_json_obj_object(vn_json_obj *obj, const char *key, vn_json_obj *child);
int vn_json_obj_array(vn_json_obj *obj, const char *key, vn_json_arr *arr);

// Getters.
int vn_json_obj_get_number(vn_json_obj *obj, const char *key, int64_t *value);
int vn_json_obj_get_string(vn_json_obj *obj, const char *key, const char **text, uint64_t *length);
// Reports a missing key and text that is not a decimal unsigned 64-bit value.
int vn_json_obj_get_number_string(vn_json_obj *obj, const char *key, uint64_t *value);
// New heap block owned by the caller (free()).
int vn_json_obj_get_binary_(vn_json_obj *obj, const char *key, unsigned char **data, uint64_t *size);
// 0 when the key exists and holds null; 1 when missing or anything else.
int vn_json_obj_is_null(vn_json_obj *obj, const char *key);
// 1 when the key was not there.
int vn_json_obj_remove(vn_json_obj *obj, const char *key);
// New handle sharing the child into an empty slot.
int vn_json_obj_get_object(vn_json_obj *obj, const char *key, vn_json_obj **child);
int vn_json_obj_get_array(vn_json_obj *obj, const char *key, vn_json_arr **arr);

// Array handles.
int vn_json_arr_init(vn_json_arr **arr);
int vn_json_arr_deit(vn_json_arr **arr);
// Appends a string; length 0 fails.
int vn_json_arr_string(vn_json_arr *arr, const char *text, uint64_t length);
int vn_json_arr_object(vn_json_arr *arr, vn_json_obj *obj);
int vn_json_arr_size(vn_json_arr *arr, uint64_t *n);
// New handle sharing element index when it is an object (fails silently otherwise).
int vn_json_arr_get_object(vn_json_arr *arr, vn_json_obj **obj, uint64_t index);
// Borrowed text of element index; reports an index out of range or a non-string.
int vn_json_arr_get_string(vn_json_arr *arr, const char **text, uint64_t *length, uint64_t index);

// Encoding and decoding.
// New heap text (free()) with its final NUL counted in length.
int vn_json_obj_encode_(vn_json_obj *obj, char **text, uint64_t *length);
// Encodes into buf from offset on (bytes before it, such as a message header,
// stay in place) and appends the NUL; length receives the bytes added
// including the NUL; buf's length becomes offset + length.
int vn_json_obj_encode_buffer(vn_json_obj *obj, vn_buffer *buf, uint64_t offset, uint64_t *length);
// Decodes the first length - 1 bytes (the last one is the final NUL); the top
// value must be an object or an array with nothing but white space after it.
int vn_json_obj_decode(vn_json_obj **obj, const char *text, uint64_t length);
// Writes the text without its NUL to path atomically (vn_write_file_atomic):
// a new file of mode 0600 replaces any old one whole, never a half-written one.
int vn_json_obj_encode_file(vn_json_obj *obj, const char *path);
int vn_json_obj_decode_file(vn_json_obj **obj, const char *path);
