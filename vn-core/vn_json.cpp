#include "vn_json.h"

#include <fcntl.h>
#include <jansson.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vn_b64.h"
#include "vn_error.h"
#include "vn_misc.h"
#include "vn_text.h"

namespace {

constexpr size_t kEncodeFlags = JSON_INDENT(4) | JSON_SORT_KEYS;
constexpr uint64_t kFirstCapacity = 256;

using ull = unsigned long long;

struct Free {
    void operator()(void *p) const { free(p); }
};

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Wraps a value the caller already holds a reference to; drops it on failure.
int new_obj(vn_json_obj **slot, json_t *value)
{
    auto *obj = static_cast<vn_json_obj *>(calloc(1, sizeof(vn_json_obj)));
    if (!obj) {
        json_decref(value);
        return syserr_win("failed to allocate json object");
    }
    obj->value = value;
    *slot = obj;
    return 0;
}

int new_arr(vn_json_arr **slot, json_t *value)
{
    auto *arr = static_cast<vn_json_arr *>(calloc(1, sizeof(vn_json_arr)));
    if (!arr) {
        json_decref(value);
        return syserr_win("failed to allocate json array");
    }
    arr->value = value;
    *slot = arr;
    return 0;
}

// Stores value (a new reference, consumed in every case) under key.
int set_new(vn_json_obj *obj, const char *key, json_t *value, const char *what)
{
    if (!value)
        return syserr("failed to create %s for key %s", what, key);
    if (json_object_set_new(obj->value, key, value))
        return syserr("failed to set %s by key %s", what, key);
    return 0;
}

// Chunk sink of the heap-text encoder. Grows to 2 x capacity plus the
// smallest multiple of the capacity that makes room for the chunk.
int encode_chunk(const char *chunk, size_t n, void *data)
{
    auto *obj = static_cast<vn_json_obj *>(data);
    if (n > obj->limit - obj->length) {
        const uint64_t need = obj->length + n;
        uint64_t capacity = 2 * obj->limit;
        while (capacity < need)
            capacity += obj->limit;
        auto *grown = static_cast<char *>(realloc(obj->text, capacity));
        if (!grown)
            return -1;
        obj->text = grown;
        obj->limit = capacity;
    }
    memcpy(obj->text + obj->length, chunk, n);
    obj->length += n;
    return 0;
}

size_t decode_chunk(void *buffer, size_t size, void *data)
{
    auto *obj = static_cast<vn_json_obj *>(data);
    uint64_t left = obj->limit - obj->length;
    size_t n = left < size ? static_cast<size_t>(left) : size;
    memcpy(buffer, obj->text + obj->length, n);
    obj->length += n;
    return n;
}

struct FileSource {
    int fd;
    int error;  // errno of a failed read, 0 otherwise
};

size_t read_chunk(void *buffer, size_t size, void *data)
{
    auto *src = static_cast<FileSource *>(data);
    for (;;) {
        ssize_t n = read(src->fd, buffer, size);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno == EINTR)
            continue;
        src->error = errno;
        return static_cast<size_t>(-1);
    }
}

}  // namespace

int vn_json_obj_init(vn_json_obj **obj)
{
    if (syserr_nil(1, obj))
        return 1;
    if (*obj)
        return syserr("json object slot is occupied");
    json_t *value = json_object();
    if (!value)
        return syserr("failed to create json object");
    return new_obj(obj, value);
}

int vn_json_obj_deit(vn_json_obj **obj)
{
    if (!obj || !*obj)
        return 1;
    json_decref((*obj)->value);
    free(*obj);
    *obj = nullptr;
    return 0;
}

int vn_json_obj_copy(vn_json_obj **dst, vn_json_obj *src)
{
    if (syserr_nil(2, dst, src))
        return 1;
    if (*dst)
        return syserr("json object slot is occupied");
    json_t *value = json_deep_copy(src->value);
    if (!value)
        return syserr("failed to copy json object");
    return new_obj(dst, value);
}

