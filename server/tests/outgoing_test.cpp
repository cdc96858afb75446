// outgoing_test.cpp -- the JSON text subscribers get, and the zstd frames made from it.
#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "corpus.hpp"
#include "ws_server/outgoing.hpp"

// Designated initialisers below leave the optional payloads out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwheel {
namespace {

using Obj = Value::Object;
using Arr = Value::Array;

// Checks the JSON text that encode_event makes for subscribers, and the zstd frames made from that
// text. encoded unwraps an encode result, failing the test and returning empty text on error.
// encoded_record places a value as a commit record and strips the fixed prefix and the two closing
// braces, so only the record's text is compared. The compression tests decompress with the zstd
// library directly and compare compress_event with compress_event_fresh. OutgoingForms is checked
// to compute each form once and hand every thread the same object.
std::string encoded(const Event& e) {
  auto r = encode_event(e);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// An event with no payload whose record tree is `v`, wrapped so only the value is compared.
std::string encoded_record(Value v) {
  // Every field before the record is fixed, so the prefix below is known byte for byte.
  Event e{.did = "d", .time_us = 0, .kind = EventKind::commit};
  e.commit = Commit{.rev = "r", .operation = CommitOperation::create, .collection = "c", .rkey = "k"};
  e.commit->record = std::move(v);
  const std::string s = encoded(e);
  const std::string prefix =
      R"({"did":"d","time_us":0,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","record":)";
  EXPECT_EQ(s.substr(0, prefix.size()), prefix);
  // The 2 trailing bytes are "}}", closing the commit and then the event.
  return s.substr(prefix.size(), s.size() - prefix.size() - 2);
}

// Members come in the order did, time_us, kind, then the payload; commit members go rev,
// operation, collection, rkey, cid, record. delete_ prints as "delete", and an absent cid or
// record is omitted. The byte counts repeat the length as a separate check.
TEST(EncodeEvent, WorkedExamplesByteForByte) {
  Event create{.did = "did:example:alice", .time_us = 1700000000000001, .kind = EventKind::commit};
  create.commit = Commit{.rev = "3aaa", .operation = CommitOperation::create, .collection = "a.b.post",
                         .rkey = "3bbb", .cid = "bafyxyz",
                         .record = Value(Obj{{"$type", Value(std::string("a.b.post"))},
                                             {"createdAt", Value(std::string("2024-01-01T00:00:00Z"))},
                                             {"text", Value(std::string("hi"))}})};
  Event del{.did = "did:example:alice", .time_us = 1700000000000002, .kind = EventKind::commit};
  del.commit = Commit{.rev = "3ccc", .operation = CommitOperation::delete_, .collection = "a.b.post", .rkey = "3bbb"};
  Event ident{.did = "did:example:bob", .time_us = 1700000000000003, .kind = EventKind::identity};
  ident.identity = Identity{.seq = 42, .did = "did:example:bob", .time = "2024-01-01T00:00:03Z", .handle = "bob.test"};
  Event acct{.did = "did:example:carol", .time_us = 1700000000000004, .kind = EventKind::account};
  acct.account = Account{.seq = 43, .did = "did:example:carol", .time = "2024-01-01T00:00:04Z", .active = false,
                         .status = "deactivated"};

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
    const std::string got = encoded(c.event);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), c.size);
  }
}

// Payload members follow what the event holds, in the fixed order, whatever its kind says.
TEST(EncodeEvent, PayloadPresenceAndOrder) {
  // With no payload, only the three fixed members remain, and a negative time_us is kept.
  Event bare{.did = "x", .time_us = -5, .kind = EventKind::commit};
  EXPECT_EQ(encoded(bare), R"({"did":"x","time_us":-5,"kind":"commit"})");

  // kind says identity, yet all three payloads appear in the fixed order commit, account,
  // identity. Unset optional members such as handle, cid on account or status are omitted.
  Event both{.did = "x", .time_us = 1, .kind = EventKind::identity};
  both.identity = Identity{.seq = -1, .did = "y", .time = "t"};
  both.commit = Commit{.rev = "r", .operation = CommitOperation::update, .collection = "c", .rkey = "k", .cid = "z"};
  both.account = Account{.seq = 9223372036854775807, .did = "y", .time = "t", .active = true};
  EXPECT_EQ(encoded(both),
            R"({"did":"x","time_us":1,"kind":"identity",)"
            R"("commit":{"rev":"r","operation":"update","collection":"c","rkey":"k","cid":"z"},)"
            R"("account":{"seq":9223372036854775807,"did":"y","time":"t","active":true},)"
            R"("identity":{"seq":-1,"did":"y","time":"t"}})");

  // INT64_MIN prints with all its digits, and an empty did prints as "".
  Event min{.did = "", .time_us = INT64_MIN, .kind = EventKind::account};
  EXPECT_EQ(encoded(min), R"({"did":"","time_us":-9223372036854775808,"kind":"account"})");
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
    // The same inputs as a top-level did must give the same escaped text.
    EXPECT_EQ(encoded(e), R"({"did":)" + std::string(c.want) + R"(,"time_us":0,"kind":"commit"})");
  }
}

