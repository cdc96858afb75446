// text.cpp -- UTF-8 checking and the escaped and clipped forms of strings used in reports
// and logs.
#include "text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace tarnwheel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0 when the
// bytes there are ill-formed. Stores the decoded code point in `cp`.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Calls `ok(bytes, cp)` for each well-formed sequence and `bad()` for each ill-formed byte.
template <class Ok, class Bad>
void walk(std::string_view s, Ok&& ok, Bad&& bad) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = sequence_at(s, i, cp);
    if (len == 0) {
      bad();
      ++i;
      continue;
    }
    ok(s.substr(i, len), cp);
    i += len;
  }
}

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
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  return true;
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = sequence_at(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  walk(s, [&](std::string_view bytes, char32_t) { out += bytes; }, [&] { out += kReplacement; });
  return out;
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  walk(
      s,
      [&](std::string_view bytes, char32_t cp) {
        if (cp == '"' || cp == '\\') {
          out += '\\';
          out += static_cast<char>(cp);
        } else if (!append_control_escape(out, cp)) {
          out += bytes;
        }
      },
      [&] { out += kReplacement; });
  out += '"';
}

void append_display_escaped(std::string& out, std::string_view s) {
  // Most values (paths, addresses, our own error texts) are printable ASCII: copied at once.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    out += s;
    return;
  }
  walk(
      s,
      [&](std::string_view bytes, char32_t cp) {
        if (!append_control_escape(out, cp)) out += bytes;
      },
      [&] { out += kReplacement; });
}

std::string clip_text(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // Back to the start of the code point that would be cut (at most three continuation
  // bytes; ill-formed text is cut where it is).
  std::size_t keep = max;
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80; ++i) --keep;
  return fmt::format("{}\u2026 [cut, {} bytes in all]", s.substr(0, keep), s.size());
}

void append_json_escaped(std::string& out, std::string_view s) {
  walk(
      s,
      [&](std::string_view bytes, char32_t cp) {
        switch (cp) {
          case '"': out += "\\\""; return;
          case '\\': out += "\\\\"; return;
          case '\n': out += "\\n"; return;
          case '\r': out += "\\r"; return;
          case '\t': out += "\\t"; return;
          case '\b': out += "\\b"; return;
          case '\f': out += "\\f"; return;
          default: break;
        }
        if (cp < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(cp));
          return;
        }
        out += bytes;
      },
      [&] { out += kReplacement; });
}

std::size_t count_code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tarnwheel