int vn_json_obj_keys(vn_json_obj *obj, vn_json_arr **arr)
{
    if (syserr_nil(2, obj, arr))
        return 1;
    if (*arr)
        return syserr("json array slot is occupied");
    json_t *keys = json_array();
    if (!keys)
        return syserr("failed to create array");
    const char *key;
    json_t *value;
    json_object_foreach(obj->value, key, value)
    {
        if (json_array_append_new(keys, json_string(key))) {
            json_decref(keys);
            return syserr("failed to add key to array -- %s", key);
        }
    }
    return new_arr(arr, keys);
}

int vn_json_obj_number(vn_json_obj *obj, const char *key, int64_t value)
{
    if (syserr_nil(2, obj, key))
        return 1;
    return set_new(obj, key, json_integer(value), "number");
}

int vn_json_obj_string(vn_json_obj *obj, const char *key, const char *text, uint64_t length)
{
    if (syserr_nil(3, obj, key, text))
        return 1;
    if (length > SIZE_MAX)
        return syserr("string too long for key %s", key);
    return set_new(obj, key, json_stringn(text, static_cast<size_t>(length)), "string");
}

int vn_json_obj_number_string(vn_json_obj *obj, const char *key, uint64_t value)
{
    if (syserr_nil(2, obj, key))
        return 1;
    char *text = nullptr;
    uint64_t length = 0;
    if (uint64_str(value, &text, &length))
        return syserr("failed to convert %llu to string", static_cast<ull>(value));
    std::unique_ptr<char, Free> hold(text);
    return set_new(obj, key, json_stringn(text, length), "number string");
}

int vn_json_obj_binary(vn_json_obj *obj, const char *key, const void *data, uint64_t size)
{
    if (syserr_nil(3, obj, key, data))
        return 1;
    if (size == 0)
        return syserr("invalid binary size 0 for key %s", key);
    char *text = nullptr;
    uint64_t length = 0;
    if (vn_b64_encode_new_(data, size, &text, &length))
        return 1;
    std::unique_ptr<char, Free> hold(text);
    return set_new(obj, key, json_stringn(text, length), "binary string");
}

int vn_json_obj_null(vn_json_obj *obj, const char *key)
{
    if (syserr_nil(2, obj, key))
        return 1;
    return set_new(obj, key, json_null(), "null");
}

int vn_json_obj_object(vn_json_obj *obj, const char *key, vn_json_obj *child)
{
    if (syserr_nil(3, obj, key, child))
        return 1;
    if (json_object_set(obj->value, key, child->value))
        return syserr("failed to set object by key %s", key);
    return 0;
}

int vn_json_obj_array(vn_json_obj *obj, const char *key, vn_json_arr *arr)
{
    if (syserr_nil(3, obj, key, arr))
        return 1;
    if (json_object_set(obj->value, key, arr->value))
        return syserr("failed to set array by key %s", key);
    return 0;
}

int vn_json_obj_get_number(vn_json_obj *obj, const char *key, int64_t *value)
{
    if (syserr_nil(3, obj, key, value))
        return 1;
    json_t *v = json_object_get(obj->value, key);
    if (!json_is_integer(v))
        return 1;
    *value = json_integer_value(v);
    return 0;
}

int vn_json_obj_get_string(vn_json_obj *obj, const char *key, const char **text, uint64_t *length)
{
    if (syserr_nil(4, obj, key, text, length))
        return 1;
    json_t *v = json_object_get(obj->value, key);
    if (!json_is_string(v))
        return 1;
    *text = json_string_value(v);
    *length = json_string_length(v);
    return 0;
}

int vn_json_obj_get_number_string(vn_json_obj *obj, const char *key, uint64_t *value)
{
    if (syserr_nil(3, obj, key, value))
        return 1;
    json_t *v = json_object_get(obj->value, key);
    if (!json_is_string(v))
        return syserr("failed to get number string by key %s", key);
    if (str_uint64(json_string_value(v), json_string_length(v), value))
        return syserr("failed to convert %s to uint64_t", json_string_value(v));
    return 0;
}

int vn_json_obj_get_binary_(vn_json_obj *obj, const char *key, unsigned char **data, uint64_t *size)
{
    if (syserr_nil(4, obj, key, data, size))
        return 1;
    json_t *v = json_object_get(obj->value, key);
    if (!json_is_string(v))
        return 1;
    return vn_b64_decode_new_(json_string_value(v), json_string_length(v), data, size);
}

int vn_json_obj_is_null(vn_json_obj *obj, const char *key)
{
    if (syserr_nil(2, obj, key))
        return 1;
    return json_is_null(json_object_get(obj->value, key)) ? 0 : 1;
}

int vn_json_obj_remove(vn_json_obj *obj, const char *key)
{
    if (syserr_nil(2, obj, key))
        return 1;
    return json_object_del(obj->value, key) ? 1 : 0;
}

int vn_json_obj_get_object(vn_json_obj *obj, const char *key, vn_json_obj **child)
{
    if (syserr_nil(3, obj, key, child))
        return 1;
    if (*child)
        return syserr("json object slot is occupied");
    json_t *v = json_object_get(obj->value, key);
    if (!json_is_object(v))
        return 1;
    return new_obj(child, json_incref(v));
}

int vn_json_obj_get_array(vn_json_obj *obj, const char *key, vn_json_arr **arr)
{
    if (syserr_nil(3, obj, key, arr))
        return 1;
    if (*arr)
        return syserr("json array slot is occupied");
    json_t *v = json_object_get(obj->value, key);
    if (!json_is_array(v))
        return 1;
    return new_arr(arr, json_incref(v));
}

int vn_json_arr_init(vn_json_arr **arr)
{
    if (syserr_nil(1, arr))
        return 1;
    if (*arr)
        return syserr("json array slot is occupied");
    json_t *value = json_array();
    if (!value)
        return syserr("failed to create array");
    return new_arr(arr, value);
}

int vn_json_arr_deit(vn_json_arr **arr)
{
    if (!arr || !*arr)
        return 1;
    json_decref((*arr)->value);
    free(*arr);
    *arr = nullptr;
    return 0;
}

int vn_json_arr_string(vn_json_arr *arr, const char *text, uint64_t length)
{
    if (syserr_nil(2, arr, text))
        return 1;
    if (length == 0 || length > SIZE_MAX)
        return syserr("invalid paramaters");
    json_t *s = json_stringn(text, static_cast<size_t>(length));
    if (!s)
        return syserr("failed to create string -- %.*s", static_cast<int>(length > 256 ? 256 : length), text);
    if (json_array_append_new(arr->value, s))
        return syserr("failed to append string to array");
    return 0;
}

int vn_json_arr_object(vn_json_arr *arr, vn_json_obj *obj)
{
    if (syserr_nil(2, arr, obj))
        return 1;
    if (json_array_append(arr->value, obj->value))
        return syserr("failed to append object to array");
    return 0;
}

int vn_json_arr_size(vn_json_arr *arr, uint64_t *n)
{
    if (syserr_nil(2, arr, n))
        return 1;
    *n = json_array_size(arr->value);
    return 0;
}

int vn_json_arr_get_object(vn_json_arr *arr, vn_json_obj **obj, uint64_t index)
{
    if (syserr_nil(2, arr, obj))
        return 1;
    if (*obj)
        return syserr("json object slot is occupied");
    if (index >= json_array_size(arr->value))
        return 1;
    json_t *v = json_array_get(arr->value, static_cast<size_t>(index));
    if (!json_is_object(v))
        return 1;
    return new_obj(obj, json_incref(v));
}

