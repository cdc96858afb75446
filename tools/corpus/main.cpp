// main.cpp -- tarnwheel-corpus: writes generated events as JSON lines to standard output.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "corpus.hpp"

namespace {

constexpr std::string_view kUsage =
    "Writes generated repository events as JSON lines to standard output, in the translator's\n"
    "JSON form; the same seed always gives the same lines\n"
    "\n"
    "Usage: tarnwheel-corpus [--seed N] [--count N]\n"
    "\n"
    "Options:\n"
    "      --seed <N>   seed of the generator (default 1)\n"
    "      --count <N>  number of events to write (default 1000)\n"
    "  -h, --help       Print help\n"
    "  -V, --version    Print version\n";
constexpr std::string_view kVersion = "tarnwheel-corpus " TARNWHEEL_VERSION "\n";

// 2024-07-01T00:00:00Z: the time stamp of the first event.
constexpr std::int64_t kStartUs = 1719792000000000;

// Accepts only a string that is wholly digits: an empty string fails because p equals s, "12x"
// fails because p stops before end, and a value above 2^64-1 fails with a range error.
bool parse_u64(const char* s, std::uint64_t& out) {
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, out);
  return ec == std::errc() && p == end && p != s;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  std::uint64_t count = 1000;
  for (int i = 1; i < argc; i += 2) {  // every option takes one value, except --help and --version
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V") {
      const std::string_view text = arg == "--help" || arg == "-h" ? kUsage : kVersion;
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
    std::uint64_t* target = arg == "--seed" ? &seed : arg == "--count" ? &count : nullptr;
    // An unknown name, a name at the end without its value, or an unparsable value all end with
    // status 2; a repeated option simply overwrites the earlier one.
    if (target == nullptr || i + 1 >= argc || !parse_u64(argv[i + 1], *target)) {
      std::fprintf(stderr,
                   "error: unexpected argument '%s' or a bad value for it\n\nUsage: tarnwheel-corpus [--seed N] "
                   "[--count N]\n\nFor more information, try '--help'.\n",
                   argv[i]);
      return 2;
    }
  }

  tarnwheel::corpus::Generator gen(seed);
  // Gaps between events come from their own stream so they do not depend on event content.
  std::uint64_t gap_state = seed ^ 0x5eed5eed5eed5eedULL;
  std::int64_t t = kStartUs;
  std::string line;
  for (std::uint64_t n = 0; n < count; ++n) {
    // Each step adds a fixed odd constant to the state and then mixes it, so the gap sequence
    // depends only on the seed and the event's position.
    gap_state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = gap_state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // z % 1980 is 0 to 1979, so each gap is 20 to 1999 microseconds and time stamps strictly
    // increase; for example z % 1980 = 5 moves t forward by 25.
    t += 20 + static_cast<std::int64_t>(z % 1980);
    line = gen.next(t);
    line += '\n';
    // A short write ends the run with status 1 rather than leaving a torn line unreported.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return 1;
  }
  // Buffered output can first fail at the final flush, so its result also decides the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
