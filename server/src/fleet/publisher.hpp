// publisher.hpp -- the fleet writer's publisher: follows the daemon's own event log and
// appends every entry, in log order, to the fleet's Redis stream, healing the stream from
// the log after every reconnect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fleet/options.hpp"
#include "fleet/redis_link.hpp"
#include "replay/event_log.hpp"

namespace tarnwheel::fleet {

// The publisher never paces intake: the log holds every event, so when Redis is slow or
// down the publisher falls behind the log and catches up later (bounded by what the log
// still holds), while the translator, the hub and the writer's own subscribers go on.
class Publisher {
 public:
  // Takes the log's epoch (a new one when the log is empty or has none, written to the log
  // directory) and starts the thread, which connects on its own. `log` must outlive the
  // publisher. Fails only when the epoch cannot be written.
  static Result<std::unique_ptr<Publisher>> start(const replay::EventLog& log, const FleetOptions& options);
  // Stops the thread (a wait for Redis in progress ends at once).
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The log has new entries: wakes the thread. Called by the log writer after each
  // append; takes a mutex for a moment, never waits otherwise.
  void appended() noexcept;
  std::uint64_t epoch() const noexcept { return epoch_; }

 private:
  Publisher(const replay::EventLog& log, const FleetOptions& options, std::uint64_t epoch);
  enum class Pass { more, idle };
  void run();
  Result<void> resync();
  Result<Pass> publish_pass();
  // Waits until `deadline`, less when stopping or (with `for_news`) when appended() comes.
  void wait(std::chrono::steady_clock::time_point deadline, bool for_news);
  bool stopping();

  const replay::EventLog& log_;
  const FleetOptions options_;
  const std::uint64_t epoch_;
  const std::string epoch_text_;
  const std::string max_len_text_;
  const std::string heartbeat_key_;
  const std::chrono::milliseconds beat_;  // the heartbeat's period
  RedisLink link_;

  // The thread's own:
  replay::ReadPosition from_{replay::Key{}};  // where the next pass reads the log
  std::optional<replay::Key> acked_;       // the newest key Redis acknowledged in this process
  std::chrono::steady_clock::time_point next_beat_{};

  std::mutex mu_;
  std::condition_variable cv_;
  bool news_ = false;  // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tarnwheel::fleet