int vn_json_arr_get_string(vn_json_arr *arr, const char **text, uint64_t *length, uint64_t index)
{
    if (syserr_nil(3, arr, text, length))
        return 1;
    json_t *v = index < json_array_size(arr->value) ? json_array_get(arr->value, static_cast<size_t>(index)) : nullptr;
    if (!json_is_string(v))
        return syserr("failed to get string at index -- %zu", static_cast<size_t>(index));
    *text = json_string_value(v);
    *length = json_string_length(v);
    return 0;
}

int vn_json_obj_encode_(vn_json_obj *obj, char **text, uint64_t *length)
{
    if (syserr_nil(3, obj, text, length))
        return 1;
    obj->text = static_cast<char *>(calloc(1, kFirstCapacity));
    if (!obj->text)
        return syserr_win("failed to allocate json text");
    obj->length = 0;
    obj->limit = kFirstCapacity;
    const char nul = '\0';
    int rc = json_dump_callback(obj->value, encode_chunk, obj, kEncodeFlags);
    if (rc == 0)
        rc = encode_chunk(&nul, 1, obj);
    char *out = obj->text;
    uint64_t n = obj->length;
    obj->text = nullptr;
    obj->length = obj->limit = 0;
    if (rc) {
        free(out);
        return syserr("failed to encode json object");
    }
    *text = out;
    *length = n;
    return 0;
}

int vn_json_obj_encode_buffer(vn_json_obj *obj, vn_buffer *buf, uint64_t offset, uint64_t *length)
{
    if (syserr_nil(3, obj, buf, length))
        return 1;
    unsigned char *start = nullptr;
    if (vn_buffer_calloc_(buf, &start, offset, 32))
        return syserr("failed to reserve json text at offset %llu", static_cast<ull>(offset));
    const char nul = '\0';
    if (json_dump_callback(obj->value, vn_buffer_dumps, buf, kEncodeFlags) || vn_buffer_write(buf, &nul, 1)) {
        buf->length = offset;
        return syserr("failed to encode json object");
    }
    *length = buf->length - offset;
    return 0;
}

int vn_json_obj_decode(vn_json_obj **obj, const char *text, uint64_t length)
{
    if (syserr_nil(2, obj, text))
        return 1;
    if (*obj)
        return syserr("json object slot is occupied");
    if (length < 2)
        return syserr("failed to decode json; invalid length %llu", static_cast<ull>(length));
    vn_json_obj reader{};
    reader.text = const_cast<char *>(text);  // only read from
    reader.length = 0;
    reader.limit = length - 1;
    json_error_t error;
    json_t *value = json_load_callback(decode_chunk, &reader, 0, &error);
    if (!value)
        return syserr("failed to decode json; %s", error.text);
    return new_obj(obj, value);
}

int vn_json_obj_encode_file(vn_json_obj *obj, const char *path)
{
    if (syserr_nil(2, obj, path))
        return 1;
    char *raw = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_encode_(obj, &raw, &length))
        return 1;
    std::unique_ptr<char, Free> text(raw);
    while (length > 0 && text.get()[length - 1] == '\0')
        --length;
    if (vn_write_file_atomic(path, text.get(), length, 0600))
        return syserr_win("failed to create json file on '%s'", path);
    return 0;
}

int vn_json_obj_decode_file(vn_json_obj **obj, const char *path)
{
    if (!obj || *obj)
        return syserr("failed to create json object");
    if (syserr_nil(1, path))
        return 1;
    Fd file;
    file.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        return syserr_win("failed to open json file '%s'", path);
    FileSource src{file.fd, 0};
    json_error_t error;
    json_t *value = json_load_callback(read_chunk, &src, 0, &error);
    if (!value) {
        if (src.error) {
            errno = src.error;
            return syserr_win("failed to read json object");
        }
        return syserr("failed to decode json; %s", error.text);
    }
    return new_obj(obj, value);
}
