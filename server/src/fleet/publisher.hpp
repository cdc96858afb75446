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
#include <span>
#include <string>
#include <thread>
#include <vector>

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

  // The log writer's follower: `entries` were just appended to the log, in log order.
  // Moves them into the publisher's queue (while it is connected and the queue has room;
  // otherwise they are left for it to read from the log) and wakes the thread. Takes a
  // mutex for a moment, never waits otherwise.
  void appended(std::span<replay::PendingEntry> entries) noexcept;
  std::uint64_t epoch() const noexcept { return epoch_; }

 private:
  Publisher(const replay::EventLog& log, const FleetOptions& options, std::uint64_t epoch);
  enum class Pass { more, idle };
  void run();
  Result<void> resync();
  Result<Pass> publish_pass();
  // The pipeline of one pass: XADDs queued on the link, then their replies taken.
  void queue_xadd(const replay::Key& key, std::string_view value);
  Result<Pass> finish_pass(Pass then);
  // From the queue (live) or from the log (catching up): queues one pass's XADDs.
  Pass from_queue();
  Result<Pass> from_log();
  void set_accepting(bool accepting);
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
  replay::ReadPosition from_{replay::Key{}};  // the key after the last entry dealt with
  std::optional<replay::Key> acked_;       // the newest key Redis acknowledged in this process
  bool catching_up_ = true;                // reading the log, not the queue
  std::vector<replay::PendingEntry> taken_;  // the queue as last taken, and its unsent rest
  std::size_t taken_next_ = 0;               // the first entry of taken_ not yet sent
  std::vector<replay::Key> pass_keys_;     // the keys of the XADDs in flight
  std::chrono::steady_clock::time_point next_beat_{};

  // Invariant (with catching_up_ false): every entry of the log from from_ on is in taken_
  // from taken_next_ on or in queue_, in order, unless `overflowed_`. The queue
  // accepts entries only while the thread is connected; anything it refused or dropped is
  // read from the log, since the thread goes back to catching up.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<replay::PendingEntry> queue_;  // guarded by mu_
  std::size_t queue_bytes_ = 0;              // guarded by mu_
  bool accepting_ = false;                   // guarded by mu_
  bool overflowed_ = false;                  // guarded by mu_: entries were refused
  bool news_ = false;  // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tarnwheel::fleet
