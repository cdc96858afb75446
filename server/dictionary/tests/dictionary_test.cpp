// dictionary_test.cpp -- the built-in dictionary and the zstd frames compressing subscribers get.
#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <iterator>

#include "corpus.hpp"
#include "dictionary.hpp"

namespace tarnwheel {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const std::string kDictPath = std::string(TARNWHEEL_SOURCE_DIR) + "/server/data/tarnwheel.dict";

std::string decompress(std::string_view frame, std::string_view dict) {
  std::string out(1 << 20, '\0');
  ZSTD_DCtx* d = ZSTD_createDCtx();
  const std::size_t n = ZSTD_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(), dict.data(), dict.size());
  ZSTD_freeDCtx(d);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(Dictionary, FileAndBuiltInBytes) {
  const std::string file = read_file(kDictPath);
  ASSERT_EQ(file.size(), 112640u);
  EXPECT_EQ(file.substr(0, 8), std::string("\x37\xA4\x30\xEC\x6D\x46\x15\x60", 8));
  EXPECT_EQ(ZSTD_getDictID_fromDict(file.data(), file.size()), ZSTD_DICTIONARY_ID);
  const auto built_in = zstd_dictionary();
  if (!built_in) GTEST_SKIP() << "built without the dictionary";
  EXPECT_EQ(*built_in, file);
}

TEST(CompressEvent, WithoutDictionaryFailsWithFixedText) {
  if (zstd_dictionary()) GTEST_SKIP() << "built with the dictionary";
  for (auto* compress : {&compress_event, &compress_event_fresh}) {
    const auto r = compress("{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "zstd dictionary not vendored \u2014 compress=true unavailable");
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
    ASSERT_GT(frame->size(), 10u);
    const auto* b = reinterpret_cast<const unsigned char*>(frame->data());
    EXPECT_EQ(std::string(frame->data(), 4), std::string("\x28\xB5\x2F\xFD", 4));
    EXPECT_EQ(b[4], 0x03);  // no content size, not single-segment, no checksum, 4-byte dict ID
    EXPECT_EQ(std::string(frame->data() + 6, 4), std::string("\x6D\x46\x15\x60", 4));
    EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(decompress(*frame, *dict), json);
    const auto again = compress(json);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *frame);
  }
  // Empty input and an input larger than the staging buffer still make one valid frame.
  const std::string big(200000, 'x');
  for (const std::string& in : {std::string(), big}) {
    const auto frame = compress_event(in);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(static_cast<unsigned char>((*frame)[4]), 0x03);
    EXPECT_EQ(decompress(*frame, *dict), in);
    EXPECT_EQ(*frame, *compress_event_fresh(in));
  }
}

// The per-thread, prepared-dictionary path must give the fresh-context frames exactly.
TEST(CompressEvent, PreparedPathMatchesFreshContextOnCorpus) {
  const auto dict = zstd_dictionary();
  if (!dict) GTEST_SKIP() << "built without the dictionary";
  corpus::Generator gen(11);
  std::size_t mismatches = 0;
  // Every message goes through the thread's prepared context, so state it carried from
  // one frame to the next would show; a fresh context (which loads the whole dictionary,
  // the cost of this test under the sanitizers) checks every fourth.
  for (int i = 0; i < 10000; ++i) {
    const std::string json = gen.next(1719792000000000 + i * 700);
    const auto fast = compress_event(json);
    ASSERT_TRUE(fast.ok());
    if (i % 4 == 0) {
      const auto fresh = compress_event_fresh(json);
      ASSERT_TRUE(fresh.ok());
      mismatches += *fast != *fresh;
    }
    if (i % 100 == 0) {
      EXPECT_EQ(decompress(*fast, *dict), json);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// What a compressing subscriber gets comes back whole, with one context reused; what is
// not exactly one frame of ours, or would grow too large, is refused.
TEST(Decompressor, RoundTripsFramesAndRefusesOthers) {
  const std::string json =
      R"({"did":"did:example:alice","time_us":1700000000000001,"kind":"commit","commit":{"rev":"3aaa","operation":"create","collection":"a.b.post","rkey":"3bbb"}})";
  auto frame = compress_event(json);
  if (!zstd_dictionary()) GTEST_SKIP() << "built without the dictionary";
  ASSERT_TRUE(frame.ok());
  Decompressor d;
  ASSERT_TRUE(d.ready());
  // Twice: the context is reused and must not carry state from one frame to the next.
  for (int i = 0; i < 2; ++i) {
    auto out = d.decompress(*frame);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(*out, json);
  }
  // A large message needs more room than the first guess.
  const std::string big = "{\"text\":\"" + std::string(1 << 20, 'a') + "\"}";
  auto big_frame = compress_event(big);
  ASSERT_TRUE(big_frame.ok());
  auto big_out = d.decompress(*big_frame);
  ASSERT_TRUE(big_out.ok()) << big_out.error().message;
  EXPECT_EQ(*big_out, big);

  std::string corrupt = *frame;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  corrupt.pop_back();
  EXPECT_FALSE(d.decompress(corrupt).ok());
  EXPECT_FALSE(d.decompress("not zstd").ok());
  EXPECT_FALSE(d.decompress("").ok());
  EXPECT_FALSE(d.decompress(*frame + *frame).ok());  // one message, one frame

  // Beyond MAX_DECOMPRESSED_BYTES: refused, not grown into.
  auto huge = compress_event(std::string(MAX_DECOMPRESSED_BYTES + 1, ' '));
  ASSERT_TRUE(huge.ok());
  auto refused = d.decompress(*huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "decompressed message larger than 64 MiB");
}

}  // namespace
}  // namespace tarnwheel
