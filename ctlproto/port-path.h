// A device's place on its host as both control protocols carry it (eight
// bytes: bus, then the port numbers down the hub chain, 0 after the last),
// written the way lsusb and sysfs write it: "1-2.3", or "unknown".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline void ctl_port_path(const uint8_t location[8], char *out, size_t room)
{
    if (location[0] == 0 || location[1] == 0) {
        std::snprintf(out, room, "unknown");
        return;
    }
    size_t n = size_t(std::snprintf(out, room, "%hhu-%hhu", location[0], location[1]));
    for (int i = 2; i < 8 && location[i] != 0 && n < room; i++)
        n += size_t(std::snprintf(out + n, room - n, ".%hhu", location[i]));
}

inline std::string ctl_port_path(const uint8_t location[8])
{
    char b[48];
    ctl_port_path(location, b, sizeof b);
    return b;
}
