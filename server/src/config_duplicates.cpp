// config_duplicates.cpp -- a key defined twice: the reader refuses it as a syntax error,
// and when it is one of our fields it is reported as "duplicate field `key`" at the key,
// which is read back from the document (the reader's message mangles quoted keys).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config_detail.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel::config_detail {
namespace {

// A dotted key as written in the document, with each segment's bytes in its line.
struct KeyText {
  std::vector<std::string> segments;  // quotes removed, escapes resolved
  std::size_t last_begin = 0;         // the last segment, quotes included
  std::size_t last_end = 0;
  std::size_t end = 0;  // just past the key and the blanks after it
};

// Reads the key that starts at `i` in `line` (after blanks): bare, "basic" and 'literal'
// segments joined by dots. Only used on text the reader has already accepted as a key, so
// it is lenient about what the reader would have refused.
std::optional<KeyText> read_key(std::string_view line, std::size_t i) {
  auto skip_blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  KeyText key;
  skip_blanks();
  for (;;) {
    const std::size_t begin = i;
    std::string seg;
    if (i >= line.size()) return std::nullopt;
    if (line[i] == '\'') {
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      seg = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] != '\\') {
          seg += line[i];
          continue;
        }
        if (++i >= line.size()) return std::nullopt;
        switch (line[i]) {
          case 'b': seg += '\b'; break;
          case 't': seg += '\t'; break;
          case 'n': seg += '\n'; break;
          case 'f': seg += '\f'; break;
          case 'r': seg += '\r'; break;
          case 'u':
          case 'U': {
            const std::size_t digits = line[i] == 'u' ? 4 : 8;
            if (i + digits >= line.size()) return std::nullopt;
            char32_t cp = 0;
            for (std::size_t d = 1; d <= digits; ++d) {
              const char c = line[i + d];
              if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
              cp = cp * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                                      : (c | 0x20) - 'a' + 10);
            }
            append_utf8(seg, cp);
            i += digits;
            break;
          }
          default: seg += line[i]; break;  // \" and \\ .
        }
      }
      ++i;
    } else {
      auto bare = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
      while (i < line.size() && bare(line[i])) ++i;
      if (i == begin) return std::nullopt;
      seg = line.substr(begin, i - begin);
    }
    key.segments.push_back(std::move(seg));
    key.last_begin = begin;
    key.last_end = i;
    skip_blanks();
    if (i >= line.size() || line[i] != '.') break;
    ++i;
    skip_blanks();
  }
  key.end = i;
  return key;
}

// The path of the table whose header is the last one before `line`; empty for the root,
// nullopt when that header is not one of plain tables ("[[...]]").
std::optional<std::vector<std::string>> table_before(std::string_view doc, std::size_t line) {
  for (std::size_t n = line; n-- > 1;) {
    const std::string_view text = line_text(doc, n);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos || text[first] != '[') continue;
    if (first + 1 < text.size() && text[first + 1] == '[') return std::nullopt;
    auto key = read_key(text, first + 1);
    if (!key) return std::nullopt;
    return std::move(key->segments);
  }
  return std::vector<std::string>{};
}

// How toml++ reports a key or table defined twice, read from its error message; written
// against toml++ 3.3.0 (Debian bookworm's libtomlplusplus3), which refuses a redefined
// table header with "Error while parsing table header: cannot redefine existing ..." and
// a redefined key with "Error while parsing key-value pair: cannot redefine existing ...".
// toml++ gives no error code, so the message is all there is; if another version words it
// differently, the reader's own message is shown instead (the config tests say so).
enum class Redefinition { none, table_header, key };

Redefinition toml_redefinition(const toml::parse_error& err) {
  const std::string_view desc = err.description();
  if (desc.starts_with("Error while parsing table header: cannot redefine existing")) return Redefinition::table_header;
  if (desc.starts_with("Error while parsing key-value pair: cannot redefine existing")) return Redefinition::key;
  return Redefinition::none;
}

}  // namespace

// The key is read from the document, not from the reader's message, which mangles quoted
// keys.
std::optional<Fault> duplicate_field(std::string_view doc, const toml::parse_error& err) {
  const Redefinition redefinition = toml_redefinition(err);
  if (redefinition == Redefinition::none) return std::nullopt;
  const bool in_header = redefinition == Redefinition::table_header;

  Fault f;
  f.line = std::max<std::size_t>(err.source().begin.line, 1);
  const std::string_view text = line_text(doc, f.line);
  // The reader's column (in code points) as a byte offset into the line.
  std::size_t at = 0;
  for (std::size_t col = 1; col < err.source().begin.column && at < text.size(); ++col) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }

  std::optional<KeyText> key;
  std::optional<std::vector<std::string>> parent;
  if (in_header) {
    // The reader points at the header's "[".
    const auto open = text.find('[', at);
    if (open == std::string_view::npos) return std::nullopt;
    key = read_key(text, open + 1);
    if (!key) return std::nullopt;
    parent = std::vector<std::string>(key->segments.begin(), key->segments.end() - 1);
  } else {
    // The reader points at the value. The key before its "=" starts at the beginning of
    // the line, or after a "{" or "," of an inline table (whose path is not worked out
    // here: any of our fields counts).
    std::size_t eq = at;
    while (eq > 0 && (text[eq - 1] == ' ' || text[eq - 1] == '\t')) --eq;
    if (eq == 0 || text[eq - 1] != '=') return std::nullopt;
    --eq;
    for (std::size_t start = 0; start < eq && !key; ++start) {
      if (start > 0 && text[start - 1] != '{' && text[start - 1] != ',') continue;
      auto candidate = read_key(text, start);
      if (!candidate || candidate->end != eq) continue;
      key = std::move(candidate);
      if (start == 0) {
        parent = table_before(doc, f.line);
        if (parent) parent->insert(parent->end(), key->segments.begin(), key->segments.end() - 1);
      }
    }
    if (!key) return std::nullopt;
  }
  const std::string& name = key->segments.back();
  if (!known_field(parent, name)) return std::nullopt;

  f.reason = fmt::format("duplicate field `{}`", name);
  if (in_header) {
    // Underline the whole header, "[" to "]".
    const auto open = text.find('[', at);
    const auto close = text.find(']', key->end);
    f.column = count_code_points(text.substr(0, open)) + 1;
    f.width = close == std::string_view::npos ? 1 : count_code_points(text.substr(open, close - open + 1));
  } else {
    f.column = count_code_points(text.substr(0, key->last_begin)) + 1;
    f.width = count_code_points(text.substr(key->last_begin, key->last_end - key->last_begin));
  }
  return f;
}

}  // namespace tarnwheel::config_detail
