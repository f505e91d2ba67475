// "VID:PID" arguments of the rig's libusb programs (usbcheck, usbprobe,
// linkbridge): two hexadecimal numbers of at most four digits each.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace rig {

inline bool parse_usb_id(const char *s, uint16_t *vid, uint16_t *pid)
{
    auto hex16 = [](const char *p, const char **end, uint16_t *out) {
        unsigned long v = 0;
        int n = 0;
        for (; std::isxdigit(static_cast<unsigned char>(*p)) && n < 5; p++, n++)
            v = v * 16 + unsigned(std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (*p | 0x20) - 'a' + 10);
        *end = p;
        *out = uint16_t(v);
        return n >= 1 && n <= 4;
    };
    const char *p = s;
    uint16_t v, d;
    if (!hex16(p, &p, &v) || *p != ':' || !hex16(p + 1, &p, &d) || *p != '\0')
        return false;
    *vid = v;
    *pid = d;
    return true;
}

} // namespace rig
