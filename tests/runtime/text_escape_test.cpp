// Escaping of text from devices and peers: control characters and bytes
// outside well-formed UTF-8 become "\xNN", separators, bidirectional and
// invisible format characters "\u{NNNN}", a backslash "\\"; everything
// else stays.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "runtime/text-escape.h"

namespace {

struct Case {
    const char *what;
    std::string in, out;
};

const Case kCases[] = {
    {"plain ASCII", "Emulated Disk 2.0", "Emulated Disk 2.0"},
    {"empty", "", ""},
    {"terminal and line controls", "a\x1b[2Jb\x07\r\n\t", "a\\x1b[2Jb\\x07\\x0d\\x0a\\x09"},
    {"every C0 edge", std::string("\x00\x01\x1f\x20", 4), "\\x00\\x01\\x1f "},
    {"DEL", "x\x7fy", "x\\x7fy"},
    {"backslash doubled", "C:\\dir\\x41", "C:\\\\dir\\\\x41"},
    // Text that spells an escape reads differently from the escape itself.
    {"a typed escape", "\\x1b[31m", "\\\\x1b[31m"},
    {"the escape it imitates", "\x1b[31m", "\\x1b[31m"},
    {"a typed character escape", "\\u{2028}", "\\\\u{2028}"},
    {"C1 controls in UTF-8 form", "a\xc2\x80" "b\xc2\x9b" "c\xc2\x9f", "a\\xc2\\x80b\\xc2\\x9bc\\xc2\\x9f"},
    {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
    {"two-byte character", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"three-byte character", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
    {"four-byte character", "\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c"},
    {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"last before surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
    {"stray continuation byte", "a\x80" "b", "a\\x80b"},
    {"bytes that never occur", "\xc0\xc1\xf5\xff", "\\xc0\\xc1\\xf5\\xff"},
    {"overlong two bytes", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"overlong four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"truncated at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
    {"truncated before ASCII", "\xc3(", "\\xc3("},
    {"truncated before a character", "\xe2\x82\xc3\xa9", "\\xe2\\x82\xc3\xa9"},
    {"truncated four bytes", "\xf0\x9f\x94", "\\xf0\\x9f\\x94"},
    // Separators, bidirectional controls and invisible format characters,
    // with the characters just outside each range kept.
    {"line separator", "a\xe2\x80\xa8" "b", "a\\u{2028}b"},
    {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\u{2029}b"},
    {"right-to-left override", "\xe2\x80\xae" "abc", "\\u{202e}abc"},
    {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
     "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
    {"around the embeddings", "\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\xe2\x80\xaf"},
    {"zero widths and marks", "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f",
     "\\u{200b}\\u{200c}\\u{200d}\\u{200e}\\u{200f}"},
    {"around the zero widths", "\xe2\x80\x8a\xe2\x80\x90", "\xe2\x80\x8a\xe2\x80\x90"},
    {"word joiner to pop isolate", "\xe2\x81\xa0\xe2\x81\xa6\xe2\x81\xa9", "\\u{2060}\\u{2066}\\u{2069}"},
    {"around the isolates", "\xe2\x81\x9f\xe2\x81\xaa", "\xe2\x81\x9f\xe2\x81\xaa"},
    {"byte order mark", "\xef\xbb\xbf" "x", "\\u{feff}x"},
    {"around the byte order mark", "\xef\xbb\xbe\xef\xbc\x80", "\xef\xbb\xbe\xef\xbc\x80"},
    {"arabic letter mark", "\xd8\x9c", "\\u{061c}"},
    {"around the arabic letter mark", "\xd8\x9b\xd8\x9d", "\xd8\x9b\xd8\x9d"},
};

// Reads an escaped text back: "\\\\", "\xNN" and "\u{NNNN}" are the only
// escapes, every other byte stands for itself.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '\\') {
            out += s[i++];
        } else if (s.compare(i, 2, "\\\\") == 0) {
            out += '\\';
            i += 2;
        } else if (s.compare(i, 2, "\\x") == 0) {
            out += char(std::stoul(s.substr(i + 2, 2), nullptr, 16));
            i += 4;
        } else {
            EXPECT_EQ(s.compare(i, 3, "\\u{"), 0) << s;
            const unsigned cp = unsigned(std::stoul(s.substr(i + 3, 4), nullptr, 16));
            if (cp < 0x800) {
                out += char(0xC0 | (cp >> 6));
            } else {
                out += char(0xE0 | (cp >> 12));
                out += char(0x80 | ((cp >> 6) & 0x3F));
            }
            out += char(0x80 | (cp & 0x3F));
            i += 8;
        }
    }
    return out;
}

TEST(TextEscape, Table)
{
    for (const Case &c : kCases) {
        EXPECT_EQ(rt::escape_text(c.in), c.out) << c.what;
        // Nothing is lost and no two texts look the same: the escaped text
        // reads back as the original.
        EXPECT_EQ(unescape(c.out), c.in) << c.what;
    }
}

// Any bytes at all: the result holds no control byte and no character of
// the escaped kinds, and reads back as the original.
TEST(TextEscape, AnyBytesReadBack)
{
    std::mt19937 gen(43);
    // Bytes drawn mostly from the interesting ones.
    const std::string pool = std::string("\\x{}u\x1b\x7f\xc2\x85\x80\xe2\x80\xa8\xae\x81\xa6\xef\xbb\xbf\xd8\x9c a");
    for (int round = 0; round < 20000; round++) {
        std::string in;
        const size_t len = gen() % 12;
        for (size_t k = 0; k < len; k++)
            in += gen() % 4 ? pool[gen() % pool.size()] : char(gen());
        const std::string out = rt::escape_text(in);
        ASSERT_EQ(unescape(out), in) << out;
        for (unsigned char b : out)
            ASSERT_TRUE(b >= 0x20 && b != 0x7f) << out;
        for (const char *layout : {"\xe2\x80\xa8", "\xe2\x80\xae", "\xe2\x81\xa6", "\xef\xbb\xbf", "\xd8\x9c"})
            ASSERT_EQ(out.find(layout), std::string::npos) << out;
    }
}

TEST(TextEscape, AppendStopsBeforeAPieceThatDoesNotFit)
{
    struct Limit {
        std::string in;
        size_t limit;
        std::string out;
        size_t taken;
    } cases[] = {
        {"abc", 2, "ab", 2},
        {"a\x1b" "b", 4, "a", 1},          // the escape needs 4 bytes, 3 are left
        {"a\x1b" "b", 5, "a\\x1b", 2},
        {"a\xc3\xa9", 2, "a", 1},          // never half a character
        {"a\xc2\x85", 5, "a", 1},          // a C1 escape is 8 bytes
        {"a\xc2\x85", 9, "a\\xc2\\x85", 3},
        {"a\xe2\x80\xa8", 8, "a", 1},   // "\u{2028}" is 8 bytes
        {"a\xe2\x80\xa8", 9, "a\\u{2028}", 4},
        {"a\\", 2, "a", 1},              // so is a doubled backslash
        {"a\\", 3, "a\\\\", 2},
        {"abc", 0, "", 0},
    };
    for (const Limit &c : cases) {
        std::string out = "<";
        EXPECT_EQ(rt::escape_text_append(out, c.in, c.limit), c.taken) << c.in;
        EXPECT_EQ(out, "<" + c.out) << c.in;
    }
}

TEST(TextEscape, Fields)
{
    const char field[4] = {'a', '\n', 'b', 'c'}; // no terminator: the field's size ends it
    EXPECT_EQ(rt::escape_field(field, sizeof field), "a\\x0abc");
    EXPECT_EQ(rt::escape_field("x\ty", 8), "x\\x09y");
}

TEST(TextEscape, FixedBuffer)
{
    char buf[64];
    EXPECT_STREQ(rt::escape_text("Disk\r\n", buf, sizeof buf), "Disk\\x0d\\x0a");
    EXPECT_STREQ(rt::escape_text(nullptr, buf, sizeof buf), "");
    char tiny[6];
    EXPECT_STREQ(rt::escape_text("ab\ncd", tiny, sizeof tiny), "ab"); // "\x0a" needs 4 of the 3 left
    char one[1] = {'z'};
    EXPECT_STREQ(rt::escape_text("abc", one, sizeof one), "");
    EXPECT_EQ(rt::escape_text("abc", nullptr, 0), nullptr);
}

} // namespace
