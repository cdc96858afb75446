// state.hpp -- the state every request handler and session of the subscriber listener
// shares, and one admitted subscriber's hold on a slot of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "hub.hpp"
#include "translator_link.hpp"
#include "ws_server/dispatcher.hpp"
#include "ws_server/replay_phase.hpp"
#include "ws_server/subscriber_log.hpp"

namespace tarnwheel {

// How long a send to a subscriber may make no progress before it counts as a failed send.
// Without a bound, a client that stops reading (full TCP window) would hold its session
// and its subscriber slot for ever.
inline constexpr std::chrono::seconds SEND_STALL_TIMEOUT{30};

// What the subscriber listener does beyond its fixed behaviour, each on request only. All
// off (the default), every answer and every record is exactly what it is without them.
struct WsFeatures {
  // [logging] subscribers: the session records name the peer, the filters and how the
  // session went, and each refused request gets a record (see subscriber_log.hpp).
  bool log_subscribers = false;
  // [server] serve_dictionary: GET /dictionary (and /dictionary/{id}) answers the built-in
  // zstd dictionary, for subscribers that decompress.
  bool serve_dictionary = false;
};

// What subscribers may send (the channel). Off: nothing a subscriber sends is read, and
// `requireHello` and collections ending in ".*" mean nothing special.
struct ChannelOptions {
  bool enabled = false;
  // How long a subscriber that asked to say hello first may hold its slot without it.
  std::chrono::steady_clock::duration hello_timeout = std::chrono::seconds(10);
};

// Shared by every request handler and session of the subscriber listener. Everything but
// the counts, the dispatchers and the refusal log's rate limit is fixed at creation.
struct WsServerState {
  WsServerState(HubSender hub, std::uint64_t max_subscribers,
                std::chrono::steady_clock::duration send_timeout = SEND_STALL_TIMEOUT,
                std::shared_ptr<const TranslatorLink> translator = std::make_shared<const TranslatorLink>(),
                ReplaySource replay = {}, ChannelOptions channel = {}, WsFeatures features = {})
      : hub(std::move(hub)),
        max_subscribers(max_subscribers),
        send_timeout(send_timeout),
        translator(std::move(translator)),
        replay(std::move(replay)),
        channel(channel),
        features(features),
        refusals(features.log_subscribers) {}

  HubSender hub;
  std::uint64_t max_subscribers = 0;
  std::chrono::steady_clock::duration send_timeout = SEND_STALL_TIMEOUT;  // shortened only by tests
  // What /health reports; written by the translator client. A state built without one
  // reports the translator disconnected.
  std::shared_ptr<const TranslatorLink> translator;
  ReplaySource replay;  // no log when replay is not configured: `cursor` then has no effect
  ChannelOptions channel;
  WsFeatures features;
  mutable RefusalLog refusals;  // writes nothing unless features.log_subscribers
  // Slots of `max_subscribers` in use: admitted requests whose hand-over is in flight plus
  // running sessions. Admission's own count, never above `max_subscribers`; the connected
  // gauge follows only the sessions (see SubscriberSlot).
  mutable std::atomic<std::uint64_t> subscribers{0};
  // The running sessions and those replaying, counted by the sessions beside the gauges
  // of the same meaning: replay's pacing reads these, never the metric registry.
  mutable SessionCounts sessions;
  // The per-thread dispatchers the sessions run with, created as sessions need them.
  mutable Dispatchers dispatchers;
};

// One admitted subscriber's hold on a slot: taken atomically at the capacity check, so
// admissions close together cannot overshoot the limit, and given back when dropped
// (a hand-over that failed, or the session's end just before its gauge decrement, so
// the gauge never counts more sessions than there are slots). Move-only.
class SubscriberSlot {
 public:
  // A slot of `state`, or nullopt when all `max_subscribers` are in use.
  static std::optional<SubscriberSlot> take(std::shared_ptr<const WsServerState> state) noexcept;

  SubscriberSlot(SubscriberSlot&& other) noexcept = default;
  SubscriberSlot& operator=(SubscriberSlot&& other) noexcept;
  SubscriberSlot(const SubscriberSlot&) = delete;
  SubscriberSlot& operator=(const SubscriberSlot&) = delete;
  ~SubscriberSlot() { give_back(); }

  // Frees the slot now (once; later calls and the destructor do nothing).
  void give_back() noexcept;
  const std::shared_ptr<const WsServerState>& state() const noexcept { return state_; }

 private:
  explicit SubscriberSlot(std::shared_ptr<const WsServerState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<const WsServerState> state_;
  bool held_ = true;
};

}  // namespace tarnwheel
