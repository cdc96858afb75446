// text.cpp -- UTF-8 checking and lossy decoding, the escaped and quoted forms of strings,
// and the shortest form of a double.
#include "tarnwheel/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tarnwheel {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Calls `visit(cp)` for each code point of `s`, which must be valid UTF-8.
template <class Visit>
void for_each_code_point(std::string_view s, Visit&& visit) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    visit(cp, s.substr(i, len));
    i += len;
  }
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    if (e - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    auto cont = [&](std::ptrdiff_t k) { return (p[k] & 0xC0) == 0x80; };
    if (c < 0xC2) return false;  // stray continuation byte or overlong 2-byte form
    if (c < 0xE0) {
      if (e - p < 2 || !cont(1)) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (e - p < 3 || !cont(1) || !cont(2)) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return false;  // UTF-16 surrogate
      p += 3;
    } else if (c < 0xF5) {
      if (e - p < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;   // overlong
      if (c == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The decoder of the Encoding Standard: `needed` continuation bytes still to come, each
// within [lower, upper] (narrowed for the second byte after E0, ED, F0 and F4, which is
// what rules out overlong forms, surrogates and code points above U+10FFFF).
std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  char32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else {
        append_utf8(out, REPLACEMENT);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // Not consumed: the byte starts over after the replacement.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, REPLACEMENT);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) append_utf8(out, REPLACEMENT);
  return out;
}

std::size_t count_code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void append_json_escaped(std::string& out, std::string_view s) {
  if (valid_utf8(s)) return append_json_body(out, s);
  append_json_body(out, lossy_utf8(s));
}

namespace {

// Appends the debug display's escape of `cp` when it is a control character (C0, DEL or
// C1); returns false, appending nothing, for any other code point.
bool append_control_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
    default: break;
  }
  if (cp >= 0x20 && (cp < 0x7F || cp >= 0xA0)) return false;
  out += "\\u{";
  if (cp >= 0x10) out += HEX_LOWER[cp >> 4];
  out += HEX_LOWER[cp & 15];
  out += '}';
  return true;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  std::string replaced;
  if (!valid_utf8(s)) s = replaced = lossy_utf8(s);
  out += '"';
  for_each_code_point(s, [&](char32_t cp, std::string_view bytes) {
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (!append_control_escape(out, cp)) {
      out += bytes;
    }
  });
  out += '"';
}

void append_display_escaped(std::string& out, std::string_view s) {
  // Most values (paths, addresses, our own error texts) are printable ASCII: copied at once.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    out += s;
    return;
  }
  std::string replaced;
  if (!valid_utf8(s)) s = replaced = lossy_utf8(s);
  for_each_code_point(s, [&](char32_t cp, std::string_view bytes) {
    if (!append_control_escape(out, cp)) out += bytes;
  });
}

std::string_view utf8_prefix(std::string_view s, std::size_t max) noexcept {
  if (s.size() <= max) return s;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if ((byte(max) & 0xC0) != 0x80) return s.substr(0, max);  // `max` starts a code point
  // The lead byte of the sequence that byte `max` continues, at most three bytes back.
  for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
    const unsigned lead = byte(max - back);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return s.substr(0, length > back ? max - back : max);
  }
  return s.substr(0, max);
}

std::string clip_text(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::string out(utf8_prefix(s, max));
  out += "\u2026 [cut, ";
  out += std::to_string(s.size());
  out += " bytes in all]";
  return out;
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // r is "[-]D[.DDD]e(+|-)XX".
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp10 = 0;
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, r.ptr, exp10);
  while (n > 1 && digits[n - 1] == '0') --n;  // to_chars gives none, but be safe
  const int k = exp10 + 1;                     // value = 0.DIGITS * 10^k

  if (k > -5 && k <= 16) {
    if (k <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-k), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (k < n) {
      out.append(digits, static_cast<std::size_t>(k));
      out += '.';
      out.append(digits + k, static_cast<std::size_t>(n - k));
    } else {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += 'e';
  char exp[8];
  const auto e = std::to_chars(exp, exp + sizeof exp, k - 1);
  out.append(exp, e.ptr);
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

}  // namespace tarnwheel
