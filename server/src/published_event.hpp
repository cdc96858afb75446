// published_event.hpp -- one event as the hub carries it: the decoded Event with its JSON
// text and zstd frame, each computed at most once, on first need, and shared by every session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwheel/error.hpp"
#include "tarnwheel/event.hpp"

namespace tarnwheel {

// The collection a subscriber's collection condition looks at: the commit payload's, for a
// commit event that carries one; nullopt for every other event (which that condition,
// when it restricts anything, never passes).
inline std::optional<std::string_view> filtered_collection(const Event& event) noexcept {
  if (event.kind != EventKind::commit || !event.commit) return std::nullopt;
  return std::string_view(event.commit->collection);
}

// The byte count of whatever retains published events (the hub): every byte an event it
// retains comes to hold is added to `held`. When a form computed for a retained event takes
// `held` past `bound`, that computation calls `over_bound` once the form is counted, and
// the retainer gives up events until it is within its bound again: the count is kept
// within the bound whenever it grows, not only when the next event arrives.
class HeldAccount {
 public:
  explicit HeldAccount(std::uint64_t bound) noexcept : bound(bound) {}
  HeldAccount(const HeldAccount&) = delete;
  HeldAccount& operator=(const HeldAccount&) = delete;
  virtual ~HeldAccount() = default;

  // Called on the thread that computed the form, holding no lock of the retainer.
  virtual void over_bound() noexcept = 0;

  std::atomic<std::uint64_t> held{0};
  const std::uint64_t bound;
};

// Immutable once published (the hub hands out shared const references); the forms are
// filled in lazily behind their once-flags and then only read. Safe to use from many
// threads at once.
class PublishedEvent {
 public:
  explicit PublishedEvent(Event e) noexcept
      : event(std::move(e)), charge_((sizeof(PublishedEvent) - sizeof(Event) + event.memory_bytes()) | DETACHED) {}
  // An event whose JSON text was made elsewhere (a fleet reader takes it from the stream,
  // byte for byte as the writer sent it): json() returns `json` and never encodes, so
  // `e` needs only what subscribers' filters look at (did, kind, the commit's collection).
  PublishedEvent(Event e, std::string json);
  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  // The two outgoing forms. Both are results so that a session sends whichever it wants
  // the same way; the JSON text itself never fails, the zstd frame can (no dictionary,
  // or an error from zstd). Computing a form may make the hub give up its oldest events
  // (HeldAccount): the caller holds a reference to this event and no lock of the hub's.
  const Result<std::string>& json() const;
  const Result<std::string>& zstd() const;
  // The form if it has been computed already, else nullptr. Never computes, never blocks.
  const Result<std::string>* json_if_ready() const noexcept {
    return json_ready_.load(std::memory_order_acquire) ? &*json_ : nullptr;
  }
  const Result<std::string>* zstd_if_ready() const noexcept {
    return zstd_ready_.load(std::memory_order_acquire) ? &*zstd_ : nullptr;
  }

  // The bytes this event holds: itself, the decoded event and the forms computed so far.
  std::uint64_t held_bytes() const noexcept { return charge_.load(std::memory_order_acquire) & ~DETACHED; }

  // The hub's byte count. While the hub retains the event, every byte it comes to hold
  // (a form computed by a session) is added to `account` too. `attach` is called once,
  // before the event is shared, and adds what the event holds now; `detach` ends it and
  // returns the bytes to take off the account again. Between the two the account is never
  // below the true sum, so a waiting subtraction can never wrap it.
  void attach(std::shared_ptr<HeldAccount> account) noexcept;
  std::uint64_t detach() const noexcept { return charge_.fetch_or(DETACHED, std::memory_order_acq_rel) & ~DETACHED; }

  Event event;  // moved out only by the hub, before the event was ever shared

 private:
  static constexpr std::uint64_t DETACHED = std::uint64_t{1} << 63;
  void charge(std::uint64_t bytes) const noexcept;

  // held_bytes(), with DETACHED set once the hub no longer counts the event.
  mutable std::atomic<std::uint64_t> charge_;
  std::shared_ptr<HeldAccount> account_;

  // Each optional is written once inside its call_once and only read after it.
  mutable std::once_flag json_once_;
  mutable std::once_flag zstd_once_;
  mutable std::optional<Result<std::string>> json_;
  mutable std::optional<Result<std::string>> zstd_;
  mutable std::atomic<bool> json_ready_{false};  // json_ is set and final
  mutable std::atomic<bool> zstd_ready_{false};  // zstd_ is set and final
};

}  // namespace tarnwheel
