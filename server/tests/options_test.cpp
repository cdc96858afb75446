// options_test.cpp -- /subscribe query decoding, validation reasons and the wanted sets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ws_server/options.hpp"

using namespace tarnwheel;

namespace {

// Checks parse_subscribe_options on /subscribe query strings, and build_wanted_set on list values.
// refusal runs the parser with an out-parameter for the key and renders either "(accepted...)" or
// "key: reason", so each refused case is matched as one string; accepted expects success and
// returns the parsed options. The reason texts below are the messages the parser is expected to
// give for each kind of failure, shared by the cases.
constexpr const char* DIGIT = "invalid digit found in string";
constexpr const char* TOO_LARGE = "number too large to fit in target type";
constexpr const char* TOO_SMALL = "number too small to fit in target type";
constexpr const char* NOT_BOOL = "provided string was not `true` or `false`";
// Given for any repeated key, whatever its values, even when both are empty.
constexpr const char* TWICE = "unsupported value";

// The reason of a refused query, after the key it names: "cursor: invalid digit ...".
std::string refusal(std::string_view query) {
  // The key starts as a sentinel so the result shows whether the parser cleared it on success: an
  // empty key prints "(accepted)", and anything else prints "(accepted, a key named)".
  std::string_view key = "(not set)";
  auto r = parse_subscribe_options(query, &key);
  return r ? "(accepted" + std::string(key.empty() ? "" : ", a key named") + ")" : std::string(key) + ": " + r.error().message;
}

SubscribeOptions accepted(std::string_view query) {
  auto r = parse_subscribe_options(query);
  EXPECT_TRUE(r.ok()) << query << ": " << (r ? "" : r.error().message);
  // On failure it returns default options, so the field checks that follow still run.
  return r ? *r : SubscribeOptions{};
}

}  // namespace

// "+" decodes to a space before the integer parse, so "+5" is refused while "%2B5" is accepted. A
// value with enough digits overflows before any trailing junk is reached. When several keys are
// bad, the key that appears first in the query decides, and a repeated key counts at its first
// occurrence.
TEST(SubscribeOptions, RefusalReasonsAndPrecedence) {
  struct Case {
    const char* query;
    const char* key;  // the key the refusal names
    const char* reason;
  } cases[] = {
      {"cursor=+5", "cursor", DIGIT},  // "+" is a space
      {"cursor=-", "cursor", DIGIT},
      {"cursor=%2B", "cursor", DIGIT},
      {"cursor=--5", "cursor", DIGIT},
      {"cursor=%205", "cursor", DIGIT},
      {"cursor=5%20", "cursor", DIGIT},
      {"cursor=9223372036854775808", "cursor", TOO_LARGE},
      {"cursor=-9223372036854775809", "cursor", TOO_SMALL},
      {"cursor=92233720368547758070", "cursor", TOO_LARGE},
      {"cursor=9223372036854775807x", "cursor", DIGIT},
      {"cursor=99999999999999999999x", "cursor", TOO_LARGE},  // the range breaks before the x
      {"cursor=%FF", "cursor", DIGIT},
      {"compress=True", "compress", NOT_BOOL},
      {"compress=1", "compress", NOT_BOOL},
      {"requireHello=yes", "requireHello", NOT_BOOL},
      {"compress=true&compress=true", "compress", TWICE},
      {"compress=&compress=", "compress", TWICE},
      {"cursor=1&cursor=x", "cursor", TWICE},
      {"requireHello=true&x=1&requireHello=false", "requireHello", TWICE},
      {"compress=yes&cursor=x", "compress", NOT_BOOL},  // the first key to appear decides
      {"cursor=x&compress=yes", "cursor", DIGIT},
      {"cursor=x&compress=yes&cursor=1", "cursor", TWICE},  // cursor's group comes first and has two values
      {"wantedDids=a&cursor=5&requireHello=1", "requireHello", NOT_BOOL},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.query), std::string(c.key) + ": " + c.reason) << c.query;
  // Proves the parser empties the key on success instead of leaving the sentinel.
  EXPECT_EQ(refusal("cursor=5&compress=true&wantedDids=x"), "(accepted)") << "no key named when none is refused";
}

