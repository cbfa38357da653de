// Whether a message is worth compressing: a cheap look at a sample of its
// bytes, taken before LZ4 is run on it.
//
// Up to 4 KiB are sampled, in eight runs spread evenly over the message (the
// whole message when it is shorter). Over the sampled bytes the share of
// byte pairs that hold the same value is counted from the histogram:
//
//   alike = sum over v of count(v) * (count(v) - 1) / (N * (N - 1))
//
// Bytes spread evenly over the 256 values (random data, ciphertext, data
// that is already compressed) give about 2^-8; text, code, tables and runs
// of one value give far more. A sample under 2^-7.75 is taken for data that
// LZ4 would not shrink. Messages under VN_COMPRESSIBLE_MIN bytes are always
// worth it (JSON and headers: the look would cost more than it saves).
//
// The answer only chooses the framing; a wrong guess costs speed or a few
// bytes on the wire, never a byte of the data.
#pragma once

#include <cstdint>

inline constexpr uint64_t VN_COMPRESSIBLE_MIN = 1024;
inline constexpr uint64_t VN_COMPRESSIBLE_SAMPLE = 4096;

// False when the sample says LZ4 would not shrink the data.
bool vn_compressible(const unsigned char *data, uint64_t length);
