// encode_test.cpp -- the JSON text subscribers get for an event, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "corpus.hpp"
#include "tarnwheel/event.hpp"

// Designated initialisers below leave the optional payloads out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwheel {
namespace {

using Obj = Value::Object;
using Arr = Value::Array;

// An event with no payload whose record tree is `v`, wrapped so only the value is compared.
std::string encoded_record(Value v) {
  Event e{.did = "d", .time_us = 0, .kind = EventKind::commit};
  e.commit = Commit{.rev = "r", .operation = CommitOperation::create, .collection = "c", .rkey = "k"};
  e.commit->record = std::move(v);
  // The expected prefix below holds only if the event keeps did "d", time_us 0 and this commit
  // with no cid, so the encoder writes no "cid" member when none is set.
  const std::string s = encode_event(e);
  const std::string prefix =
      R"({"did":"d","time_us":0,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","record":)";
  // EXPECT_EQ records a mismatched prefix but lets the test go on, so the caller's own comparison
  // also reports what came back.
  EXPECT_EQ(s.substr(0, prefix.size()), prefix);
  // The last two bytes are the closing braces of the commit and event objects; for a record `1`
  // the text ends `"record":1}}` and the slice gives `1`.
  return s.substr(prefix.size(), s.size() - prefix.size() - 2);
}

// One event of each payload shape, checked against the full text and, separately, its byte count.
TEST(EncodeEvent, WorkedExamplesByteForByte) {
  Event create{.did = "did:example:alice", .time_us = 1700000000000001, .kind = EventKind::commit};
  // The record members are listed in the order the expected text shows them.
  create.commit = Commit{.rev = "3aaa", .operation = CommitOperation::create, .collection = "a.b.post",
                         .rkey = "3bbb", .cid = "bafyxyz",
                         .record = Value(Obj{{"$type", Value(std::string("a.b.post"))},
                                             {"createdAt", Value(std::string("2024-01-01T00:00:00Z"))},
                                             {"text", Value(std::string("hi"))}})};
  Event del{.did = "did:example:alice", .time_us = 1700000000000002, .kind = EventKind::commit};
  // A delete sets neither cid nor record, and the expected text has neither member.
  del.commit = Commit{.rev = "3ccc", .operation = CommitOperation::delete_, .collection = "a.b.post", .rkey = "3bbb"};
  Event ident{.did = "did:example:bob", .time_us = 1700000000000003, .kind = EventKind::identity};
  ident.identity = Identity{.seq = 42, .did = "did:example:bob", .time = "2024-01-01T00:00:03Z", .handle = "bob.test"};
  Event acct{.did = "did:example:carol", .time_us = 1700000000000004, .kind = EventKind::account};
  // active false is written as the literal `false`, followed by the status member.
  acct.account = Account{.seq = 43, .did = "did:example:carol", .time = "2024-01-01T00:00:04Z", .active = false,
                         .status = "deactivated"};

  // The cases hold references to the four events above, so those events must outlive this array;
  // they are in the same scope.
  const struct {
    const Event& event;
    std::string_view want;
    std::size_t size;
  } cases[] = {
      {create,
       R"({"did":"did:example:alice","time_us":1700000000000001,"kind":"commit","commit":{"rev":"3aaa","operation":"create","collection":"a.b.post","rkey":"3bbb","cid":"bafyxyz","record":{"$type":"a.b.post","createdAt":"2024-01-01T00:00:00Z","text":"hi"}}})",
       246},
      {del,
       R"({"did":"did:example:alice","time_us":1700000000000002,"kind":"commit","commit":{"rev":"3ccc","operation":"delete","collection":"a.b.post","rkey":"3bbb"}})",
       153},
      {ident,
       R"({"did":"did:example:bob","time_us":1700000000000003,"kind":"identity","identity":{"seq":42,"did":"did:example:bob","time":"2024-01-01T00:00:03Z","handle":"bob.test"}})",
       166},
      {acct,
       R"({"did":"did:example:carol","time_us":1700000000000004,"kind":"account","account":{"seq":43,"did":"did:example:carol","time":"2024-01-01T00:00:04Z","active":false,"status":"deactivated"}})",
       186},
  };
  for (const auto& c : cases) {
    const std::string got = encode_event(c.event);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), c.size);
  }
}

