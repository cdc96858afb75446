// decode_test.cpp -- decode_event: accepted forms, record normalisation, error texts with
// their positions, nesting limits and the skipper on hostile input.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tarnwheel/event.hpp"
#include "tarnwheel/frame.hpp"

using namespace tarnwheel;

namespace {

// The error text of a payload that must fail, or "<decoded>".
std::string error_of(std::string_view payload) {
  auto r = decode_event(payload);
  return r.ok() ? std::string("<decoded>") : r.error().message;
}

Event decoded(std::string_view payload) {
  auto r = decode_event(payload);
  EXPECT_TRUE(r.ok()) << payload << "\n -> " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : Event{};
}

constexpr const char* msg_control = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* msg_utf8 = "invalid unicode code point";

const std::string kHead = R"({"did":"d","time_us":5,"kind":"commit")";
const std::string kCommitHead = kHead + R"(,"commit":{"rev":"r","operation":"create","collection":"c","rkey":"k")";

// The record value of a commit event whose `record` is `json`.
Value record_of(const std::string& json) {
  Event e = decoded(kCommitHead + R"(,"record":)" + json + "}}");
  if (!e.commit || !e.commit->record) {
    ADD_FAILURE() << "no record in " << json;
    return Value{};
  }
  return *e.commit->record;
}

}  // namespace

TEST(DecodeEvent, MinimalEventHasNoPayloadsWhateverItsKind) {
  const Event e = decoded(R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit"})");
  EXPECT_EQ(e.did, "did:plc:abc");
  EXPECT_EQ(e.time_us, 1700000000000000);
  EXPECT_EQ(e.kind, EventKind::commit);
  EXPECT_FALSE(e.commit || e.account || e.identity);
}

