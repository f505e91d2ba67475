// Text that came from a device or a peer (names, serials, host names), made
// safe to write to a terminal, a log line or a window: it can neither steer
// the terminal nor start a line of its own, and it is valid UTF-8.
//
// Every control character (C0, DEL, and C1 in its UTF-8 form) and every byte
// that is not part of a well-formed UTF-8 sequence (overlong forms,
// surrogates, code points above U+10FFFF, cut sequences, stray continuation
// bytes) is written as "\xNN", one escape per byte, lower-case hex. All
// other text, valid multi-byte characters included, stays as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rt {

// Appends the escaped text to `out`, at most `limit` bytes and never part of
// an escape or of a character. Returns how many bytes of `text` it took.
size_t escape_text_append(std::string &out, std::string_view text, size_t limit = SIZE_MAX);

// The whole text, escaped.
std::string escape_text(std::string_view text);

// A text field of a record, up to its terminator or its `size` bytes,
// escaped.
std::string escape_field(const char *field, size_t size);

// The escaped text in a buffer of `size` bytes, NUL-terminated and cut to
// fit as escape_text_append cuts. A null text counts as empty. Returns buf.
char *escape_text(const char *text, char *buf, size_t size);

} // namespace rt
