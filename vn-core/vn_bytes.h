// Big-endian loads and stores: every integer on the wire and in stored
// records is big-endian.
#pragma once

#include <cstdint>

inline uint32_t vn_load_be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint64_t vn_load_be64(const unsigned char *p)
{
    return uint64_t(vn_load_be32(p)) << 32 | vn_load_be32(p + 4);
}

inline void vn_store_be32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void vn_store_be64(unsigned char *p, uint64_t v)
{
    vn_store_be32(p, uint32_t(v >> 32));
    vn_store_be32(p + 4, uint32_t(v));
}
