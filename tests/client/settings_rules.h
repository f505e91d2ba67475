// Generated settings of many device rules, or of many servers, for the
// tests and benchmarks of the settings at their size, and the time since a
// moment.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace settings_rules {

// Settings text of the server `server` and `n` rules, each naming a device
// that is not there by its ids, serial and location, as an export of
// remembered rules writes them (about 60 bytes a rule: 4 MiB hold about
// 71,000).
inline std::string many_rules(const std::string &server, unsigned n)
{
    std::string text = "server " + server + " auto\n";
    char line[160];
    for (unsigned i = 0; i < n; i++) {
        snprintf(line, sizeof line, "device hwid %04x:%04x:0100 serial S%08u location 1-%u.%u\n", 0x1000 + i % 61,
                 0x2000 + i % 4093, i, 1 + i % 7, 1 + i % 5);
        text += line;
    }
    return text;
}

// Settings of `n` servers under made-up names of `name_len` bytes (at
// least 12), on ports 1 to n: none is connected at start, no daemon answers
// for them.
inline std::string made_up_servers(unsigned n, size_t name_len)
{
    std::string text;
    for (unsigned i = 0; i < n; i++) {
        const std::string tail = "." + std::to_string(100000 + i) + ".test";
        text += "server " + std::string(name_len - tail.size(), 'a') + tail + ":" + std::to_string(1 + i) +
                " manual\n";
    }
    return text;
}

inline double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace settings_rules
