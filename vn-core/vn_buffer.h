// Growable byte buffer that is also a node of a circular list.
//
// Growth is exact (never doubled) so a buffer's capacity tells what its owner
// asked for. Formatted appends keep a NUL after the data that the length
// does not count, so the data can be used as a C string right away.
// No internal locking: owners lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct vn_buffer {
    uint64_t length;    // bytes in use
    uint64_t capacity;  // bytes allocated
    unsigned char *data;
    vn_buffer *next;  // circular list links; a fresh buffer points to itself
    vn_buffer *prev;
};

// Creates a buffer into an empty slot; size > 0 allocates that many zeroed bytes.
int vn_buffer_init(vn_buffer **buf, uint64_t size);
// Frees storage and buffer and clears the slot; 1 for an empty slot. Does not unlink.
int vn_buffer_deit(vn_buffer **buf);
// Ensures n free bytes after the length (capacity becomes length + n when short).
int vn_buffer_resize(vn_buffer *buf, uint64_t n);
// Appends n bytes.
int vn_buffer_write(vn_buffer *buf, const void *src, uint64_t n);
// Appends formatted text followed by an uncounted NUL; an empty text fails.
int vn_buffer_print(vn_buffer *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
int vn_buffer_vprint(vn_buffer *buf, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// Chunk sink for Jansson's json_dump_callback: appends, returns 0 or -1.
int vn_buffer_dumps(const char *src, size_t n, void *buf);
// Reserves n bytes at offset: length becomes offset, capacity >= offset + n.
// The caller advances the length once it has written.
int vn_buffer_malloc_(vn_buffer *buf, unsigned char **ptr, uint64_t offset, uint64_t n);
// As vn_buffer_malloc_, and zeroes the reserved bytes.
int vn_buffer_calloc_(vn_buffer *buf, unsigned char **ptr, uint64_t offset, uint64_t n);
// Hands out data pointer and length.
int vn_buffer_ptr_(vn_buffer *buf, unsigned char **data, uint64_t *length);
// Splices node (normally a one-element list) in just before head (at the tail).
int vn_buffer_append(vn_buffer *head, vn_buffer *node);
// Unlinks node and makes it a one-element list.
int vn_buffer_remove(vn_buffer *node);
