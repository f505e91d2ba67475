// Pieces both local control protocols' frame codecs share: the greeting (a
// magic number and a protocol version, 4 bytes each in the host's order: the
// socket never leaves the machine), strings with a u8 length, and fixed-size
// reads from a payload whose length the caller has checked.
#pragma once

#include "ctlproto/mvui-frames.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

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

inline bool ctl_put_str8(mvui_writer &w, std::string_view s)
{
    if (s.size() > 255)
        return false;
    w.u8(uint8_t(s.size()));
    w.bytes(s.data(), s.size());
    return true;
}

inline bool ctl_get_str8(mvui_reader &r, std::string_view *s)
{
    uint8_t n;
    return r.u8(&n) && r.text(n, s);
}

inline uint32_t ctl_read_u32(std::span<const uint8_t> p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, p.data() + off, 4);
    return v;
}

inline uint16_t ctl_read_u16(std::span<const uint8_t> p, size_t off)
{
    uint16_t v;
    std::memcpy(&v, p.data() + off, 2);
    return v;
}
