// common.cpp -- what every fuzz entry shares: the failure report.
#include <cstdio>
#include <cstdlib>

#include "entries.hpp"

namespace tarnwheel::fuzz {

const char* current_input = nullptr;

void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s (input %s)\n", file, line, what,
               current_input ? current_input : "from the fuzzer");
  std::abort();
}

}  // namespace tarnwheel::fuzz
