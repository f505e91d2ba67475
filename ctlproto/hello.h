// The greeting both local control protocols open with: a magic number and a
// protocol version, 4 bytes each in the host's order (the socket never leaves
// the machine).
#pragma once

#include <cstdint>
#include <cstring>

inline void ctl_hello_encode(uint8_t out[8], uint32_t magic, uint32_t version)
{
    std::memcpy(out, &magic, 4);
    std::memcpy(out + 4, &version, 4);
}

inline bool ctl_hello_ok(const uint8_t in[8], uint32_t magic, uint32_t version)
{
    uint32_t m, v;
    std::memcpy(&m, in, 4);
    std::memcpy(&v, in + 4, 4);
    return m == magic && v == version;
}
