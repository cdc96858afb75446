// text.hpp -- small text helpers shared by the configuration loader and the log sink:
// UTF-8 checking, lossy conversion, the quoted debug form of a string, the escaped form of
// a display value and clipping.
#pragma once

#include <string>
#include <string_view>

namespace tarnwheel {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Appends `s` quoted and escaped the way a Rust debug display shows a string:
// `"` and `\` escaped, \t \r \n \0 by name, other control characters as \u{..},
// everything else as it is (ill-formed UTF-8 replaced by U+FFFD).
void append_debug_quoted(std::string& out, std::string_view s);

// Appends `s` as a display value of a log line: control characters (C0, DEL, C1) escaped
// as append_debug_quoted does and ill-formed UTF-8 replaced by U+FFFD; everything else,
// quotes and backslashes included, as it is. Text from outside can then neither end the
// line early nor reach a terminal as an escape sequence.
void append_display_escaped(std::string& out, std::string_view s);

// `s` itself when it has at most `max` bytes; else its first `max` bytes or fewer (cut
// before a code point that would not fit whole), then "… [cut, N bytes in all]".
std::string clip_text(std::string_view s, std::size_t max);

// Appends `s` as the body of a JSON string (without the quotes), escaping `"`, `\` and
// control characters; ill-formed UTF-8 is replaced by U+FFFD.
void append_json_escaped(std::string& out, std::string_view s);

// Number of code points in the UTF-8 text `s` (an ill-formed byte counts as one).
std::size_t count_code_points(std::string_view s) noexcept;

// Appends code point `cp` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tarnwheel
