// corpus_test.cpp -- the generator is deterministic and writes well-formed translator JSON.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "corpus.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kChecker = TARNWHEEL_SOURCE_DIR "/tools/corpus/tests/check_event_lines.py";

std::string lines(std::uint64_t seed, int count) {
  tarnwheel::corpus::Generator gen(seed);
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += gen.next(1719792000000000 + i * 1000);
    out += '\n';
  }
  return out;
}

TEST(Corpus, SameSeedSameBytesOtherSeedOtherBytes) {
  const std::string a = lines(42, 500);
  EXPECT_EQ(a, lines(42, 500));
  EXPECT_NE(a, lines(43, 500));
}

// Checks every line with python's strict JSON reader and the shape rules of the event form:
// kinds and payloads agree, deletes carry no cid or record, identifiers have their lengths,
// and facet byte ranges point at the tag or link inside the UTF-8 text.
TEST(Corpus, EveryLineIsWellFormedEventJson) {
  const tarnwheel::testing::TempDir dir("tarnwheel-corpus");
  const std::string path = dir.write("events.jsonl", lines(7, 5000));
  EXPECT_EQ(std::system(("python3 " + kChecker + " " + path).c_str()), 0);
}

}  // namespace
