// dictionary_data.hpp -- the built-in zstd dictionary's bytes, generated from
// server/data/tarnwheel.dict at build time (only in builds with the dictionary).
#pragma once

#include <cstddef>

namespace tarnwheel::detail {

extern const unsigned char kDictionaryData[];
extern const std::size_t kDictionarySize;

}  // namespace tarnwheel::detail
