#include "vn_compressible.h"

#include <cstring>

namespace {

constexpr uint64_t RUNS = 8;

// Adds the bytes of one run to the histogram.
void count(const unsigned char *p, uint64_t n, uint32_t *histogram)
{
    for (uint64_t i = 0; i < n; i++)
        histogram[p[i]]++;
}

}  // namespace

bool vn_compressible(const unsigned char *data, uint64_t length)
{
    if (!data || length < VN_COMPRESSIBLE_MIN)
        return true;
    uint32_t histogram[256];
    memset(histogram, 0, sizeof histogram);
    uint64_t sampled = 0;
    if (length <= VN_COMPRESSIBLE_SAMPLE) {
        count(data, length, histogram);
        sampled = length;
    } else {
        // Eight runs, the first at the start and the last at the end.
        uint64_t run = VN_COMPRESSIBLE_SAMPLE / RUNS;
        uint64_t step = (length - run) / (RUNS - 1);
        for (uint64_t r = 0; r < RUNS; r++)
            count(data + r * step, run, histogram);
        sampled = run * RUNS;
    }
    uint64_t alike = 0;
    for (uint32_t c : histogram)
        alike += uint64_t(c) * (c ? c - 1 : 0);
    // alike / (N (N - 1)) < 2^-7.75, in integers: alike * 2^7.75 < N (N - 1),
    // with 2^7.75 = 215.27 taken as 215 (a hair towards compressing).
    uint64_t pairs = sampled * (sampled - 1);
    return alike * 215 >= pairs;
}
