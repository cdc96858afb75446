// libfuzzer_main.cpp -- the libFuzzer driver of one target; FUZZ_ENTRY names its entry.
#include "entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwheel::fuzz::FUZZ_ENTRY(tarnwheel::fuzz::Input(data, size));
  return 0;
}