// An empty value or a key without "=" leaves the field unset. "-0" reads as 0 and leading zeros
// are allowed. Keys are percent-decoded and then matched case-sensitively, so "Compress",
// "wantedcollections" and "cursor " are ignored, and repeated unknown keys are not refused.
TEST(SubscribeOptions, AcceptedValues) {
  struct Case {
    const char* query;
    std::optional<std::int64_t> cursor;
    std::optional<bool> compress;
    std::optional<bool> require_hello;
  } cases[] = {
      {"", {}, {}, {}},
      {"&&&", {}, {}, {}},
      {"cursor=", {}, {}, {}},
      {"cursor", {}, {}, {}},
      {"cursor=%2B5", 5, {}, {}},
      {"cursor=-0", 0, {}, {}},
      {"cursor=00042", 42, {}, {}},
      {"cursor=9223372036854775807", INT64_MAX, {}, {}},
      {"cursor=-9223372036854775808", INT64_MIN, {}, {}},
      {"compress=true", {}, true, {}},
      {"compress=false&requireHello=true", {}, false, true},
      {"compress", {}, {}, {}},
      {"compress=", {}, {}, {}},
      {"c%6Fmpress=true", {}, true, {}},  // keys are decoded before comparing
      {"Compress=yes&wantedcollections=a&cursor%20=x&other=1&other=2", {}, {}, {}},  // unknown keys
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SubscribeOptions o = accepted(c.query);
    EXPECT_EQ(o.cursor, c.cursor);
    EXPECT_EQ(o.compress, c.compress);
    EXPECT_EQ(o.requireHello, c.require_hello);
    EXPECT_TRUE(o.wantedCollections.empty());
    EXPECT_TRUE(o.wantedDids.empty());
  }
}

// List values are form-decoded: "+" becomes a space and %2C stays inside the value, since commas
// are split later. Malformed escapes such as "%zz%4" stay literal, invalid UTF-8 becomes U+FFFD,
// only the first "=" separates key from value, and an empty value is kept as "".
TEST(SubscribeOptions, FormDecodingOfListValues) {
  SubscribeOptions o = accepted(
      "wantedCollections=org.demo.feed.post&wantedDids=did%3Aplc%3Aabc&wantedCollections=a+b%2Cc"
      "&wantedCollections=&wantedCollections=%zz%4&wantedCollections=%E2%82%AC&wantedCollections=%C3"
      "&wantedCollections=%F0%9F%98&wantedCollections=%ED%A0%80x&wantedCollections=a=b");
  EXPECT_EQ(o.wantedCollections,
            (std::vector<std::string>{"org.demo.feed.post", "a b,c", "", "%zz%4", "\u20AC", "\uFFFD",
                                      "\uFFFD",             // a truncated 4-byte sequence is one maximal subpart
                                      "\uFFFD\uFFFD\uFFFDx",  // a surrogate encoding: every byte replaced
                                      "a=b"}));
  EXPECT_EQ(o.wantedDids, (std::vector<std::string>{"did:plc:abc"}));
}

// build_wanted_set splits every entry on commas, trims Unicode White_Space from both ends of each
// piece, and drops empty pieces and duplicates across entries. Case and inner spaces are kept, so
// "A,a" stays two members and "x y" keeps its space.
TEST(SubscribeOptions, WantedSetSplitsTrimsAndDeduplicates) {
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> set;
  } cases[] = {
      {{}, {}},
      {{"a,,b"}, {"a", "b"}},
      {{" , ,,\t"}, {}},
      {{"did:plc:x", "  did:plc:x \n"}, {"did:plc:x"}},
      {{"a", "b,a"}, {"a", "b"}},
      {{"A,a"}, {"A", "a"}},
      {{"\u00A0\u3000x y\u2028\u0085"}, {"x y"}},
      {{"\u2000\u200A\u202F\u205F\u1680z\u2029\u000B\u000C\u000D"}, {"z"}},
      {{"\u200Bz"}, {"\u200Bz"}},  // zero width space is not White_Space
  };
  for (const auto& c : cases) {
    WantedSet got = build_wanted_set(c.list);
    WantedSet want(c.set.begin(), c.set.end());
    // The first list entry labels a failure; an empty list prints nothing.
    EXPECT_EQ(got, want) << (c.list.empty() ? "" : c.list.front());
  }
}
