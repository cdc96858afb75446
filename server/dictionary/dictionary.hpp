// dictionary.hpp -- the built-in zstd dictionary, compress_event: what a compressing
// subscriber receives for one event, its JSON text (encode_event) as one independent zstd
// frame made with that dictionary, and the Decompressor that reads such frames back. A
// library of its own, so that programs which only compress or decompress (tools/tail)
// need neither the daemon nor the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Largest decompressed message a Decompressor gives: a frame that would grow beyond it is
// refused instead of being allowed to eat the machine's memory.
inline constexpr std::size_t MAX_DECOMPRESSED_BYTES = std::size_t{64} << 20;

// One-shot decompression of independent zstd frames (what a compressing subscriber gets)
// with one dictionary, prepared once. Not thread-safe: one per connection.
class Decompressor {
 public:
  // With the built-in dictionary (not ready in a build without it).
  Decompressor();
  // With `dictionary` (copied by zstd while preparing it; not ready when empty).
  explicit Decompressor(std::string_view dictionary);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Whether the dictionary could be prepared; decompress fails otherwise.
  bool ready() const noexcept;
  // The decompressed bytes of `frame`, which must be exactly one whole zstd frame, or
  // what is wrong with it: zstd's description, "bytes after the zstd frame", "decompressed
  // message larger than 64 MiB", or "no zstd dictionary in this build" when not ready.
  // Frames without a content size get room guessed and doubled as needed.
  Result<std::string> decompress(std::string_view frame);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarnwheel
