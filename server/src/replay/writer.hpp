// writer.hpp -- the event log writer: a hub receiver on a thread of its own that appends
// every published event to the log in batches, trims the log and syncs it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hub.hpp"
#include "logging.hpp"
#include "replay/event_log.hpp"

namespace tarnwheel::replay {

// Where this process's events begin in the log: the event at hub position p is stored
// with sequence first_seq + (p - first_position). A key with a smaller sequence was
// written by an earlier run of the daemon.
struct RunOrigin {
  std::uint64_t first_seq = 0;
  std::uint64_t first_position = 0;
};

// Something that follows the log as it grows (a fleet writer's publisher): handed the
// entries of every append that added some, in log order, on the writer's thread right
// after the append (so it must only queue them and wake its own thread; it may move the
// entries out, the writer drops them afterwards), and the appends gathered for `gather`
// at most instead of the usual few milliseconds, so that it follows the hub closely.
struct LogFollower {
  std::function<void(std::span<PendingEntry> appended)> appended;
  std::chrono::microseconds gather{0};
};

// Makes every replay metric exist (at zero), as a node with an event log shows them from its
// start whether or not anything has happened yet. Called by whatever fills the log: the
// log writer, or a fleet reader.
void register_replay_metrics();

class LogWriter {
 public:
  // Subscribes to `hub` at once (every event sent from now on is the writer's to log),
  // continues the log's sequence and starts the thread. `log` must outlive the writer, and
  // `follower`'s callback too. Sets the replay metrics. Fails when the log's stats cannot
  // be read.
  static Result<std::unique_ptr<LogWriter>> start(EventLog& log, const HubSender& hub, const ReplayOptions& options,
                                                  std::optional<LogFollower> follower = std::nullopt);
  // Stops the thread and syncs what was appended.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  const RunOrigin& origin() const noexcept { return origin_; }
  // The hub position after the last event the writer has dealt with (appended, or lost
  // to a gap). Every appended event below it is visible to reads begun after this load.
  std::uint64_t next_position() const noexcept { return next_position_.load(std::memory_order_acquire); }

 private:
  LogWriter(EventLog& log, const ReplayOptions& options, RunOrigin origin, std::int64_t run_max);
  enum class Appended { nothing, some, closed };
  boost::asio::awaitable<void> write_loop();
  Appended append_ready();
  boost::asio::awaitable<void> tick_loop();
  // Removes what retention says must go (older than `min_run_max`, or beyond max_bytes).
  void trim(std::int64_t min_run_max);
  void update_gauges();
  void future(std::int64_t time_us);
  void report_held_back(log::LimitedRecord::Clock::time_point now);

  EventLog& log_;
  ReplayOptions options_;
  RunOrigin origin_;
  std::optional<LogFollower> follower_;
  // The writer thread's own, and the destructor's once the thread has ended:
  std::int64_t run_max_;                // running maximum of time_us over the log
  std::uint64_t position_;              // hub position of the next outcome
  std::optional<RecvOutcome> held_;     // taken from the hub, not yet appended
  std::vector<PendingEntry> batch_;
  bool dirty_ = false;                  // appended since the last sync
  // Records of failed appends (a full disk fails every batch) and of future stamps (they
  // come at the translator's pace): at most one a second each; those held back are counted
  // in one record when their second is over (reported by the tick, or at the end).
  log::LimitedRecord append_failures_{log::Level::error, log::target::replay,
                                     "event log append failed, records suppressed", 1};
  log::LimitedRecord future_stamps_{log::Level::warn, log::target::replay,
                                   "event time_us far ahead of the clock, records suppressed", 1};
  std::atomic<std::uint64_t> next_position_;
  boost::asio::io_context ioc_{1};
  std::optional<HubReceiver> receiver_;  // released before ioc_, where it may have waited
  HubPacer pacer_;                       // intake waits for the writer when it falls behind
  std::thread thread_;
};

}  // namespace tarnwheel::replay
