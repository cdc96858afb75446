// dictionary.hpp -- the built-in zstd dictionary, and compress_event: what a compressing
// subscriber receives for one event, its JSON text (encode_event) as one independent zstd
// frame made with that dictionary. A library of its own, so that programs which only
// compress or decompress (tools/tail) need neither the daemon nor the encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwheel/error.hpp"

namespace tarnwheel {

inline constexpr int ZSTD_LEVEL = 3;
inline constexpr std::uint32_t ZSTD_DICTIONARY_ID = 1612007021;

// One complete zstd frame of `json` at level 3 with the built-in dictionary: no content
// size, no checksum, dictionary ID in the header. Uses a per-thread context and the
// dictionary prepared once; the frame is byte-identical to compress_event_fresh's.
Result<std::string> compress_event(std::string_view json);

// The same frame made the slow, self-contained way: a new context per call, level 3, the
// dictionary loaded into it, input streamed without a declared size, then the frame ended.
// The reference that compress_event is checked against; also used when zstd refuses to
// prepare the dictionary, so that its error text reaches the caller.
Result<std::string> compress_event_fresh(std::string_view json);

// The built-in dictionary's bytes, or nullopt in a build without it.
std::optional<std::string_view> zstd_dictionary();

}  // namespace tarnwheel
