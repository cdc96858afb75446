// state.cpp -- admission's slots.
#include "ws_server/state.hpp"

namespace tarnwheel {

// Loads the count, refuses at the cap, and otherwise tries to raise it by one; a failed
// compare_exchange_weak reloads `in_use`, so the cap is checked again against the fresh count.
std::optional<SubscriberSlot> SubscriberSlot::take(std::shared_ptr<const WsServerState> state) noexcept {
  std::uint64_t in_use = state->subscribers.load(std::memory_order_relaxed);
  do {
    if (in_use >= state->max_subscribers) return std::nullopt;
  } while (!state->subscribers.compare_exchange_weak(in_use, in_use + 1, std::memory_order_relaxed));
  return SubscriberSlot(std::move(state));
}

SubscriberSlot& SubscriberSlot::operator=(SubscriberSlot&& other) noexcept {
  if (this != &other) {
    // Frees this slot first so assigning over a held one returns its count; the move leaves
    // `other.state_` null, so `other` gives nothing back.
    give_back();
    state_ = std::move(other.state_);
    held_ = other.held_;
  }
  return *this;
}

void SubscriberSlot::give_back() noexcept {
  if (!state_ || !held_) return;
  held_ = false;
  state_->subscribers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace tarnwheel
