// encode_event_entry.cpp -- encode_event's text read back by simdjson, a JSON parser we did
// not write: the text must be valid JSON (valid UTF-8 included) and hold exactly what the
// event holds, member by member, in the order subscribers are promised.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "entries.hpp"
#include "tarnwheel/event.hpp"

namespace tarnwheel::fuzz {
namespace {

namespace dom = simdjson::dom;

// simdjson's reading of a record value must be `want`. Integers compare by value whichever
// of its integer types simdjson picked; a double must come back as a double with the same
// value and sign; members in the same order.
void expect_value(dom::element got, ValueView want) {
  switch (want.kind()) {
    case ValueKind::null: FUZZ_CHECK(got.is_null()); break;
    case ValueKind::boolean: {
      bool v = false;
      FUZZ_CHECK(got.get_bool().get(v) == simdjson::SUCCESS && v == want.as_bool());
      break;
    }
    case ValueKind::u64: {
      std::uint64_t v = 0;
      FUZZ_CHECK(got.get_uint64().get(v) == simdjson::SUCCESS && v == want.as_u64());
      break;
    }
    case ValueKind::i64: {
      std::int64_t v = 0;
      FUZZ_CHECK(got.get_int64().get(v) == simdjson::SUCCESS && v == want.as_i64());
      break;
    }
    case ValueKind::f64: {
      double v = 0;
      FUZZ_CHECK(got.type() == dom::element_type::DOUBLE && got.get_double().get(v) == simdjson::SUCCESS);
      FUZZ_CHECK(v == want.as_f64() && std::signbit(v) == std::signbit(want.as_f64()));
      break;
    }
    case ValueKind::string: {
      std::string_view v;
      FUZZ_CHECK(got.get_string().get(v) == simdjson::SUCCESS && v == want.as_string());
      break;
    }
    case ValueKind::array: {
      dom::array array;
      FUZZ_CHECK(got.get_array().get(array) == simdjson::SUCCESS);
      auto it = want.elements().begin();
      for (dom::element item : array) {
        FUZZ_CHECK(it != want.elements().end());
        expect_value(item, *it++);
      }
      FUZZ_CHECK(it == want.elements().end());
      break;
    }
    case ValueKind::object: {
      dom::object object;
      FUZZ_CHECK(got.get_object().get(object) == simdjson::SUCCESS);
      auto it = want.members().begin();
      for (dom::key_value_pair member : object) {
        FUZZ_CHECK(it != want.members().end());
        const MemberView m = *it++;
        FUZZ_CHECK(member.key == m.key);
        expect_value(member.value, m.value);
      }
      FUZZ_CHECK(it == want.members().end());
      break;
    }
  }
}

struct Member;
// What one value of the event's own objects must be: a string, an integer, a boolean, the
// record, or (`object`) an object with exactly `members`, in that order. (The constructors
// are defined once Member is complete.)
struct Expected {
  Expected(std::string_view s);
  Expected(const std::string& s);
  Expected(std::int64_t i);
  Expected(bool b);
  Expected(ValueView record);
  Expected(std::vector<Member> m);

  std::variant<std::string_view, std::int64_t, bool, ValueView> value;
  std::vector<Member> members;
  bool object = false;
};
struct Member {
  std::string_view key;
  Expected value;
};
Expected::Expected(std::string_view s) : value(s) {}
Expected::Expected(const std::string& s) : value(std::string_view(s)) {}
Expected::Expected(std::int64_t i) : value(i) {}
Expected::Expected(bool b) : value(b) {}
Expected::Expected(ValueView record) : value(record) {}
Expected::Expected(std::vector<Member> m) : members(std::move(m)), object(true) {}

void expect_same(dom::element got, const Expected& want) {
  if (want.object) {
    dom::object object;
    FUZZ_CHECK(got.get_object().get(object) == simdjson::SUCCESS && object.size() == want.members.size());
    std::size_t n = 0;
    for (dom::key_value_pair member : object) {
      FUZZ_CHECK(member.key == want.members[n].key);
      expect_same(member.value, want.members[n++].value);
    }
  } else if (const auto* s = std::get_if<std::string_view>(&want.value)) {
    std::string_view v;
    FUZZ_CHECK(got.get_string().get(v) == simdjson::SUCCESS && v == *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&want.value)) {
    std::int64_t v = 0;
    FUZZ_CHECK(got.get_int64().get(v) == simdjson::SUCCESS && v == *i);
  } else if (const auto* b = std::get_if<bool>(&want.value)) {
    bool v = false;
    FUZZ_CHECK(got.get_bool().get(v) == simdjson::SUCCESS && v == *b);
  } else {
    expect_value(got, std::get<ValueView>(want.value));
  }
}

// The whole text's expected content: the event's members in declared order, absent ones
// left out.
Expected expected_event(const Event& e) {
  std::vector<Member> top{{"did", e.did}, {"time_us", e.time_us}, {"kind", to_string(e.kind)}};
  if (e.commit) {
    const Commit& c = *e.commit;
    std::vector<Member> m{
        {"rev", c.rev}, {"operation", to_string(c.operation)}, {"collection", c.collection}, {"rkey", c.rkey}};
    if (c.cid) m.push_back({"cid", *c.cid});
    if (c.record) m.push_back({"record", c.record->view()});
    top.push_back({"commit", std::move(m)});
  }
  if (e.account) {
    const Account& a = *e.account;
    std::vector<Member> m{{"seq", a.seq}, {"did", a.did}, {"time", a.time}, {"active", a.active}};
    if (a.status) m.push_back({"status", *a.status});
    top.push_back({"account", std::move(m)});
  }
  if (e.identity) {
    const Identity& i = *e.identity;
    std::vector<Member> m{{"seq", i.seq}, {"did", i.did}, {"time", i.time}};
    if (i.handle) m.push_back({"handle", *i.handle});
    top.push_back({"identity", std::move(m)});
  }
  return top;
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
  expect_same(doc, expected_event(*event));
}

}  // namespace tarnwheel::fuzz
