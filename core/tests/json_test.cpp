// json_test.cpp -- the flat record value: built from nested forms like the decoder builds
// it, read back through views, copied and compared as one buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tarnwheel/event.hpp"

using namespace tarnwheel;

namespace {

// The given JSON becomes the record of a minimal commit event. On a decode failure or a missing
// record, a null Value is returned so the comparison fails instead of the test crashing.
Value decoded_record(const std::string& json) {
  auto e = decode_event(R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create",)"
                        R"("collection":"c","rkey":"k","record":)" +
                        json + "}}");
  EXPECT_TRUE(e.ok()) << json;
  return e.ok() && e->commit->record ? *e->commit->record : Value();
}

// Members given in any order, duplicates included, end up as the decoder leaves them.
TEST(Value, BuiltFromNestedFormsEqualsTheDecodedTree) {
  // Here "b" appears twice with keys out of order; at 407 and 408 the decoded forms, with or
  // without the earlier "b", must equal it, so the later duplicate wins and members end up sorted.
  const Value built(Value::Object{
      {"b", Value(std::uint64_t{1})},
      {"a", Value(Value::Array{Value(), Value(true), Value(std::int64_t{-64}), Value(std::int64_t{0}),
                               Value(std::uint64_t{127}), Value(std::uint64_t{128}), Value(0.5), Value("s")})},
      {"b", Value(Value::Object{{"y", Value(false)}, {"x", Value(Value::Array{})}})},
  });
  // Decoding "-0" gives the same value as int64 0, and 127 and 128 as non-negative numbers match
  // the uint64 entries.
  EXPECT_EQ(built, decoded_record(R"({"b":1,"a":[null,true,-64,-0,127,128,0.5,"s"],"b":{"y":false,"x":[]}})"));
  EXPECT_EQ(built, decoded_record(R"({"a":[null,true,-64,-0,127,128,0.5,"s"],"b":{"x":[],"y":false}})"));
  // This differs from 408 only in "0" for "-0", and it must compare unequal: the integer kind
  // takes part in equality, not only the number.
  EXPECT_NE(built, decoded_record(R"({"a":[null,true,-64,0,127,128,0.5,"s"],"b":{"x":[],"y":false}})"));
  EXPECT_EQ(Value(), Value(nullptr));
  // A null Value holds no buffer bytes.
  EXPECT_EQ(Value().memory_bytes(), 0u);
  // Building a Value from a view gives an equal value.
  EXPECT_EQ(Value(Value(std::int64_t{-5}).view()), Value(std::int64_t{-5}));
}

TEST(Value, ViewsReadEveryKindBack) {
  const Value v = decoded_record(
      R"({"z":{},"s":"t\u00e9xt","n":[18446744073709551615,-9223372036854775808,-63,-64,1e300,false,null]})");
  const ValueView root = v.view();
  ASSERT_EQ(root.kind(), ValueKind::object);
  std::vector<std::string_view> keys;
  for (const MemberView m : root.members()) keys.push_back(m.key);
  // The input order z, s, n is read back sorted.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"n", "s", "z"}));
  EXPECT_EQ(root.find("s")->as_string(), "t\xC3\xA9xt");
  EXPECT_TRUE(root.find("z")->members().empty());
  EXPECT_FALSE(root.find("y").has_value());

  std::vector<ValueView> n(root.find("n")->elements().begin(), root.find("n")->elements().end());
  ASSERT_EQ(n.size(), 7u);
  // The largest uint64 stays u64, INT64_MIN stays i64, -63 and -64 keep their values, and 1e300
  // stays f64.
  EXPECT_EQ(n[0].kind(), ValueKind::u64);
  EXPECT_EQ(n[0].as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(n[1].as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(n[2].as_i64(), -63);
  EXPECT_EQ(n[3].as_i64(), -64);
  EXPECT_EQ(n[4].kind(), ValueKind::f64);
  EXPECT_EQ(n[4].as_f64(), 1e300);
  EXPECT_EQ(n[5].kind(), ValueKind::boolean);
  EXPECT_FALSE(n[5].as_bool());
  EXPECT_EQ(n[6].kind(), ValueKind::null);

  // One buffer of exactly the bytes held; a copy is independent of its source.
  EXPECT_EQ(v.memory_bytes(), root.bytes().size());
  Value copy = v;
  Value moved = std::move(copy);
  EXPECT_EQ(moved, v);
  // A copy owns its own buffer; moving it keeps that buffer, so the moved value's bytes sit apart
  // from v's.
  EXPECT_NE(moved.view().bytes().data(), v.view().bytes().data());
}

}  // namespace
