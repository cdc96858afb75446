// encode.cpp -- encode_event: the compact JSON text subscribers receive for one event.
#include <charconv>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwheel/event.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel {
namespace {

// Writes `s` as a JSON string.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  append_json_body(out, s);
  out += '"';
}

template <class Int>
void write_integer(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const Value& value);

struct ValueWriter {
  std::string& out;
  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::uint64_t u) const { write_integer(out, u); }
  void operator()(std::int64_t i) const { write_integer(out, i); }
  void operator()(double d) const { append_double(out, d); }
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
