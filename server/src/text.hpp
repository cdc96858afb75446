// text.hpp -- small text helpers shared by the configuration loader and the log sink:
// UTF-8 checking, lossy conversion and the quoted debug form of a string.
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

// Appends `s` as the body of a JSON string (without the quotes), escaping `"`, `\` and
// control characters; ill-formed UTF-8 is replaced by U+FFFD.
void append_json_escaped(std::string& out, std::string_view s);

// Number of code points in the UTF-8 text `s` (an ill-formed byte counts as one).
std::size_t count_code_points(std::string_view s) noexcept;

// Appends code point `cp` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tarnwheel
