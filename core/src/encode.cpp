// encode.cpp -- encode_event: the compact JSON text subscribers receive for one event.
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwheel/event.hpp"

namespace tarnwheel {
namespace {

// Escape table: 0 = copy the byte, otherwise the letter after the backslash ('u' = \u00xx).
constexpr std::array<char, 256> make_escapes() {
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
}
constexpr std::array<char, 256> kEscape = make_escapes();

// Writes `s` as a JSON string. Runs of bytes that need no escape are appended in one go.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      const char two[2] = {'\\', e};
      out.append(two, 2);
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

template <class Int>
void write_integer(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits, laid out plain when the decimal point falls within
// (-5, 16] positions of the first digit, otherwise as d.ddde<exp>. Non-finite gives null.
void write_double(std::string& out, double v) {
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
  write_integer(out, k - 1);
}

void write_value(std::string& out, const Value& value);

struct ValueWriter {
  std::string& out;
  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::uint64_t u) const { write_integer(out, u); }
  void operator()(std::int64_t i) const { write_integer(out, i); }
  void operator()(double d) const { write_double(out, d); }
  void operator()(const std::string& s) const { write_string(out, s); }
  void operator()(const Value::Array& a) const {
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i != 0) out += ',';
      write_value(out, a[i]);
    }
    out += ']';
  }
  // The tree keeps members sorted by key, so they are written in the order held.
  void operator()(const Value::Object& o) const {
    out += '{';
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i != 0) out += ',';
      write_string(out, o[i].first);
      out += ':';
      write_value(out, o[i].second);
    }
    out += '}';
  }
};

void write_value(std::string& out, const Value& value) { std::visit(ValueWriter{out}, value.v); }

// `,"key":` -- keys are fixed ASCII words that need no escaping.
void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += k;
  out += "\":";
}

void write_commit(std::string& out, const Commit& c) {
  key(out, "rev", true);
  write_string(out, c.rev);
  key(out, "operation");
  write_string(out, to_string(c.operation));
  key(out, "collection");
  write_string(out, c.collection);
  key(out, "rkey");
  write_string(out, c.rkey);
  if (c.cid) {
    key(out, "cid");
    write_string(out, *c.cid);
  }
  if (c.record) {
    key(out, "record");
    write_value(out, *c.record);
  }
}

void write_account(std::string& out, const Account& a) {
  key(out, "seq", true);
  write_integer(out, a.seq);
  key(out, "did");
  write_string(out, a.did);
  key(out, "time");
  write_string(out, a.time);
  key(out, "active");
  out += a.active ? "true" : "false";
  if (a.status) {
    key(out, "status");
    write_string(out, *a.status);
  }
}

void write_identity(std::string& out, const Identity& i) {
  key(out, "seq", true);
  write_integer(out, i.seq);
  key(out, "did");
  write_string(out, i.did);
  key(out, "time");
  write_string(out, i.time);
  if (i.handle) {
    key(out, "handle");
    write_string(out, *i.handle);
  }
}

}  // namespace

std::string encode_event(const Event& event) {
  std::string out;
  out.reserve(128);
  out += '{';
  key(out, "did", true);
  write_string(out, event.did);
  key(out, "time_us");
  write_integer(out, event.time_us);
  key(out, "kind");
  write_string(out, to_string(event.kind));
  // Payloads follow what the event holds, not its kind.
  if (event.commit) {
    key(out, "commit");
    out += '{';
    write_commit(out, *event.commit);
    out += '}';
  }
  if (event.account) {
    key(out, "account");
    out += '{';
    write_account(out, *event.account);
    out += '}';
  }
  if (event.identity) {
    key(out, "identity");
    out += '{';
    write_identity(out, *event.identity);
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace tarnwheel
