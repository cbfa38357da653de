// Counted strings, plain heap copies and number/text conversions.
#pragma once

#include <cstdint>

// Heap text with its length (the NUL is not counted). An empty string has a
// null text pointer.
struct vn_string {
    char *text;
    uint64_t length;
};

// Stores a NUL-terminated heap copy of n bytes; fails when str already holds text.
int vn_string_copy(vn_string *str, const char *src, uint64_t n);
int vn_string_dup(vn_string *dst, const vn_string *src);
// 0 when both hold the same bytes.
int vn_string_is_equal(const vn_string *a, const vn_string *b);
// Frees the text and empties the string.
void vn_string_free(vn_string *str);

// New NUL-terminated heap copy of n bytes into an empty slot.
int str_copy(char **dst, const char *src, uint64_t n);
// New heap copy of n raw bytes into an empty slot.
int buf_copy(unsigned char **dst, const void *src, uint64_t n);

// Decimal texts in new heap strings.
int uint32_str(uint32_t value, char **text, uint64_t *length);
int uint64_str(uint64_t value, char **text, uint64_t *length);

// Base-10 conversions of exactly `length` bytes of text: the conversion must
// consume all of them (leading white space and a sign are accepted as the C
// library accepts them). The 32-bit forms refuse values outside 32 bits.
int str_int32(const char *text, uint64_t length, int32_t *value);
int str_uint32(const char *text, uint64_t length, uint32_t *value);
int str_uint64(const char *text, uint64_t length, uint64_t *value);
