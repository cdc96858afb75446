// translator_link.hpp -- whether the translator is connected: written by the translator
// client, read by /health, mirrored into the translator gauge.
#pragma once

#include <atomic>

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

 private:
  std::atomic<bool> connected_{false};
  metrics::Gauge* mirror_;
};

}  // namespace tarnwheel
