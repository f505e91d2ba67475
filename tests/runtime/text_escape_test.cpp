// Escaping of text from devices and peers: control characters and bytes
// outside well-formed UTF-8 become "\xNN", everything else stays.
#include <gtest/gtest.h>

#include <cstring>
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
    {"backslash stays", "C:\\dir\\x41", "C:\\dir\\x41"},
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
};

TEST(TextEscape, Table)
{
    for (const Case &c : kCases) {
        EXPECT_EQ(rt::escape_text(c.in), c.out) << c.what;
        // The result is safe as it is: escaping it again changes nothing.
        EXPECT_EQ(rt::escape_text(c.out), c.out) << c.what;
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
