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

// What one member of the event's own objects must hold: a string, an integer, a boolean,
// the record, or an object of members in the order given.
struct Expected;
using Members = std::vector<std::pair<std::string_view, Expected>>;
struct Expected {
  std::variant<std::string_view, std::int64_t, bool, ValueView, Members> v;
};

void expect_same(dom::element got, const Expected& want) {
  if (const auto* s = std::get_if<std::string_view>(&want.v)) {
    std::string_view v;
    FUZZ_CHECK(got.get_string().get(v) == simdjson::SUCCESS && v == *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&want.v)) {
    std::int64_t v = 0;
    FUZZ_CHECK(got.get_int64().get(v) == simdjson::SUCCESS && v == *i);
  } else if (const auto* b = std::get_if<bool>(&want.v)) {
    bool v = false;
    FUZZ_CHECK(got.get_bool().get(v) == simdjson::SUCCESS && v == *b);
  } else if (const auto* record = std::get_if<ValueView>(&want.v)) {
    expect_value(got, *record);
  } else {
    const Members& members = std::get<Members>(want.v);
    dom::object object;
    FUZZ_CHECK(got.get_object().get(object) == simdjson::SUCCESS && object.size() == members.size());
    std::size_t n = 0;
    for (dom::key_value_pair member : object) {
      FUZZ_CHECK(member.key == members[n].first);
      expect_same(member.value, members[n++].second);
    }
  }
}

// The whole text's expected content: the event's members in declared order, absent ones
// left out.
Expected expected_event(const Event& e) {
  Members top{{"did", {e.did}}, {"time_us", {e.time_us}}, {"kind", {to_string(e.kind)}}};
  if (e.commit) {
    const Commit& c = *e.commit;
    Members m{{"rev", {c.rev}}, {"operation", {to_string(c.operation)}}, {"collection", {c.collection}},
              {"rkey", {c.rkey}}};
    if (c.cid) m.push_back({"cid", {std::string_view(*c.cid)}});
    if (c.record) m.push_back({"record", {c.record->view()}});
    top.push_back({"commit", {std::move(m)}});
  }
  if (e.account) {
    const Account& a = *e.account;
    Members m{{"seq", {a.seq}}, {"did", {a.did}}, {"time", {a.time}}, {"active", {a.active}}};
    if (a.status) m.push_back({"status", {std::string_view(*a.status)}});
    top.push_back({"account", {std::move(m)}});
  }
  if (e.identity) {
    const Identity& i = *e.identity;
    Members m{{"seq", {i.seq}}, {"did", {i.did}}, {"time", {i.time}}};
    if (i.handle) m.push_back({"handle", {std::string_view(*i.handle)}});
    top.push_back({"identity", {std::move(m)}});
  }
  return {std::move(top)};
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