// Payload members follow what the event holds, in the fixed order, whatever its kind says.
TEST(EncodeEvent, PayloadPresenceAndOrder) {
  // With no payload set, only did, time_us and kind are written; a negative time_us keeps its
  // sign.
  Event bare{.did = "x", .time_us = -5, .kind = EventKind::commit};
  EXPECT_EQ(encode_event(bare), R"({"did":"x","time_us":-5,"kind":"commit"})");

  // The kind says identity but all three payloads are set: the encoder writes commit, account and
  // identity in that fixed order, whatever the kind.
  Event both{.did = "x", .time_us = 1, .kind = EventKind::identity};
  both.identity = Identity{.seq = -1, .did = "y", .time = "t"};
  both.commit = Commit{.rev = "r", .operation = CommitOperation::update, .collection = "c", .rkey = "k", .cid = "z"};
  // The largest int64 is written in full, with no exponent.
  both.account = Account{.seq = 9223372036854775807, .did = "y", .time = "t", .active = true};
  EXPECT_EQ(encode_event(both),
            R"({"did":"x","time_us":1,"kind":"identity",)"
            R"("commit":{"rev":"r","operation":"update","collection":"c","rkey":"k","cid":"z"},)"
            R"("account":{"seq":9223372036854775807,"did":"y","time":"t","active":true},)"
            R"("identity":{"seq":-1,"did":"y","time":"t"}})");

  // An empty did becomes `""`, and INT64_MIN is written with all its digits.
  Event min{.did = "", .time_us = INT64_MIN, .kind = EventKind::account};
  EXPECT_EQ(encode_event(min), R"({"did":"","time_us":-9223372036854775808,"kind":"account"})");
}

TEST(EncodeEvent, StringEscaping) {
  const struct {
    std::string in;
    std::string_view want;
  } cases[] = {
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"é 😀 日本", "\"é 😀 日本\""},
      {"q\"\n\x01", R"("q\"\n\u0001")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_record(Value(c.in)), c.want) << c.want;
    // Keys and top-level text go through the same writer.
    Event e{.did = c.in, .time_us = 0, .kind = EventKind::commit};
    // The same text as did must come out escaped the same way as a record string.
    EXPECT_EQ(encode_event(e), R"({"did":)" + std::string(c.want) + R"(,"time_us":0,"kind":"commit"})");
  }
}

TEST(EncodeEvent, NumberLayout) {
  const struct {
    Value in;
    std::string_view want;
  } cases[] = {
      {Value(1.0), "1.0"},
      {Value(100.0), "100.0"},
      {Value(1.5), "1.5"},
      {Value(1000.0), "1000.0"},
      {Value(0.00001234), "0.00001234"},
      {Value(0.0001), "0.0001"},
      {Value(0.000001234), "1.234e-6"},
      {Value(0.00001), "0.00001"},
      {Value(0.000001), "1e-6"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1.5e16), "1.5e16"},
      {Value(123456789012345678901.0), "1.2345678901234568e20"},
      {Value(1234567890123456.7), "1234567890123456.8"},
      {Value(0.1), "0.1"},
      {Value(-2.5e-7), "-2.5e-7"},
      {Value(-0.0), "-0.0"},
      {Value(0.0), "0.0"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e308"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(std::uint64_t{10}), "10"},
      {Value(std::int64_t{-7}), "-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded_record(c.in), c.want) << c.want;
}

// Array elements keep their order, empty containers print as [] and {}, and a key is escaped like
// any string.
TEST(EncodeEvent, RecordTree) {
  const Value tree(Obj{{"a", Value(Arr{Value(), Value(true), Value(false), Value(Arr{}), Value(Obj{})})},
                       {"b", Value(Obj{{"$link", Value(std::string("x"))}, {"k\"", Value(std::int64_t{-1})}})}});
  EXPECT_EQ(encoded_record(tree), R"({"a":[null,true,false,[],{}],"b":{"$link":"x","k\"":-1}})");
}

// Generated lines are in the outgoing form, so decoding and re-encoding must give them back
// byte for byte: member order, sorted record keys, escaping and non-ASCII text together.
TEST(EncodeEvent, CorpusRoundTripsThroughDecoder) {
  // The generator is built with 5 and yields lines already in the encoder's form.
  corpus::Generator gen(5);
  for (int i = 0; i < 3000; ++i) {
    // The value passed in rises by 900 for each line.
    const std::string line = gen.next(1719792000000000 + i * 900);
    const auto event = decode_event(line);
    // The test stops at the first line that fails to decode, showing the decoder's message and the
    // line.
    ASSERT_TRUE(event.ok()) << event.error().message << "\n" << line;
    // Equality here shows that decoding sorts and normalises exactly as the encoder writes.
    ASSERT_EQ(encode_event(*event), line);
  }
}

}  // namespace
}  // namespace tarnwheel
