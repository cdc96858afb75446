// published_event.hpp -- one event as the hub carries it: the decoded Event with its JSON
// text and zstd frame, each computed at most once, on first need, and shared by every session.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tarnwheel/error.hpp"
#include "tarnwheel/event.hpp"

namespace tarnwheel {

// Immutable once published (the hub hands out shared const references); the forms are
// filled in lazily behind their once-flags and then only read. Safe to use from many
// threads at once.
class PublishedEvent {
 public:
  explicit PublishedEvent(Event e) noexcept : event(std::move(e)) {}
  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  // The two outgoing forms. Both are results so that a session sends whichever it wants
  // the same way; the JSON text itself never fails, the zstd frame can (no dictionary,
  // or an error from zstd).
  const Result<std::string>& json() const;
  const Result<std::string>& zstd() const;
  // The form if it has been computed already, else nullptr. Never computes, never blocks.
  const Result<std::string>* json_if_ready() const noexcept {
    return json_ready_.load(std::memory_order_acquire) ? &*json_ : nullptr;
  }
  const Result<std::string>* zstd_if_ready() const noexcept {
    return zstd_ready_.load(std::memory_order_acquire) ? &*zstd_ : nullptr;
  }

  Event event;  // moved out only by the hub, before the event was ever shared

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
