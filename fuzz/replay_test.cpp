// replay_test.cpp -- every file of the kept fuzz corpora fed to its target's entry, so the
// ordinary build keeps checking what the fuzzers found (a failed check aborts the test).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entries.hpp"

namespace tarnwheel::fuzz {
namespace {

namespace fs = std::filesystem;

class CorpusReplay : public ::testing::TestWithParam<Target> {};

}  // namespace

// The target's name in test listings (and so in CTest's test names).
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

namespace {

TEST_P(CorpusReplay, EveryKeptInputPasses) {
  const fs::path dir = fs::path(TARNWHEEL_SOURCE_DIR) / "fuzz" / "corpus" / std::string(GetParam().name);
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = file.string();
    current_input = name.c_str();
    GetParam().entry(Input(bytes.data(), bytes.size()));
  }
  current_input = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwheel::fuzz
