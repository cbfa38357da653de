#include "vn_b64.h"

// The C headers of libb64 declare no C linkage themselves.
extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

#include <cstdlib>
#include <cstring>

#include "vn_error.h"

namespace {

// libb64 takes int lengths, so data goes through in bounded chunks; a chunk
// of input that is a multiple of 3 keeps the encoder's output whole.
constexpr uint64_t kEncodeChunk = 3 * 1024;
// Output of one encoder chunk: 4 characters per 3 bytes, plus the line breaks
// the library inserts (one per 72 characters) and what the block end adds.
constexpr uint64_t kEncodeScratch = kEncodeChunk / 3 * 4 + kEncodeChunk / 54 + 16;
constexpr uint64_t kDecodeChunk = 4 * 1024;
// Larger inputs are refused before any size arithmetic can wrap.
constexpr uint64_t kMaxInput = uint64_t(1) << 60;

constexpr bool is_alphabet(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Removes, in place, the line breaks the encoder inserts; returns what is left.
uint64_t strip_breaks(char *code, int n)
{
    uint64_t k = 0;
    for (int i = 0; i < n; ++i)
        if (code[i] != '\n' && code[i] != '\r')
            code[k++] = code[i];
    return k;
}

}  // namespace

int vn_b64_encode_new_(const void *data, uint64_t size, char **text, uint64_t *length)
{
    if (syserr_nil(3, data, text, length))
        return 1;
    if (size > kMaxInput)
        return syserr("data too large to encode -- %llu bytes", static_cast<unsigned long long>(size));
    const uint64_t want = (size + 2) / 3 * 4;
    auto *out = static_cast<char *>(malloc(want + 1));
    if (!out)
        return syserr_win("failed to allocate %llu bytes", static_cast<unsigned long long>(want + 1));

    base64_encodestate state;
    base64_init_encodestate(&state);
    char scratch[kEncodeScratch];
    const auto *in = static_cast<const char *>(data);
    uint64_t produced = 0;
    bool overflow = false;
    // Moves one piece of library output into out, never past want.
    auto take = [&](int got) {
        const uint64_t clean = strip_breaks(scratch, got);
        if (clean > want - produced) {
            overflow = true;
            return;
        }
        memcpy(out + produced, scratch, clean);
        produced += clean;
    };
    for (uint64_t done = 0; done < size && !overflow; done += kEncodeChunk) {
        const uint64_t n = size - done < kEncodeChunk ? size - done : kEncodeChunk;
        take(base64_encode_block(in + done, static_cast<int>(n), scratch, &state));
    }
    if (!overflow)
        take(base64_encode_blockend(scratch, &state));
    if (overflow || produced != want) {
        free(out);
        return syserr("failed to encode base64; %s%llu characters instead of %llu", overflow ? "more than " : "",
                      static_cast<unsigned long long>(produced), static_cast<unsigned long long>(want));
    }
    out[want] = '\0';
    *text = out;
    *length = want;
    return 0;
}

int vn_b64_decode_new_(const char *text, uint64_t length, unsigned char **data, uint64_t *size)
{
    if (syserr_nil(3, text, data, size))
        return 1;
    if (length > kMaxInput)
        return syserr("text too large to decode -- %llu characters", static_cast<unsigned long long>(length));

    // Only alphabet characters reach the library, so the block is sized by
    // them: every character yields at most 6 bits, and the library may write
    // one byte past what it reports for a partial group of four.
    uint64_t sextets = 0;
    for (uint64_t i = 0; i < length; ++i)
        if (is_alphabet(static_cast<unsigned char>(text[i])))
            ++sextets;
    const uint64_t block = (sextets + 3) / 4 * 3 + 1;
    auto *out = static_cast<unsigned char *>(malloc(block));
    if (!out)
        return syserr_win("failed to allocate %llu bytes", static_cast<unsigned long long>(block));

    base64_decodestate state;
    base64_init_decodestate(&state);
    char chunk[kDecodeChunk];
    uint64_t used = 0;
    uint64_t decoded = 0;
    for (uint64_t i = 0; i < length;) {
        for (; i < length && used < kDecodeChunk; ++i)
            if (is_alphabet(static_cast<unsigned char>(text[i])))
                chunk[used++] = text[i];
        if (used == 0)
            break;
        decoded += static_cast<uint64_t>(
            base64_decode_block(chunk, static_cast<int>(used), reinterpret_cast<char *>(out + decoded), &state));
        used = 0;
    }
    *data = out;
    *size = decoded;
    return 0;
}
