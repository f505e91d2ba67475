// Small helpers shared by vhcemu's parts: clock, hex text, numbers, words.
#pragma once

#include <stdint.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace vhc {

// Monotonic milliseconds with the nanoseconds truncated: 5 s and 999999999 ns give 5999. Setting
// the wall clock does not move it.
inline int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Two lowercase digits per byte, high nibble first: 0x5a gives "5a"; no bytes give an empty
// string.
inline std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}

// Takes digits of either case. An odd length returns false with out untouched; a bad digit returns
// false with out holding the bytes decoded before it.
inline bool unhex(const std::string &s, std::vector<uint8_t> *out)
{
    if (s.size() % 2)
        return false;
    out->clear();
    out->reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = s[i + size_t(k)];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        out->push_back(uint8_t(v));
    }
    return true;
}

// A decimal or 0x-prefixed hexadecimal number that fits in 32 bits.
inline bool parse_u32(const std::string &s, uint32_t *v)
{
    // strtoull would accept a sign or leading space, so those are turned away first. Base 0 also
    // reads a leading 0 as octal: "010" gives 8.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ')
        return false;
    char *end;
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    // A nonzero *end means trailing text; errno catches values past unsigned long long.
    if (*end || errno || x > 0xFFFFFFFFull)
        return false;
    *v = uint32_t(x);
    return true;
}

// Splits on single spaces only, dropping empty words: "a  b " gives {"a", "b"}; tabs stay inside
// words.
inline std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> w;
    for (size_t p = 0; p < line.size();) {
        size_t q = line.find(' ', p);
        if (q == std::string::npos)
            q = line.size();
        if (q > p)
            w.push_back(line.substr(p, q - p));
        p = q + 1;
    }
    return w;
}

} // namespace vhc
