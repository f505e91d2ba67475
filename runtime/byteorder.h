// Explicit fixed-byte-order encoding of wire and file formats. Callers check
// bounds before calling; these only move bytes.
#pragma once

#include <cstdint>

namespace rt {

// Little-endian writers store the least significant byte first: put_le16 with 0x1234 writes 0x34,
// then 0x12.
inline void put_le16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
// Big-endian is the reverse: put_be32 with 0x11223344 writes 11 22 33 44, with the most
// significant byte at p[0].
inline void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * (3 - i)));
}
// Both bytes promote to int before the shift, so the 16-bit result fits without loss.
inline uint16_t get_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t *p)
{
    // Each byte is widened to uint32_t before shifting, so p[3] << 24 with its top bit set stays
    // unsigned instead of overflowing int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_le64(const uint8_t *p)
{
    uint64_t v = 0;
    // Reads from p[7] down and shifts the sum up one byte each step, so p[0] ends in the low byte.
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
inline uint32_t get_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace rt
