#include "vn_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int vn_string_copy(vn_string *str, const char *src, uint64_t n)
{
    if (!str || str->text || !src || n == 0)
        return 1;
    if (str_copy(&str->text, src, n))
        return 1;
    str->length = n;
    return 0;
}

int vn_string_dup(vn_string *dst, const vn_string *src)
{
    if (!src)
        return 1;
    return vn_string_copy(dst, src->text, src->length);
}

int vn_string_is_equal(const vn_string *a, const vn_string *b)
{
    if (!a || !b)
        return 1;
    if (a->length != b->length)
        return 1;
    if (a->length == 0)
        return 0;
    if (!a->text || !b->text)
        return a->text != b->text;
    return memcmp(a->text, b->text, a->length) != 0;
}

void vn_string_free(vn_string *str)
{
    if (!str)
        return;
    free(str->text);
    str->text = nullptr;
    str->length = 0;
}

int str_copy(char **dst, const char *src, uint64_t n)
{
    if (!dst || *dst || !src || n == 0 || n >= SIZE_MAX)
        return 1;
    auto *p = static_cast<char *>(malloc(n + 1));
    if (!p)
        return 1;
    memcpy(p, src, n);
    p[n] = '\0';
    *dst = p;
    return 0;
}

int buf_copy(unsigned char **dst, const void *src, uint64_t n)
{
    if (!dst || *dst || !src || n == 0 || n > SIZE_MAX)
        return 1;
    auto *p = static_cast<unsigned char *>(malloc(n));
    if (!p)
        return 1;
    memcpy(p, src, n);
    *dst = p;
    return 0;
}

static int number_text(unsigned long long value, char **text, uint64_t *length)
{
    if (!text || !length || *text)
        return 1;
    char tmp[32];
    int n = snprintf(tmp, sizeof tmp, "%llu", value);
    if (n <= 0 || size_t(n) >= sizeof tmp)
        return 1;
    if (str_copy(text, tmp, uint64_t(n)))
        return 1;
    *length = uint64_t(n);
    return 0;
}

int uint32_str(uint32_t value, char **text, uint64_t *length)
{
    return number_text(value, text, length);
}

int uint64_str(uint64_t value, char **text, uint64_t *length)
{
    return number_text(value, text, length);
}

// The C library's conversions read up to a NUL; a private NUL-terminated copy
// makes them stop exactly at the given length, whatever follows the text.
template <typename T, typename Conv> static int convert(const char *text, uint64_t length, T *value, Conv conv)
{
    if (!text || !value || length == 0 || length > 63)
        return 1;
    char tmp[64];
    memcpy(tmp, text, length);
    tmp[length] = '\0';
    char *end = nullptr;
    errno = 0;
    auto v = conv(tmp, &end);
    if (errno == EINVAL || errno == ERANGE || end != tmp + length || end == tmp)
        return 1;
    *value = v;
    return 0;
}

int str_int32(const char *text, uint64_t length, int32_t *value)
{
    long v = 0;
    if (convert(text, length, &v, [](const char *s, char **e) { return strtol(s, e, 10); }))
        return 1;
    if (v < INT32_MIN || v > INT32_MAX)
        return 1;
    *value = int32_t(v);
    return 0;
}

int str_uint32(const char *text, uint64_t length, uint32_t *value)
{
    unsigned long v = 0;
    if (convert(text, length, &v, [](const char *s, char **e) { return strtoul(s, e, 10); }))
        return 1;
    if (v > UINT32_MAX)
        return 1;
    *value = uint32_t(v);
    return 0;
}

int str_uint64(const char *text, uint64_t length, uint64_t *value)
{
    unsigned long long v = 0;
    if (convert(text, length, &v, [](const char *s, char **e) { return strtoull(s, e, 10); }))
        return 1;
    *value = uint64_t(v);
    return 0;
}