// A double always shows a fraction or an exponent: integral values get ".0". In these cases, plain
// decimals are used from 1e-5 up to below 1e16 and exponent form outside that range, with no "+"
// sign or leading zeros in the exponent. The digits are the shortest that read back as the same
// double, so 1234567890123456.7 prints as ...8. -0.0 keeps its sign, infinity and NaN become null,
// and integer values print without ".0".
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

TEST(EncodeEvent, RecordTree) {
  const Value tree(Obj{{"a", Value(Arr{Value(), Value(true), Value(false), Value(Arr{}), Value(Obj{})})},
                       {"b", Value(Obj{{"$link", Value(std::string("x"))}, {"k\"", Value(std::int64_t{-1})}})}});
  // Null, both booleans, an empty array and an empty object each print in their short JSON form,
  // and object keys escape like any other string.
  EXPECT_EQ(encoded_record(tree), R"({"a":[null,true,false,[],{}],"b":{"$link":"x","k\"":-1}})");
}

// Generated lines are in the outgoing form, so decoding and re-encoding must give them back
// byte for byte: member order, sorted record keys, escaping and non-ASCII text together.
TEST(EncodeEvent, CorpusRoundTripsThroughDecoder) {
  // A fixed seed makes the 3000 lines the same on every run; timestamps step by 900 microseconds.
  corpus::Generator gen(5);
  for (int i = 0; i < 3000; ++i) {
    const std::string line = gen.next(1719792000000000 + i * 900);
    const auto event = decode_event(line);
    ASSERT_TRUE(event.ok()) << event.error().message << "\n" << line;
    // ASSERT stops at the first line that does not round-trip, so only that line is shown.
    ASSERT_EQ(encoded(*event), line);
  }
}

// ---- compression ------------------------------------------------------------------

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const std::string kDictPath = std::string(TARNWHEEL_SOURCE_DIR) + "/server/data/tarnwheel.dict";

std::string decompress(std::string_view frame, std::string_view dict) {
  // 1 MiB of output room; the largest content decompressed here is 200000 bytes.
  std::string out(1 << 20, '\0');
  ZSTD_DCtx* d = ZSTD_createDCtx();
  const std::size_t n = ZSTD_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(), dict.data(), dict.size());
  ZSTD_freeDCtx(d);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // On error it returns empty text, so the caller's comparison also fails.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(Dictionary, FileAndBuiltInBytes) {
  const std::string file = read_file(kDictPath);
  // The size and the leading bytes pin down the exact dictionary file.
  ASSERT_EQ(file.size(), 112640u);
  EXPECT_EQ(file.substr(0, 8), std::string("\x37\xA4\x30\xEC\x6D\x46\x15\x60", 8));
  // The ID recorded in the file must equal the constant the compressor uses.
  EXPECT_EQ(ZSTD_getDictID_fromDict(file.data(), file.size()), ZSTD_DICTIONARY_ID);
  const auto built_in = zstd_dictionary();
  // A build without the built-in copy still checks the file above.
  if (!built_in) GTEST_SKIP() << "built without the dictionary";
  EXPECT_EQ(*built_in, file);
}

