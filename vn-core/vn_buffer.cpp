#include "vn_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int vn_buffer_init(vn_buffer **buf, uint64_t size)
{
    if (!buf || *buf)
        return 1;
    auto *b = static_cast<vn_buffer *>(calloc(1, sizeof(vn_buffer)));
    if (!b)
        return 1;
    if (size > 0) {
        b->data = static_cast<unsigned char *>(calloc(1, size));
        if (!b->data) {
            free(b);
            return 1;
        }
        b->capacity = size;
    }
    b->next = b->prev = b;
    *buf = b;
    return 0;
}

int vn_buffer_deit(vn_buffer **buf)
{
    if (!buf || !*buf)
        return 1;
    free((*buf)->data);
    free(*buf);
    *buf = nullptr;
    return 0;
}

int vn_buffer_resize(vn_buffer *buf, uint64_t n)
{
    if (!buf || n == 0 || buf->length > buf->capacity)
        return 1;
    if (buf->capacity - buf->length >= n)
        return 0;
    if (n > UINT64_MAX - buf->length)
        return 1;
    uint64_t want = buf->length + n;
    if (want > SIZE_MAX)
        return 1;
    auto *p = static_cast<unsigned char *>(realloc(buf->data, want));
    if (!p)
        return 1;
    buf->data = p;
    buf->capacity = want;
    return 0;
}

int vn_buffer_write(vn_buffer *buf, const void *src, uint64_t n)
{
    if (!buf || !src || n == 0)
        return 1;
    if (vn_buffer_resize(buf, n))
        return 1;
    memcpy(buf->data + buf->length, src, n);
    buf->length += n;
    return 0;
}

int vn_buffer_vprint(vn_buffer *buf, const char *format, va_list args)
{
    if (!buf || !format || buf->length > buf->capacity)
        return 1;
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0)
        return 1;
    if (vn_buffer_resize(buf, uint64_t(n) + 1))
        return 1;
    int written = vsnprintf(reinterpret_cast<char *>(buf->data + buf->length), size_t(n) + 1, format, args);
    if (written != n)
        return 1;
    buf->length += uint64_t(n);
    return 0;
}

int vn_buffer_print(vn_buffer *buf, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = vn_buffer_vprint(buf, format, args);
    va_end(args);
    return rc;
}

int vn_buffer_dumps(const char *src, size_t n, void *buf)
{
    return vn_buffer_write(static_cast<vn_buffer *>(buf), src, n) ? -1 : 0;
}

int vn_buffer_malloc_(vn_buffer *buf, unsigned char **ptr, uint64_t offset, uint64_t n)
{
    if (!buf || !ptr || n == 0 || buf->length > buf->capacity)
        return 1;
    if (offset > buf->capacity)
        return 1;  // would expose bytes that were never allocated
    buf->length = offset;
    if (vn_buffer_resize(buf, n))
        return 1;
    *ptr = buf->data + offset;
    return 0;
}

int vn_buffer_calloc_(vn_buffer *buf, unsigned char **ptr, uint64_t offset, uint64_t n)
{
    if (vn_buffer_malloc_(buf, ptr, offset, n))
        return 1;
    memset(*ptr, 0, n);
    return 0;
}

int vn_buffer_ptr_(vn_buffer *buf, unsigned char **data, uint64_t *length)
{
    *data = buf->data;
    *length = buf->length;
    return 0;
}

int vn_buffer_append(vn_buffer *head, vn_buffer *node)
{
    if (!head || !node)
        return 1;
    vn_buffer *node_tail = node->prev;
    vn_buffer *head_tail = head->prev;
    head_tail->next = node;
    node->prev = head_tail;
    node_tail->next = head;
    head->prev = node_tail;
    return 0;
}

int vn_buffer_remove(vn_buffer *node)
{
    if (!node)
        return 1;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = node;
    return 0;
}
