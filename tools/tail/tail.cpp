// tail.cpp -- tarnwheel-tail's URL handling, request target, decompression and pretty lines.
#include "tail.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <variant>

#include "dictionary.hpp"
#include "tarnwheel/event.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel::tail {

Result<ServerUrl> parse_server_url(std::string_view text) {
  std::string_view rest = text;
  bool tls = false;
  // Without "://" the whole text is host, port and path, and the scheme is ws.
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    std::string scheme(rest.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
    if (scheme != "ws" && scheme != "wss")
      return Error("unsupported URL scheme \"" + scheme + "://\" (ws:// and wss:// are supported)");
    tls = scheme == "wss";
    rest.remove_prefix(scheme_end + 3);
  }
  // The authority ends at the first '/' or '?'. Everything after it is path and query.
  const std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  ServerUrl url;
  url.tls = tls;
  std::string_view port;
  bool has_port = false;
  // A bracketed IPv6 host: "[::1]:8080" gives host "::1" and port "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("unterminated IPv6 address in URL");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("unexpected text after the IPv6 address in URL");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // rfind takes the last colon: "h:9000" gives host "h" and port "9000". Without a colon,
    // substr(0, npos) keeps the whole authority as the host.
    const std::size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (url.host.empty()) return Error("the URL names no host");
  if (has_port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Rejects an empty port ("h:"), trailing text ("80x"), 0 and anything above 65535.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return Error("invalid port \"" + std::string(port) + "\" in URL");
    url.port = std::string(port);
  } else {
    url.port = tls ? "443" : "80";
  }
  // The Host header is the authority as written, brackets and port included.
  url.host_header = std::string(authority);

  const std::size_t query_start = rest.find('?');
  url.path = std::string(rest.substr(0, query_start));
  if (query_start != std::string_view::npos) url.query = std::string(rest.substr(query_start + 1));
  if (url.path.empty() || url.path == "/") url.path = "/subscribe";
  return url;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Only the unreserved characters pass unchanged. Every other byte becomes %XX in upper case:
    // "a b" gives "a%20b" and "/" gives "%2F".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX_UPPER[c >> 4];
      out += HEX_UPPER[c & 15];
    }
  }
  return out;
}

std::string subscribe_target(const ServerUrl& url, const Wanted& wanted) {
  std::string query = url.query;
  auto add = [&query](std::string_view key, std::string_view value) {
    // A '&' is added only between parameters. A URL query "x=1" plus one DID gives
    // "x=1&wantedDids=...".
    if (!query.empty() && query.back() != '&') query += '&';
    query.append(key).append("=").append(percent_encode(value));
  };
  for (const auto& c : wanted.collections) add("wantedCollections", c);
  for (const auto& d : wanted.dids) add("wantedDids", d);
  if (wanted.compress) add("compress", "true");
  if (wanted.cursor) add("cursor", std::to_string(*wanted.cursor));
  // For example, with no URL query and compress, the result is "/subscribe?compress=true".
  return query.empty() ? url.path : url.path + "?" + query;
}

// ---------------------------------------------------------------------------------------

Result<ResumePoint> ResumePoint::parse(std::string_view text) {
  // from_chars accepts no leading whitespace, so blanks are skipped before each number and once
  // more at the end.
  auto skip_blanks = [&] {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  };
  auto number = [&](auto& out) {
    skip_blanks();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
  };
  ResumePoint p;
  if (!number(p.max_)) return Error("not a resume point (a time_us, optionally followed by a count)");
  p.count_ = 1;
  skip_blanks();
  // A count is optional but must be nonzero. "1700 3\n" gives time 1700 and count 3, "1700" gives
  // count 1, and "1700 0" or "1700 x" is rejected.
  if (!text.empty() && (!number(p.count_) || p.count_ == 0))
    return Error("not a resume point (a time_us, optionally followed by a count)");
  skip_blanks();
  if (!text.empty()) return Error("not a resume point (a time_us, optionally followed by a count)");
  // A parsed point counts as seen, so text() writes it back even before any event arrives.
  p.seen_ = true;
  return p;
}

ResumePoint ResumePoint::starting_at(std::int64_t cursor) {
  ResumePoint p;
  // Only the start is set. Nothing is seen, so text() stays empty until the first event is taken.
  p.start_ = cursor;
  return p;
}