TEST(CompressEvent, WithoutDictionaryFailsWithFixedText) {
  if (zstd_dictionary()) GTEST_SKIP() << "built with the dictionary";
  for (auto* compress : {&compress_event, &compress_event_fresh}) {
    const auto r = compress("{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "zstd dictionary not vendored \u2014 compress=true unavailable");
    // 58 bytes, because the em dash takes 3 bytes in UTF-8 next to 55 ASCII characters.
    EXPECT_EQ(r.error().message.size(), 58u);
  }
}

TEST(CompressEvent, FrameHeaderAndRoundTrip) {
  const auto dict = zstd_dictionary();
  if (!dict) GTEST_SKIP() << "built without the dictionary";
  const std::string json =
      R"({"did":"did:example:alice","time_us":1700000000000001,"kind":"commit","commit":{"rev":"3aaa","operation":"create","collection":"a.b.post","rkey":"3bbb","cid":"bafyxyz","record":{"$type":"a.b.post","createdAt":"2024-01-01T00:00:00Z","text":"hi"}}})";
  for (auto* compress : {&compress_event, &compress_event_fresh}) {
    const auto frame = compress(json);
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    // At least 11 bytes, so the header reads below stay in range.
    ASSERT_GT(frame->size(), 10u);
    const auto* b = reinterpret_cast<const unsigned char*>(frame->data());
    EXPECT_EQ(std::string(frame->data(), 4), std::string("\x28\xB5\x2F\xFD", 4));
    EXPECT_EQ(b[4], 0x03);  // no content size, not single-segment, no checksum, 4-byte dict ID
    // Without the single-segment flag, byte 5 is the window descriptor, so the 4-byte dictionary
    // ID starts at offset 6. It equals the ID stored in the dictionary file right after its 4-byte
    // magic.
    EXPECT_EQ(std::string(frame->data() + 6, 4), std::string("\x6D\x46\x15\x60", 4));
    // The descriptor byte sets no content size, so zstd cannot tell the decompressed length from
    // the header.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(decompress(*frame, *dict), json);
    const auto again = compress(json);
    ASSERT_TRUE(again.ok());
    // Compressing again gives the same bytes, so a reused context carries nothing from one call
    // into the next.
    EXPECT_EQ(*again, *frame);
  }
  // Empty input and an input larger than the staging buffer still make one valid frame.
  const std::string big(200000, 'x');
  for (const std::string& in : {std::string(), big}) {
    const auto frame = compress_event(in);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(static_cast<unsigned char>((*frame)[4]), 0x03);
    EXPECT_EQ(decompress(*frame, *dict), in);
    // The two paths also agree on empty input and on input larger than the staging buffer.
    EXPECT_EQ(*frame, *compress_event_fresh(in));
  }
}

// The per-thread, prepared-dictionary path must give the fresh-context frames exactly.
TEST(CompressEvent, PreparedPathMatchesFreshContextOnCorpus) {
  const auto dict = zstd_dictionary();
  if (!dict) GTEST_SKIP() << "built without the dictionary";
  // Seed 11 and 10000 lines; only every hundredth frame is decompressed, which keeps run time
  // down.
  corpus::Generator gen(11);
  std::size_t mismatches = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string json = gen.next(1719792000000000 + i * 700);
    const auto fast = compress_event(json);
    const auto fresh = compress_event_fresh(json);
    ASSERT_TRUE(fast.ok() && fresh.ok());
    // Mismatches are counted instead of asserted, so the total for the whole corpus is reported.
    mismatches += *fast != *fresh;
    if (i % 100 == 0) {
      EXPECT_EQ(decompress(*fast, *dict), json);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(OutgoingForms, ComputedOnceAndSharedAcrossThreads) {
  Event e{.did = "did:example:bob", .time_us = 7, .kind = EventKind::identity};
  e.identity = Identity{.seq = 1, .did = "did:example:bob", .time = "t", .handle = "bob.test"};
  const OutgoingForms forms;
  // Pointers are collected so the test compares addresses, proving the threads share one cached
  // result rather than equal copies.
  std::vector<const Result<std::string>*> json(4), zstd(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      zstd[t] = &forms.zstd(e);  // first need may be the frame, which needs the text
      json[t] = &forms.json(e);
    });
  for (auto& t : threads) t.join();
  for (int t = 1; t < 4; ++t) {
    EXPECT_EQ(json[t], json[0]);
    EXPECT_EQ(zstd[t], zstd[0]);
  }
  ASSERT_TRUE(json[0]->ok());
  EXPECT_EQ(**json[0], *encode_event(e));
  // The expected frame may itself be an error when built without the dictionary, so both outcomes
  // are compared.
  const auto expected = compress_event_fresh(*encode_event(e));
  ASSERT_EQ(zstd[0]->ok(), expected.ok());
  if (expected.ok()) {
    EXPECT_EQ(**zstd[0], *expected);
  } else {
    EXPECT_EQ(zstd[0]->error(), expected.error());
  }
}

}  // namespace
}  // namespace tarnwheel
