// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for bytes that must
// travel inside JSON text: binary JSON values, times, keys, settings.
#pragma once

#include <cstdint>

// New heap text (free()) of exactly 4 * ceil(size / 3) characters; a NUL
// follows it that length does not count. Size 0 gives an empty text.
int vn_b64_encode_new_(const void *data, uint64_t size, char **text, uint64_t *length);
// New heap block (free()) of the decoded bytes; size receives how many were
// decoded. Characters outside the alphabet (white space, "=") are skipped, so
// text from a peer is never trusted to be well formed; the block is always
// large enough for whatever the text holds.
int vn_b64_decode_new_(const char *text, uint64_t length, unsigned char **data, uint64_t *size);
