// outgoing.hpp -- what a subscriber receives for one event: the compact JSON text, or
// that text as one independent zstd frame made with the built-in dictionary.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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

// The encoded forms of one published event, each computed at most once, on first need,
// and then shared read-only by every session. Safe to call from many threads at once.
// Every call on one object must pass the same event (the one the forms belong to).
class OutgoingForms {
 public:
  OutgoingForms() = default;
  OutgoingForms(const OutgoingForms&) = delete;
  OutgoingForms& operator=(const OutgoingForms&) = delete;

  const Result<std::string>& json(const Event& event) const;
  // The zstd frame of json(event); an encoding error is passed on as the frame's error.
  const Result<std::string>& zstd(const Event& event) const;
  // The form if it has been computed already, else nullptr. Never computes, never blocks.
  const Result<std::string>* json_if_ready() const noexcept {
    return json_ready_.load(std::memory_order_acquire) ? &*json_ : nullptr;
  }
  const Result<std::string>* zstd_if_ready() const noexcept {
    return zstd_ready_.load(std::memory_order_acquire) ? &*zstd_ : nullptr;
  }

 private:
  // Each optional is written once inside its call_once and only read after it.
  mutable std::once_flag json_once_;
  mutable std::once_flag zstd_once_;
  mutable std::optional<Result<std::string>> json_;
  mutable std::optional<Result<std::string>> zstd_;
  mutable std::atomic<bool> json_ready_{false};  // json_ is set and final
  mutable std::atomic<bool> zstd_ready_{false};  // zstd_ is set and final
};

}  // namespace tarnwheel
