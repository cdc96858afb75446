// outgoing.hpp -- what a subscriber receives for one event: the compact JSON text, or
// that text as one independent zstd frame made with the built-in dictionary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwheel/error.hpp"
#include "tarnwheel/ipc.hpp"

namespace tarnwheel {

inline constexpr int ZSTD_LEVEL = 3;
inline constexpr std::uint32_t ZSTD_DICTIONARY_ID = 1612007021;

// The event as compact JSON text, members in declared order, absent fields left out.
Result<std::string> encode_event(const Event& event);

// One complete zstd frame of `json` at level 3 with the built-in dictionary: no content
// size, no checksum, dictionary ID in the header.
Result<std::string> compress_event(std::string_view json);

// The built-in dictionary's bytes, or nullopt in a build without it.
std::optional<std::string_view> zstd_dictionary();

// The encoded forms of one published event, each computed at most once, on first need,
// and then shared read-only by every session. Safe to call from many threads at once.
class OutgoingForms {
 public:
  const Result<std::string>& json(const Event& event) const;
  const Result<std::string>& zstd(const Event& event) const;

 private:
  struct State;
  // filled in by the implementation
};

}  // namespace tarnwheel
