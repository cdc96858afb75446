// translator_link.hpp -- whether the translator is connected and what it has sent: written
// by the translator client, read by /health, the translator gauge and the extended metrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "metrics.hpp"

namespace tarnwheel {

// The daemon's one record of the translator connection. The translator client is its
// only writer; any thread may read it. It reads true exactly while a connection is
// streaming: from just before the "connected" record until that connection ends, cleanly
// or not.
//
// The gauge given at construction (the process-wide tarnwheel_server_translator_connected
// in the daemon) follows every change, written after the state itself; nothing reads the
// gauge back, so control decisions never depend on the metric registry.
class TranslatorLink {
 public:
  explicit TranslatorLink(metrics::Gauge* mirror = nullptr) noexcept : mirror_(mirror) {}
  TranslatorLink(const TranslatorLink&) = delete;
  TranslatorLink& operator=(const TranslatorLink&) = delete;

  void set_connected(bool connected) noexcept {
    connected_.store(connected, std::memory_order_release);
    if (mirror_) mirror_->set(connected ? 1 : 0);
  }
  bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }

  // A daemon fed by something else than a translator (a fleet reader) has /health ask
  // `unhealthy` instead: nullopt when the feed is well, else the reason. Set before the
  // link is shared; called from any thread.
  void set_feed(std::function<std::optional<std::string_view>()> unhealthy) { feed_ = std::move(unhealthy); }
  // Why /health answers 503, or nullopt for 200.
  std::optional<std::string_view> unhealthy() const {
    if (feed_) return feed_();
    if (connected()) return std::nullopt;
    return "translator disconnected";
  }

  // Frames decoded into an event, and frames that did not decode, since the start. The
  // translator client counts each frame once; with one writer a count is a plain load and
  // store, no locked instruction on the event path.
  void count_event() noexcept { bump(events_); }
  void count_undecodable() noexcept { bump(undecodable_); }
  std::uint64_t events() const noexcept { return events_.load(std::memory_order_relaxed); }
  std::uint64_t undecodable() const noexcept { return undecodable_.load(std::memory_order_relaxed); }

 private:
  static void bump(std::atomic<std::uint64_t>& count) noexcept {
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::uint64_t> undecodable_{0};
  metrics::Gauge* mirror_;
  std::function<std::optional<std::string_view>()> feed_;
};

}  // namespace tarnwheel