bool ResumePoint::take(std::int64_t time_us) noexcept {
  // While repeats remain, events at exactly the maximum time are dropped one by one. Any other
  // time clears them.
  if (repeats_ > 0 && time_us == max_) {
    --repeats_;
    return false;
  }
  repeats_ = 0;
  // A newer time restarts the count and an equal one adds to it. An older one is still accepted
  // but leaves the point alone. For example, from 100/2: take(100) gives 100/3, then take(101)
  // gives 101/1, and take(99) changes nothing.
  if (!seen_ || time_us > max_) {
    seen_ = true;
    max_ = time_us;
    count_ = 1;
  } else if (time_us == max_) {
    ++count_;
  }
  return true;
}

std::string ResumePoint::text() const {
  if (!seen_) return {};
  // For example "1700 3\n", the form parse reads back.
  return std::to_string(max_) + " " + std::to_string(count_) + "\n";
}

std::optional<std::int64_t> event_time_us(std::string_view json) {
  auto event = decode_event(json);
  if (!event) return std::nullopt;
  return event->time_us;
}

// ---------------------------------------------------------------------------------------

std::uint32_t dictionary_id(std::string_view bytes) noexcept {
  // zstd reports 0 for bytes without a zstd-format dictionary header, such as raw content.
  return ZSTD_getDictID_fromDict(bytes.data(), bytes.size());
}

std::string served_dictionary_problem(std::string_view bytes, std::string_view announced_id) {
  // Size is checked first, then the header ID, then the announced one.
  if (bytes.size() > MAX_DICTIONARY_BYTES) return "larger than " + std::to_string(MAX_DICTIONARY_BYTES) + " bytes";
  const std::uint32_t id = dictionary_id(bytes);
  if (id == 0) return "not a zstd dictionary";
  // The announced ID is compared as decimal text, so "042" would not match 42.
  if (!announced_id.empty() && announced_id != std::to_string(id))
    return "its ID is " + std::to_string(id) + ", the daemon announced " + std::string(announced_id);
  return {};
}

// ---------------------------------------------------------------------------------------

namespace {

// Appends `text` with every C0 control, DEL and C1 control (U+0080..U+009F) as a space.
void append_safe(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL are single bytes.
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// At most `limit` bytes of `text`, cut at a UTF-8 character boundary, with "…" when cut.
std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(utf8_prefix(text, limit)) + "\u2026";
}

// "HH:MM:SS.mmm" in UTC for a time in microseconds since the epoch.
std::string clock_time(std::int64_t time_us) {
  std::int64_t seconds = time_us / 1000000;
  std::int64_t micros = time_us % 1000000;
  // Division truncates toward zero, so negative times are moved down a second. -1 µs gives second
  // -1 with 999999 µs, which prints 23:59:59.999.
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return "??:??:??.???";
  char buf[32];
  // Milliseconds are truncated, not rounded.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, int(micros / 1000));
  return buf;
}

// The record's top-level "text" member when it is a string.
std::optional<std::string_view> record_text(const Commit& commit) {
  // A commit may have no record, or a record that is not an object. There is then no text.
  if (!commit.record || commit.record->kind() != ValueKind::object) return std::nullopt;
  const auto text = commit.record->view().find("text");
  if (!text || text->kind() != ValueKind::string) return std::nullopt;
  return text->as_string();
}

}  // namespace

std::string pretty_line(std::string_view json) {
  auto decoded = decode_event(json);
  // An event that will not decode is printed as received, with controls blanked.
  if (!decoded) {
    std::string raw;
    append_safe(raw, json);
    return raw;
  }
  const Event& e = *decoded;
  std::string line = clock_time(e.time_us);
  line += ' ';
  line += to_string(e.kind);
  // The line is made of the time, kind, operation for commits, DID, collection/rkey with a text
  // excerpt of up to 80 bytes, then handle and account details when present.
  if (e.kind == EventKind::commit && e.commit) {
    line += ' ';
    line += to_string(e.commit->operation);
  }
  line += ' ';
  append_safe(line, e.did);
  if (e.commit) {
    line += ' ';
    append_safe(line, e.commit->collection);
    line += '/';
    append_safe(line, e.commit->rkey);
    if (const auto text = record_text(*e.commit)) {
      line += " \"";
      append_safe(line, excerpt(*text, 80));
      line += '"';
    }
  }
  if (e.identity) {
    line += e.identity->handle ? " handle=" : " (no handle)";
    if (e.identity->handle) append_safe(line, *e.identity->handle);
  }
  if (e.account) {
    line += e.account->active ? " active" : " inactive";
    if (e.account->status) {
      line += " status=";
      append_safe(line, *e.account->status);
    }
  }
  return line;
}

}  // namespace tarnwheel::tail