TEST(DecodeEvent, FullPayloadsWithUnknownKeysNullsAndWhitespace) {
  const Event e = decoded(
      " {\"x\":[1,{\"y\":\"z\"}],\"kind\" : \"account\",\"did\":\"d\",\"time_us\":-9223372036854775808,\r\n"
      "\t\"commit\":{\"rev\":\"3l\",\"operation\":\"delete\",\"collection\":\"org.demo.feed.like\","
      "\"rkey\":\"k1\",\"cid\":null,\"record\":null,\"other\":true},"
      "\"account\":{\"seq\":9223372036854775807,\"did\":\"d\",\"time\":\"t\",\"active\":false,\"status\":\"takendown\"},"
      "\"identity\":{\"seq\":-0,\"did\":\"d\",\"time\":\"t\",\"handle\":null,\"extra\":{}}}\n");
  EXPECT_EQ(e.kind, EventKind::account);
  EXPECT_EQ(e.time_us, std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(e.commit && e.account && e.identity);
  EXPECT_EQ(*e.commit, (Commit{"3l", CommitOperation::delete_, "org.demo.feed.like", "k1", std::nullopt, std::nullopt}));
  EXPECT_EQ(*e.account, (Account{std::numeric_limits<std::int64_t>::max(), "d", "t", false, "takendown"}));
  EXPECT_EQ(*e.identity, (Identity{0, "d", "t", std::nullopt}));
}

TEST(DecodeEvent, NullPayloadEqualsAbsentPayload) {
  EXPECT_EQ(decoded(kHead + R"(,"commit":null,"account":null,"identity":null})"), decoded(kHead + "}"));
  EXPECT_EQ(decoded(kCommitHead + R"(,"record":null,"cid":null}})"), decoded(kCommitHead + "}}"));
}

TEST(DecodeEvent, PositionalFormsAndEnumObjectForm) {
  const Event e = decoded(
      R"(["d",7,{"identity":null},["r",{ "update" : null },"c","k","bafy",{"a":1}],)"
      R"([1,"d","t",true,null],[2,"d","t","h.example"]])");
  EXPECT_EQ(e.kind, EventKind::identity);
  EXPECT_EQ(*e.commit, (Commit{"r", CommitOperation::update, "c", "k", "bafy", Value(Value::Object{{"a", Value(std::uint64_t{1})}})}));
  EXPECT_EQ(*e.account, (Account{1, "d", "t", true, std::nullopt}));
  EXPECT_EQ(*e.identity, (Identity{2, "d", "t", "h.example"}));
  EXPECT_EQ(decoded(R"({"did":"d","time_us":1,"kind":{"commit":null}})").kind, EventKind::commit);
}

TEST(DecodeEvent, StringsAreDecodedAndOwned) {
  std::string payload = R"({"did":"a\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00 é€😀","time_us":1,"kind":"comm\u0069t"})";
  const Event e = decoded(payload);
  payload.assign(payload.size(), 'x');  // the event must not point into the payload
  EXPECT_EQ(e.did, "a\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(e.kind, EventKind::commit);
}

TEST(DecodeRecord, ObjectKeysSortedByBytesLaterDuplicateWins) {
  EXPECT_EQ(record_of(R"({"b":1,"a":2,"b":3})"),
            Value(Value::Object{{"a", Value(std::uint64_t{2})}, {"b", Value(std::uint64_t{3})}}));
  // Byte order, not code point or case order; nested objects normalised too.
  EXPECT_EQ(record_of(R"({"é":0,"Z":{"y":1,"x":2,"y":null},"a":[]})"),
            Value(Value::Object{{"Z", Value(Value::Object{{"x", Value(std::uint64_t{2})}, {"y", Value()}})},
                                {"a", Value(Value::Array{})},
                                {"\xC3\xA9", Value(std::uint64_t{0})}}));
}

TEST(DecodeRecord, NumberClassification) {
  const Value v = record_of(
      "[1.0,1,18446744073709551615,18446744073709551616,-5,-9223372036854775808,-9223372036854775809,"
      "-0,1e2,2.5E-3,1e-400,true,null,\"s\"]");
  const Value expected(Value::Array{
      Value(1.0), Value(std::uint64_t{1}), Value(std::numeric_limits<std::uint64_t>::max()),
      Value(18446744073709551616.0), Value(std::int64_t{-5}), Value(std::numeric_limits<std::int64_t>::min()),
      Value(-9223372036854775809.0), Value(std::int64_t{0}), Value(100.0), Value(0.0025), Value(0.0),
      Value(true), Value(), Value(std::string("s"))});
  EXPECT_EQ(v, expected);
}

// Error texts. The payload is `before + after`; the reader must stop exactly between the two
// (the column is the byte length of `before`, all on line 1).
struct ErrorCase {
  std::string before;
  std::string after;
  std::string description;
};

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, DescriptionAndPosition) {
  const auto& c = GetParam();
  EXPECT_EQ(error_of(c.before + c.after), c.description + " at line 1 column " + std::to_string(c.before.size()))
      << c.before << c.after;
}

const std::string kT = R"({"did":"d","time_us":)";  // up to the time_us value
const std::string kTail = R"(,"kind":"commit"})";
const std::string kA = kHead + R"(,"account":{"seq":1,"did":"d","time":"t","active":)";
const std::string kR = kCommitHead + R"(,"record":)";

INSTANTIATE_TEST_SUITE_P(
    Types, DecodeErrors,
    ::testing::Values(
        ErrorCase{kT + "5.0", kTail, "invalid type: floating point `5.0`, expected i64"},
        ErrorCase{kT + "5e0", kTail, "invalid type: floating point `5.0`, expected i64"},
        ErrorCase{kT + "-1.5e300", kTail, "invalid type: floating point `-1.5e300`, expected i64"},
        ErrorCase{kT + R"("5")", kTail, R"(invalid type: string "5", expected i64)"},
        ErrorCase{kT + "9223372036854775808", kTail, "invalid value: integer `9223372036854775808`, expected i64"},
        ErrorCase{kT + "18446744073709551616", kTail, "invalid value: integer `18446744073709551616`, expected i64"},
        ErrorCase{kT, "[]" + kTail, "invalid type: sequence, expected i64"},
        ErrorCase{R"({"did":5)", kTail, "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"did":-5)", kTail, "invalid type: integer `-5`, expected a string"},
        ErrorCase{R"({"did":true)", kTail, "invalid type: boolean `true`, expected a string"},
        ErrorCase{R"({"did":null)", kTail, "invalid type: null, expected a string"},
        ErrorCase{R"({"did":)", "{}" + kTail, "invalid type: map, expected a string"},
        ErrorCase{kA, "[]}}", "invalid type: sequence, expected a boolean"},
        ErrorCase{kA + "1", "}}", "invalid type: integer `1`, expected a boolean"},
        ErrorCase{kHead + R"(,"commit":"a\"\u0001")", "}", R"(invalid type: string "a\"\u{1}", expected struct Commit)"},
        ErrorCase{kHead + R"(,"identity":1)", "}", "invalid type: integer `1`, expected struct Identity"},
        ErrorCase{"1", "", "invalid type: integer `1`, expected struct Event"}));

