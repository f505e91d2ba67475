// Text that came from a device or a peer (names, serials, host names), made
// safe to write to a terminal, a log line or a window: it can neither steer
// the terminal nor start a line of its own, nor reorder or hide what is
// shown around it, and it is valid UTF-8. Every front end and both daemons'
// logs show such text through this one function.
//
// - Every control character (C0, DEL, and C1 in its UTF-8 form) and every
//   byte that is not part of a well-formed UTF-8 sequence (overlong forms,
//   surrogates, code points above U+10FFFF, cut sequences, stray
//   continuation bytes) is written as "\xNN", one escape per byte,
//   lower-case hex.
// - The line and paragraph separators (U+2028, U+2029), the bidirectional
//   controls and marks (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
//   U+2069) and the invisible format characters (U+200B to U+200D, U+2060
//   to U+2065, U+FEFF) are written as "\u{NNNN}", four lower-case hex
//   digits.
// - A backslash is written as "\\", so that text which merely looks like an
//   escape ("\x1b" typed by someone) reads differently from one.
// All other text, valid multi-byte characters included, stays as it is. The
// result can be read back unambiguously; escaping it again doubles its
// backslashes, so text is escaped once, where it is shown.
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
