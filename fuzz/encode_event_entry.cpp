// encode_event_entry.cpp -- encode_event's text read back by simdjson, a JSON parser we did
// not write: the text must be valid JSON (valid UTF-8 included) and hold exactly what the
// event holds, member by member, in the order subscribers are promised.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "entries.hpp"
#include "tarnwheel/event.hpp"

namespace tarnwheel::fuzz {
namespace {

namespace dom = simdjson::dom;

// What the text must hold, as a tree: every object's members in the order the text must
// hold them (the record's objects are sorted by key already; the event's own members come
// in declared order).
Value expected_tree(const Event& e) {
  Value::Object top{{"did", e.did}, {"time_us", e.time_us}, {"kind", std::string(to_string(e.kind))}};
  if (e.commit) {
    const Commit& c = *e.commit;
    Value::Object o{{"rev", c.rev},
                    {"operation", std::string(to_string(c.operation))},
                    {"collection", c.collection},
                    {"rkey", c.rkey}};
    if (c.cid) o.emplace_back("cid", *c.cid);
    if (c.record) o.emplace_back("record", *c.record);
    top.emplace_back("commit", std::move(o));
  }
  if (e.account) {
    const Account& a = *e.account;
    Value::Object o{{"seq", a.seq}, {"did", a.did}, {"time", a.time}, {"active", a.active}};
    if (a.status) o.emplace_back("status", *a.status);
    top.emplace_back("account", std::move(o));
  }
  if (e.identity) {
    const Identity& i = *e.identity;
    Value::Object o{{"seq", i.seq}, {"did", i.did}, {"time", i.time}};
    if (i.handle) o.emplace_back("handle", *i.handle);
    top.emplace_back("identity", std::move(o));
  }
  return top;
}

// Checks that simdjson's reading `got` means exactly `want`. Integers compare by value
// whichever of its integer types simdjson picked; a double must come back as a double with
// the same value and sign.
void expect_same(dom::element got, const Value& want) {
  if (std::holds_alternative<std::nullptr_t>(want.v)) {
    FUZZ_CHECK(got.is_null());
  } else if (const bool* b = std::get_if<bool>(&want.v)) {
    bool v = false;
    FUZZ_CHECK(got.get_bool().get(v) == simdjson::SUCCESS && v == *b);
  } else if (const std::uint64_t* u = std::get_if<std::uint64_t>(&want.v)) {
    std::uint64_t v = 0;
    FUZZ_CHECK(got.get_uint64().get(v) == simdjson::SUCCESS && v == *u);
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&want.v)) {
    std::int64_t v = 0;
    FUZZ_CHECK(got.get_int64().get(v) == simdjson::SUCCESS && v == *i);
  } else if (const double* d = std::get_if<double>(&want.v)) {
    double v = 0;
    FUZZ_CHECK(got.type() == dom::element_type::DOUBLE && got.get_double().get(v) == simdjson::SUCCESS);
    FUZZ_CHECK(v == *d && std::signbit(v) == std::signbit(*d));
  } else if (const std::string* s = std::get_if<std::string>(&want.v)) {
    std::string_view v;
    FUZZ_CHECK(got.get_string().get(v) == simdjson::SUCCESS && v == *s);
  } else if (const Value::Array* a = std::get_if<Value::Array>(&want.v)) {
    dom::array array;
    FUZZ_CHECK(got.get_array().get(array) == simdjson::SUCCESS && array.size() == a->size());
    std::size_t n = 0;
    for (dom::element item : array) expect_same(item, (*a)[n++]);
  } else {
    const Value::Object& o = std::get<Value::Object>(want.v);
    dom::object object;
    FUZZ_CHECK(got.get_object().get(object) == simdjson::SUCCESS && object.size() == o.size());
    std::size_t n = 0;
    for (dom::key_value_pair member : object) {
      FUZZ_CHECK(member.key == o[n].first);
      expect_same(member.value, o[n++].second);
    }
  }
}

}  // namespace

void encode_event_entry(Input data) {
  const std::string_view payload(reinterpret_cast<const char*>(data.data()), data.size());
  const auto event = decode_event(payload);
  if (!event) return;
  const std::string json = encode_event(*event);
  static dom::parser parser;
  dom::element doc;
  FUZZ_CHECK(parser.parse(json).get(doc) == simdjson::SUCCESS);
  expect_same(doc, expected_tree(*event));
}

}  // namespace tarnwheel::fuzz