INSTANTIATE_TEST_SUITE_P(
    Records, DecodeErrors,
    ::testing::Values(
        ErrorCase{R"({"kind":"commit"})", "", "missing field `did`"},
        ErrorCase{R"({"did":"d","kind":"x")", R"(,"time_us":5})", "unknown variant `x`, expected one of `commit`, `identity`, `account`"},
        ErrorCase{R"({"did":"d","time_us":5})", "", "missing field `kind`"},
        ErrorCase{kHead + R"(,"account":{"did":"d","time":"t"})", "}", "missing field `seq`"},
        ErrorCase{kCommitHead + R"(,"cid":null,"cid")", R"(:"x"}})", "duplicate field `cid`"},
        ErrorCase{R"({"did":"d","did" )", R"(:"e"})", "duplicate field `did`"},
        ErrorCase{kT + R"(5,"kind":"Commit")", "}", "unknown variant `Commit`, expected one of `commit`, `identity`, `account`"},
        ErrorCase{kT + R"(5,"kind":{"Commit")", ":null}}", "unknown variant `Commit`, expected one of `commit`, `identity`, `account`"},
        ErrorCase{kHead.substr(0, kHead.size() - 8) + "5", "}", "expected value"},
        ErrorCase{kHead.substr(0, kHead.size() - 8) + "n", "ull}", "expected value"},
        ErrorCase{kT + R"(5,"kind":{"commit":1)", "}}", "invalid type: integer `1`, expected unit"},
        ErrorCase{kT + R"(5,"kind":{"commit":null)", R"(,"x":null}})", "expected value"},
        ErrorCase{kT + R"(5,"kind":{1)", R"(:null}})", "invalid type: integer `1`, expected variant identifier"},
        ErrorCase{R"({"did":"d","time_us":5,"kind":"commit","commit":{"rev":"r","operation":"Create")", "}}",
                  "unknown variant `Create`, expected one of `create`, `update`, `delete`"},
        ErrorCase{R"(["d",5,"commit"])", "", "invalid length 3, expected struct Event with 6 elements"},
        ErrorCase{kHead + R"(,"commit":["r","create","c","k"])", "}", "invalid length 4, expected struct Commit with 6 elements"},
        ErrorCase{kHead + R"(,"account":[1,"d","t",true])", "}", "invalid length 4, expected struct Account with 5 elements"},
        ErrorCase{kHead + R"(,"identity":[])", "}", "invalid length 0, expected struct Identity with 4 elements"},
        ErrorCase{R"(["d",5,"commit",null,null,null,1)", "]", "trailing characters"},
        ErrorCase{R"(["d",5,"commit",null,null,null,])", "", "trailing comma"},
        ErrorCase{kHead + "} {", "}", "trailing characters"}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeErrors,
    ::testing::Values(
        ErrorCase{"", "", "EOF while parsing a value"},
        ErrorCase{" \t", "", "EOF while parsing a value"},
        ErrorCase{R"({"did":"d")", "", "EOF while parsing an object"},
        ErrorCase{R"({"did")", "", "EOF while parsing an object"},
        ErrorCase{R"({"did":"d)", "", "EOF while parsing a string"},
        ErrorCase{R"({"did":"d\u00)", "", "EOF while parsing a string"},
        ErrorCase{R"(["d",5)", "", "EOF while parsing a list"},
        ErrorCase{R"({"did":)", "", "EOF while parsing a value"},
        ErrorCase{R"({"did":"d",)", "", "EOF while parsing a value"},
        ErrorCase{kR + "[1,", "", "EOF while parsing a value"},
        ErrorCase{kR + "1.", "", "EOF while parsing a value"},
        ErrorCase{kR + "-", "", "EOF while parsing a value"},
        ErrorCase{kR + "nu", "", "EOF while parsing a value"},
        ErrorCase{R"({"did" ")", R"(d"})", "expected `:`"},
        ErrorCase{R"({1)", ":2}", "key must be a string"},
        ErrorCase{R"({"did":"d" ")", R"(time_us":5})", "expected `,` or `}`"},
        ErrorCase{kR + "[1 2", "]}}", "expected `,` or `]`"},
        ErrorCase{R"({"did":"d",})", "", "trailing comma"},
        ErrorCase{kR + "[1,]", "}}", "trailing comma"},
        ErrorCase{kR + "{\"a\":1,}", "}}", "trailing comma"},
        ErrorCase{kR + "x", "}}", "expected value"},
        ErrorCase{kR + "nulx", "}}", "expected ident"},
        ErrorCase{kR + "tru ", "}}", "expected ident"},
        ErrorCase{kR + "01", "}}", "invalid number"},
        ErrorCase{kR + "1.}", "}", "invalid number"},
        ErrorCase{kR + "1e+}", "}", "invalid number"},
        ErrorCase{kR + "-x", "}}", "invalid number"},
        ErrorCase{kR + "+", "1}}", "expected value"},
        ErrorCase{kR + "1e400", "}}", "number out of range"},
        ErrorCase{kR + "-1.5e309", "}}", "number out of range"},
        ErrorCase{R"({"did":"\x)", R"("})", "invalid escape"},
        ErrorCase{R"({"did":"\u12g4)", R"("})", "invalid escape"},
        ErrorCase{"{\"did\":\"a\t", "\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
        ErrorCase{"{\"did\":\"\x01", "\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
        ErrorCase{R"({"did":"\udc00)", R"("})", "lone leading surrogate in hex escape"},
        ErrorCase{R"({"did":"\ud800\u0041)", R"("})", "lone leading surrogate in hex escape"},
        ErrorCase{R"({"did":"\ud800x)", R"("})", "unexpected end of hex escape"},
        ErrorCase{R"({"did":"\ud800\n)", R"("})", "unexpected end of hex escape"}));

// Raw bytes that are not UTF-8 are refused wherever a string is read: decoded fields, keys,
// record values, and values skipped under unknown keys.
INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodeErrors,
    ::testing::Values(
        ErrorCase{"{\"did\":\"\xFF\"", "}", "invalid unicode code point"},
        ErrorCase{"{\"did\":\"ab\xC3\"", "}", "invalid unicode code point"},                   // cut short
        ErrorCase{"{\"did\":\"\xC0\xAF\"", "}", "invalid unicode code point"},                 // overlong
        ErrorCase{"{\"did\":\"\xE0\x80\xAF\"", "}", "invalid unicode code point"},             // overlong
        ErrorCase{"{\"did\":\"\xED\xA0\x80\"", "}", "invalid unicode code point"},             // surrogate
        ErrorCase{"{\"did\":\"\xF4\x90\x80\x80\"", "}", "invalid unicode code point"},         // > U+10FFFF
        ErrorCase{"{\"did\":\"\\n\x80\"", "}", "invalid unicode code point"},                  // after an escape
        ErrorCase{"{\"did\":\"0123456789abcdef\xF0\x9F\x98\"", "}", "invalid unicode code point"},
        ErrorCase{"{\"\xFF\"", ":1}", "invalid unicode code point"},
        ErrorCase{kR + "[\"\xFE\"", "]}}", "invalid unicode code point"},
        ErrorCase{"{\"x\":[\"\xFE\"", "]}", "invalid unicode code point"}));

TEST(DecodeEvent, ErrorPositionsCountLinesAndBytesWithinTheLine) {
  EXPECT_EQ(error_of("{\n  \"did\": 5\n}"), "invalid type: integer `5`, expected a string at line 2 column 10");
  EXPECT_EQ(error_of("{\"did\":\"d\",\n"), "EOF while parsing a value at line 2 column 0");
  EXPECT_EQ(error_of("{\"did\":\"d\",\r\n\"time_us\":1}"), "missing field `kind` at line 2 column 12");
  // Columns count bytes, not characters: "é" is two bytes.
  EXPECT_EQ(error_of("{\"x\":\"\xC3\xA9\",\n\"did\":\"\xC3\xA9\",\"did\""), "duplicate field `did` at line 2 column 16");
}

// The payload nests `levels` arrays and objects in all, the Event object being level 1.
std::string nested_record(int levels) {
  std::string open, close;
  for (int i = 3; i <= levels; ++i) {
    open += (i % 2) ? "[" : "{\"k\":";
    close.insert(0, (i % 2) ? "]" : "}");
  }
  return kCommitHead + R"(,"record":)" + open + "1" + close + "}}";
}

TEST(DecodeEvent, NestingLimitIs127LevelsOfDecodedValues) {
  EXPECT_EQ(error_of(nested_record(127)), "<decoded>");
  const std::string deep = nested_record(128);
  const std::size_t innermost = deep.rfind('{');  // level 128 is an object
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column " + std::to_string(innermost + 1));
  // Positional forms count as levels too: Event 1, Commit 2, record arrays from 3.
  const std::string positional = R"(["d",1,"commit",["r","create","c","k",null,)";
  EXPECT_EQ(error_of(positional + std::string(125, '[') + std::string(125, ']') + "],null,null]"), "<decoded>");
  const std::string too_deep = positional + std::string(126, '[');
  EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column " + std::to_string(too_deep.size()));
}

TEST(DecodeEvent, UnknownKeysSkipDeepValuesWithoutLimitOrRecursion) {
  // 4 MiB of nesting under an unknown key: skipped in linear time, no stack overflow.
  constexpr std::size_t kDepth = 2 * 1024 * 1024 - 64;
  std::string deep = R"({"did":"d","x":)" + std::string(kDepth, '[') + std::string(kDepth, ']') +
                     R"(,"time_us":1,"kind":"identity"})";
  ASSERT_LE(deep.size(), MAX_FRAME_BYTES);
  EXPECT_EQ(decoded(deep).kind, EventKind::identity);

  std::string objects = kCommitHead + R"(,"z":)";
  std::string close;
  for (int i = 0; i < 300000; ++i) objects += R"({"a":[)", close += "]}";
  EXPECT_EQ(error_of(objects + "null" + close + "}}"), "<decoded>");

  // Unclosed or malformed nesting still fails cleanly.
  std::string unclosed = R"({"x":)" + std::string(MAX_FRAME_BYTES - 5, '[');
  EXPECT_EQ(error_of(unclosed), "EOF while parsing a list at line 1 column " + std::to_string(unclosed.size()));
  EXPECT_EQ(error_of(R"({"x":[{"a":1}}]})"), "expected `,` or `]` at line 1 column 14");
  EXPECT_EQ(error_of(R"({"x":{"a":1]})"), "expected `,` or `}` at line 1 column 12");
  EXPECT_EQ(error_of(R"({"x":{"a" 1}})"), "expected `:` at line 1 column 11");
  EXPECT_EQ(error_of(R"({"x":{1:1}})"), "key must be a string at line 1 column 7");
  EXPECT_EQ(error_of(R"({"x":[1,],"did":"d"})"), "trailing comma at line 1 column 9");
  EXPECT_EQ(error_of(R"({"x":1e999999,"did":"d","time_us":1,"kind":"commit"})"), "<decoded>");
}

// The string scanner works 16 bytes at a time with a byte-wise tail: each special byte is
// placed at every offset across the first two block edges, once with plenty of input after
// the string (block path) and once with the string at the very end (tail path), and must be
// found exactly there.
TEST(DecodeEvent, StringScanFindsSpecialBytesAtEveryOffsetAroundBlockEdges) {
  struct Layout {
    std::string before, after;
  };
  const Layout layouts[] = {
      {R"({"did":")", R"(","time_us":1,"kind":"commit","x":"0123456789abcdef0123456789abcdef"})"},
      {R"({"time_us":1,"kind":"commit","did":")", R"("})"},
  };
  for (const Layout& l : layouts) {
    const auto col = [&](std::size_t offset) { return " at line 1 column " + std::to_string(offset); };
    for (std::size_t k = 0; k < 40; ++k) {
      SCOPED_TRACE("offset " + std::to_string(k) + " in " + l.before);
      const std::string lead(k, 'a'), tail(7, 'b');
      const std::size_t body = l.before.size();
      EXPECT_EQ(decoded(l.before + lead + l.after).did, lead);  // the closing quote itself
      EXPECT_EQ(decoded(l.before + lead + "\\\"" + tail + l.after).did, lead + "\"" + tail);
      EXPECT_EQ(decoded(l.before + lead + "\\\\" + tail + l.after).did, lead + "\\" + tail);
      EXPECT_EQ(decoded(l.before + lead + "\xC3\xA9" + tail + l.after).did, lead + "\xC3\xA9" + tail);
      EXPECT_EQ(decoded(l.before + lead + "\x7F" + tail + l.after).did, lead + "\x7F" + tail);
      for (const char ctl : {'\x00', '\t', '\x1F'})
        EXPECT_EQ(error_of(l.before + lead + ctl + tail + l.after),
                  std::string(msg_control) + col(body + k + 1));
      // Invalid UTF-8 is reported past the closing quote, also when it is cut by the quote
      // or sits right after an escape.
      const std::size_t len = k + 1 + tail.size();
      EXPECT_EQ(error_of(l.before + lead + "\xFF" + tail + l.after), std::string(msg_utf8) + col(body + len + 1));
      EXPECT_EQ(error_of(l.before + lead + "\xE2\x82" + l.after), std::string(msg_utf8) + col(body + k + 3));
      EXPECT_EQ(error_of(l.before + lead + "\\n\xC3" + tail + l.after),
                std::string(msg_utf8) + col(body + k + 3 + tail.size() + 1));
    }
  }
}

// Integers are read several digits per step: every length up to the 19 digits that always
// fit, each followed by the bytes just outside '0'..'9', must end exactly after its last digit.
TEST(DecodeEvent, IntegersOfEveryLengthEndAtTheirLastDigit) {
  const std::string digits = "1234567890123456789";
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string head = R"({"time_us":)" + digits.substr(0, n);
    EXPECT_EQ(decoded(head + R"(,"did":"d","kind":"commit"})").time_us, std::stoll(digits.substr(0, n)));
    for (const char next : {'/', ':', 'a'})
      EXPECT_EQ(error_of(head + next + R"(1234567890123456789,"did":"d","kind":"commit"})"),
                "expected `,` or `}` at line 1 column " + std::to_string(head.size() + 1));
    // A fraction makes it a double (shown rounded), reported past the fraction.
    const std::string fraction = error_of(head + R"(.5,"did":"d","kind":"commit"})");
    EXPECT_TRUE(fraction.starts_with("invalid type: floating point `")) << fraction;
    EXPECT_TRUE(fraction.ends_with("`, expected i64 at line 1 column " + std::to_string(head.size() + 2)))
        << fraction;
  }
}

namespace {

// Heap in use by the whole process, where glibc's counters see the allocations (not under
// the sanitizers, which bring their own allocator).
std::optional<std::size_t> heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::nullopt;
#else
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A frame of MAX_FRAME_BYTES whose record is `open`, then `item` repeated with `separator`
// between, then `close`.
std::string full_frame(std::string_view open, std::string_view item, std::string_view separator,
                       std::string_view close) {
  std::string s = kCommitHead + R"(,"record":)" + std::string(open);
  const std::size_t limit = MAX_FRAME_BYTES - close.size() - 2;
  s += item;
  while (s.size() + separator.size() + item.size() <= limit) {
    s += separator;
    s += item;
  }
  return s + std::string(close) + "}}";
}

}  // namespace

// A decoded event holds a bounded multiple of its frame, whatever the frame's shape, and
// memory_bytes() says exactly what it holds. As a tree of heap nodes (40 bytes and more a
// value, capacity left over from duplicate keys) the second and third shapes held 18 and
// 20 times their 4 MiB frame.
TEST(DecodedSize, HostileFramesHoldABoundedMultipleOfTheirSize) {
  const std::string chain = std::string(124, '[') + "0" + std::string(124, ']');
  const struct {
    const char* shape;
    std::string frame;
    double at_most;  // memory_bytes() / frame size
  } cases[] = {
      {"one long string", full_frame("\"", "x", "", "\""), 1.01},
      {"420k duplicate keys", full_frame("{", R"("a":0)", ",", "}"), 0.01},
      {"[0,0,...]", full_frame("[", "0", ",", "]"), 0.51},
      // The layout's worst cases: doubles, deep chains, tiny strings and containers.
      {"a long string of escapes", full_frame("\"", "\\n", "", "\""), 0.51},
      {"[1e1,1e1,...]", full_frame("[", "1e1", ",", "]"), 2.26},
      {"[[[...[0]...]]] at the depth limit", full_frame("[", chain, ",", "]"), 2.5},
      {"[{},{},...]", full_frame("[", "{}", ",", "]"), 1.67},
      {"[\"\",\"\",...]", full_frame("[", R"("")", ",", "]"), 1.67},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    ASSERT_LE(c.frame.size(), MAX_FRAME_BYTES);
    ASSERT_GT(c.frame.size(), MAX_FRAME_BYTES - chain.size() - 64);
    const auto before = heap_in_use();
    const auto event = decode_event(c.frame);
    ASSERT_TRUE(event.ok()) << event.error().message;
    const std::size_t held = event->memory_bytes();
    EXPECT_LE(static_cast<double>(held), c.at_most * static_cast<double>(c.frame.size()));
    // The measure is the heap the event holds: nothing else is left behind by decoding
    // (the reader's scratch buffers are trimmed), and nothing it holds is missed.
    if (before) {
      const std::size_t grown = *heap_in_use() - *before;
      const std::size_t on_heap = held - sizeof(Event);  // the Event object is on the stack
      EXPECT_LE(grown, on_heap + 64 * 1024);
      EXPECT_GE(grown + 64 * 1024, on_heap);
    }
  }
}
