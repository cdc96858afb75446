// options.cpp -- decoding and validation of /subscribe query options, and the wanted
// sets the session filters with.
#include "options.hpp"

#include <array>
#include <cstddef>
#include <limits>

#include "tarnwheel/text.hpp"

namespace tarnwheel {

namespace {

// One name or value of application/x-www-form-urlencoded: "+" is a space, "%XX" is the
// byte XX, a "%" not followed by two hex digits stays as written; then UTF-8 decoding,
// each maximal subpart of an ill-formed sequence becoming one U+FFFD.
std::string form_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
               hex_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return lossy_utf8(bytes);
}

// The options that take part in parsing, in the order of the record.
enum Key : std::size_t { wanted_collections, wanted_dids, cursor, compress, require_hello, key_count };

// Each key as the query writes it.
constexpr std::string_view KEY_NAMES[key_count] = {"wantedCollections", "wantedDids", "cursor", "compress",
                                                   "requireHello"};

std::optional<Key> known_key(std::string_view name) {
  for (std::size_t k = 0; k < key_count; ++k)
    if (name == KEY_NAMES[k]) return static_cast<Key>(k);
  return std::nullopt;
}

// A signed 64-bit decimal: one optional sign, then at least one digit. The first
// problem met left to right decides the reason.
Result<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return Error("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
        return Error("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
        return Error("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return value;
}

// One value of a key that may appear at most once: none when empty.
Result<std::optional<bool>> parse_flag(const std::string& value) {
  if (value.empty()) return std::optional<bool>{};
  if (value == "true") return std::optional<bool>{true};
  if (value == "false") return std::optional<bool>{false};
  return Error("provided string was not `true` or `false`");
}

}  // namespace

Result<SubscribeOptions> parse_subscribe_options(std::string_view query, std::string_view* refused_key) {
  // Only the five known keys can matter; their groups are kept in the order each key
  // first appears, which is the order refusals are checked in.
  std::array<std::vector<std::string>, key_count> groups;
  std::vector<Key> order;
  order.reserve(key_count);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::optional<Key> key = known_key(form_decode(piece.substr(0, eq)));
    if (!key) continue;
    if (groups[*key].empty()) order.push_back(*key);
    groups[*key].push_back(eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1)));
  }

  SubscribeOptions options;
  for (Key key : order) {
    if (refused_key) *refused_key = KEY_NAMES[key];  // kept only when this key is refused
    std::vector<std::string>& values = groups[key];
    switch (key) {
      case wanted_collections:
        options.wantedCollections = std::move(values);
        break;
      case wanted_dids:
        options.wantedDids = std::move(values);
        break;
      case cursor: {
        if (values.size() > 1) return Error("unsupported value");
        if (values.front().empty()) break;
        auto n = parse_i64(values.front());
        if (!n) return std::move(n).error();
        options.cursor = *n;
        break;
      }
      case compress:
      case require_hello: {
        if (values.size() > 1) return Error("unsupported value");
        auto flag = parse_flag(values.front());
        if (!flag) return std::move(flag).error();
        (key == compress ? options.compress : options.requireHello) = *flag;
        break;
      }
      case key_count:
        break;
    }
  }
  if (refused_key) *refused_key = {};
  return options;
}

namespace {

// The Unicode White_Space characters, UTF-8 encoded.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                                      // U+0085
    "\xC2\xA0",                                                      // U+00A0
    "\xE1\x9A\x80",                                                  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..U+2003
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",  // U+2004..U+2007
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                  // U+2008..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",                                  // U+2028, U+2029
    "\xE2\x80\xAF",                                                  // U+202F
    "\xE2\x81\x9F",                                                  // U+205F
    "\xE3\x80\x80",                                                  // U+3000
};

// Removes every White_Space character from both ends of `s`.
std::string_view trim_white_space(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::string_view ws : WHITE_SPACE) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::string_view ws : WHITE_SPACE) {
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        again = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

WantedSet build_wanted_set(const std::vector<std::string>& list) {
  WantedSet set;
  for (const std::string& element : list) {
    std::string_view rest = element;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim_white_space(rest.substr(0, comma));
      if (!piece.empty() && !set.contains(piece)) set.emplace(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return set;
}

}  // namespace tarnwheel
