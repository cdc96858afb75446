// published_event.cpp -- the once-computed outgoing forms of a published event.
#include "published_event.hpp"

#include "dictionary.hpp"

namespace tarnwheel {

namespace {

// Unused room a form may keep.
constexpr std::size_t SLACK_KEPT = 64 * 1024;

std::uint64_t form_bytes(const Result<std::string>& form) noexcept {
  return form.ok() ? form->capacity() + 1 : 0;
}

}  // namespace

PublishedEvent::PublishedEvent(Event e, std::string json) : PublishedEvent(std::move(e)) {
  std::call_once(json_once_, [&] {
    json_.emplace(std::move(json));
    charge(form_bytes(*json_));
    json_ready_.store(true, std::memory_order_release);
  });
}

void PublishedEvent::attach(std::shared_ptr<HeldAccount> account) noexcept {
  account_ = std::move(account);
  const std::uint64_t held = charge_.fetch_and(~DETACHED, std::memory_order_acq_rel) & ~DETACHED;
  account_->held.fetch_add(held, std::memory_order_relaxed);
}

// An event never attached only counts the bytes itself; one detached already (the hub gave
// it up) leaves the account alone. For an attached one the account is raised before the
// event's own charge, and lowered again when the event turned out to be detached
// meanwhile: a detach either sees `bytes` in the charge it takes off, or this call takes
// them off itself. Once counted, a charge that took the account past its bound has the
// retainer give events up: between arrivals, forms are the only way its count grows.
void PublishedEvent::charge(std::uint64_t bytes) const noexcept {
  if (!account_) {
    charge_.fetch_add(bytes, std::memory_order_acq_rel);
    return;
  }
  std::uint64_t c = charge_.load(std::memory_order_acquire);
  if (c & DETACHED) return;
  account_->held.fetch_add(bytes, std::memory_order_relaxed);
  do {
    if (c & DETACHED) {
      account_->held.fetch_sub(bytes, std::memory_order_relaxed);
      return;
    }
  } while (!charge_.compare_exchange_weak(c, c + bytes, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (account_->held.load(std::memory_order_relaxed) > account_->bound) account_->over_bound();
}

// The ready flag is the fast path for every session after the first: one acquire load
// instead of call_once's bookkeeping. It is set inside the once-call, after the value.
const Result<std::string>& PublishedEvent::json() const {
  if (!json_ready_.load(std::memory_order_acquire)) {
    std::call_once(json_once_, [&] {
      json_.emplace(encode_event(event));
      // The text grows by doubling while it is written: a large one gives back what it
      // does not use, since it is kept as long as the event.
      if (std::string& text = **json_; text.capacity() - text.size() > SLACK_KEPT) text.shrink_to_fit();
      charge(form_bytes(*json_));
      json_ready_.store(true, std::memory_order_release);
    });
  }
  return *json_;
}

const Result<std::string>& PublishedEvent::zstd() const {
  if (!zstd_ready_.load(std::memory_order_acquire)) {
    std::call_once(zstd_once_, [&] {
      zstd_.emplace(compress_event(*json()));
      charge(form_bytes(*zstd_));
      zstd_ready_.store(true, std::memory_order_release);
    });
  }
  return *zstd_;
}

}  // namespace tarnwheel
