// text.hpp -- the text helpers every part of the system shares: UTF-8 checking, encoding
// and lossy decoding, hex digits, JSON string escaping, the quoted debug form of a string,
// the shortest form of a double, and ASCII case-insensitive comparison.
//
// One rule each, so that the same bytes come out the same wherever they are shown: the
// event's JSON text and the log's JSON layout escape alike, a decode error and a log line
// quote alike, a JSON and a TOML number are described alike.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwheel {

// ---- UTF-8 ----------------------------------------------------------------------------

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. Runs of ASCII are checked eight bytes at a time.
bool valid_utf8(std::string_view s) noexcept;

// `s` with ill-formed UTF-8 replaced by U+FFFD, one per maximal subpart of an ill-formed
// sequence (the Unicode Standard's recommended practice, which the WHATWG Encoding
// Standard's decoder follows): a byte that cannot continue a sequence ends it and is read
// again as the start of the next. "\xF0\x9F\x98" (a cut 4-byte sequence) is one U+FFFD,
// "\xED\xA0\x80" (an encoded surrogate) three. The query decoder must decode exactly so;
// everything else that shows text from outside (paths, arguments, log values) does too.
std::string lossy_utf8(std::string_view s);

// Number of code points in the UTF-8 text `s`: the bytes that are not continuation bytes.
std::size_t count_code_points(std::string_view s) noexcept;

// Appends code point `cp` (at most U+10FFFF, not a surrogate) to `out` as UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// ---- hex digits and ASCII case -----------------------------------------------------------

inline constexpr std::string_view HEX_LOWER = "0123456789abcdef";
inline constexpr std::string_view HEX_UPPER = "0123456789ABCDEF";

// The value of hex digit `c` (either case), or -1.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A-Z to a-z; every other byte unchanged, whatever the C locale says.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal byte for byte once A-Z are lowered (header names, tokens, level names).
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// ---- JSON strings ------------------------------------------------------------------------

namespace detail {
// 0 = copy the byte; else the letter after the backslash ('u' = \u00xx).
inline constexpr std::array<char, 256> JSON_ESCAPES = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();
}  // namespace detail

// Appends `s` as the body of a JSON string (no quotes): `"` and `\` escaped, \b \t \n \f \r
// by name, every other control character below U+0020 as \u00 and two lower-case hex
// digits; everything else, U+007F and non-ASCII included, as it is. `s` must be valid UTF-8
// (the event model's text always is); text from anywhere goes through
// append_json_escaped. Inline: it runs for every string of every encoded event, and runs
// of bytes that need no escape are appended in one go.
inline void append_json_body(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* run = p;
    while (p != end && detail::JSON_ESCAPES[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) return;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = detail::JSON_ESCAPES[c];
    if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', HEX_LOWER[c >> 4], HEX_LOWER[c & 15]};
      out.append(u, 6);
    } else {
      const char two[2] = {'\\', e};
      out.append(two, 2);
    }
  }
}

// append_json_body for text of any origin: ill-formed UTF-8 is replaced first (lossy_utf8).
void append_json_escaped(std::string& out, std::string_view s);

// ---- debug form --------------------------------------------------------------------------

// Appends `s` between double quotes the way a debug display shows a string: `"` and `\`
// escaped, \t \r \n \0 by name, the other control characters (below U+0020, U+007F and the
// C1 range U+0080..U+009F) as \u{hex}, everything else as it is; ill-formed UTF-8 is
// replaced first (lossy_utf8). Used by decode errors, log values and configuration reports.
void append_debug_quoted(std::string& out, std::string_view s);

// Appends `s` as a display value of a log line: control characters (C0, DEL, C1) escaped
// as append_debug_quoted does and ill-formed UTF-8 replaced by U+FFFD; everything else,
// quotes and backslashes included, as it is. Text from outside can then neither end the
// line early nor reach a terminal as an escape sequence.
void append_display_escaped(std::string& out, std::string_view s);

// The longest start of `s` of at most `max` bytes that does not cut a UTF-8 sequence: a
// sequence that would not fit whole is left out. Looks back at most three bytes: where
// `s` is ill-formed (a continuation byte with no lead byte before it that it belongs to)
// it is cut at `max` as it is.
std::string_view utf8_prefix(std::string_view s, std::size_t max) noexcept;

// `s` itself when it has at most `max` bytes; else utf8_prefix(s, max), then
// "… [cut, N bytes in all]".
std::string clip_text(std::string_view s, std::size_t max);

// ---- numbers -----------------------------------------------------------------------------

// Appends the shortest decimal form of `d` that reads back as the same double. With d the
// digits and k the position of the decimal point relative to their start (value = 0.d *
// 10^k): plain when -5 < k <= 16, with ".0" when there is no fraction ("1.0", "100.0",
// "0.00001234"); otherwise d[0], "." and the other digits if any, "e" and k-1 ("1e16",
// "1.234e-6"). Negative zero is "-0.0"; a value that is not finite is "null".
void append_double(std::string& out, double d);

// append_double into a new string.
std::string format_double(double d);

}  // namespace tarnwheel
