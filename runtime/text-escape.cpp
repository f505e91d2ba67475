// Escaping of text that came from a device or a peer.
#include "runtime/text-escape.h"

#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence of two or more bytes at s[i], or
// 0 when s[i] does not start one.
size_t multibyte_length(std::string_view s, size_t i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0; // overlong
        if (c == 0xED) hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90; // overlong
        if (c == 0xF4) hi = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < n || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; k++)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// A C1 control character (U+0080 to U+009F) in its UTF-8 form.
bool is_c1(std::string_view s, size_t i, size_t n)
{
    return n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// The code point of the well-formed sequence of n bytes at s[i].
uint32_t code_point(std::string_view s, size_t i, size_t n)
{
    const auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[i + k])); };
    uint32_t cp = b(0) & (0xFFu >> (n + 1));
    for (size_t k = 1; k < n; k++)
        cp = (cp << 6) | (b(k) & 0x3F);
    return cp;
}

// A character that breaks a line, reorders the text around it or shows
// nothing: the separators, the bidirectional controls and marks, and the
// invisible format characters.
bool is_layout(uint32_t cp)
{
    return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

// Walks text, handing each piece (kept text or one escape) to put(data,
// length) while the pieces fit `limit`; returns how many bytes it took.
template <class Put>
size_t escape_walk(std::string_view text, size_t limit, Put put)
{
    static const char hex[] = "0123456789abcdef";
    size_t used = 0, i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = 1;
        enum { keep, bytes, character, backslash } how = keep;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                how = bytes;
            else if (c == '\\')
                how = backslash;
        } else {
            n = multibyte_length(text, i);
            if (n == 0) {
                n = 1; // a byte outside any well-formed sequence
                how = bytes;
            } else if (is_c1(text, i, n)) {
                how = bytes;
            } else if (is_layout(code_point(text, i, n))) {
                how = character;
            }
        }
        const size_t cost = how == bytes ? 4 * n : how == character ? 8 : how == backslash ? 2 : n;
        if (limit - used < cost) break;
        if (how == bytes) {
            for (size_t k = 0; k < n; k++) {
                const unsigned char b = static_cast<unsigned char>(text[i + k]);
                const char e[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
                put(e, sizeof e);
            }
        } else if (how == character) {
            const uint32_t cp = code_point(text, i, n);
            const char e[8] = {'\\', 'u', '{', hex[(cp >> 12) & 15], hex[(cp >> 8) & 15], hex[(cp >> 4) & 15],
                               hex[cp & 15], '}'};
            put(e, sizeof e);
        } else if (how == backslash) {
            put("\\\\", 2);
        } else {
            put(text.data() + i, n);
        }
        used += cost;
        i += n;
    }
    return i;
}

} // namespace

namespace rt {

size_t escape_text_append(std::string &out, std::string_view text, size_t limit)
{
    return escape_walk(text, limit, [&](const char *p, size_t n) { out.append(p, n); });
}

std::string escape_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    escape_text_append(out, text);
    return out;
}

std::string escape_field(const char *field, size_t size)
{
    return escape_text(std::string_view(field, strnlen(field, size)));
}

char *escape_text(const char *text, char *buf, size_t size)
{
    if (!buf || size == 0) return buf;
    size_t pos = 0;
    escape_walk(text ? std::string_view(text) : std::string_view(), size - 1, [&](const char *p, size_t n) {
        std::memcpy(buf + pos, p, n);
        pos += n;
    });
    buf[pos] = '\0';
    return buf;
}

} // namespace rt
