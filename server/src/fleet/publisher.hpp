// publisher.hpp -- the fleet writer's publisher: follows the daemon's own event log and
// appends every entry, in log order, to the fleet's Redis stream, healing the stream from
// the log after every reconnect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
// still holds), while the translator, the hub and the writer's own subscribers go on. Its
// link is used by its own thread, and while live by the log writer's thread too, one at a
// time under mu_; a write on it never waits (the socket does not block while live).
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
  // While the publisher is live they are sent to Redis at once from the calling thread
  // (a non-blocking write, and the replies that have come are read); while it catches up
  // they are moved into its queue (when it has room; else they are read from the log).
  // Takes a mutex, never waits otherwise.
  void appended(std::span<replay::PendingEntry> entries) noexcept;
  std::uint64_t epoch() const noexcept { return epoch_; }

 private:
  Publisher(const replay::EventLog& log, const FleetOptions& options, std::uint64_t epoch);
  enum class Pass { more, idle };
  // A command sent whose reply is awaited: an XADD of `key`, or the heartbeat's SET.
  struct Sent {
    std::optional<replay::Key> key;
    std::chrono::steady_clock::time_point at;
  };
  void run();
  Result<void> resync();
  // Catching up: a pass over the log from from_, its replies taken before it returns.
  Result<Pass> from_log();
  Result<void> finish_pass();
  // Puts the link in the log writer's hands; false when the queue overflowed meanwhile.
  Result<bool> go_live();
  // Live: beats, reads replies and watches for the end of the live state.
  Result<void> live_watch();
  void send_live(std::span<replay::PendingEntry> entries);
  Result<void> flush_live();
  void leave_live(std::optional<Error> failure);
  void queue_xadd(const replay::Key& key, std::string_view value);
  std::string heartbeat_text() const;
  void queue_heartbeat(std::chrono::steady_clock::time_point now, std::string_view heartbeat);
  // The replies that have come (non-blocking), checked against `pending_`.
  Result<void> collect_replies();
  Result<void> check_reply(const Sent& sent, const redisReply& reply);
  void set_accepting(bool accepting);
  // Waits until `deadline`, less when stopping.
  void wait(std::chrono::steady_clock::time_point deadline);
  bool stopping();

  const replay::EventLog& log_;
  const FleetOptions options_;
  const std::uint64_t epoch_;
  const std::string epoch_text_;
  const std::string max_len_text_;
  const std::string heartbeat_key_;
  const std::chrono::milliseconds beat_;  // the heartbeat's period
  RedisLink link_;

  // The link and the fields down to `pending_` belong to the thread, except while `live_`,
  // when they are guarded by mu_ and used by whichever thread holds it.
  replay::ReadPosition from_{replay::Key{}};  // the key after the last entry sent
  std::optional<replay::Key> acked_;       // the newest key Redis acknowledged in this process
  std::deque<Sent> pending_;               // sent, replies awaited, in order
  std::chrono::steady_clock::time_point next_beat_{};
  bool catching_up_ = true;                // the thread's own

  // Invariant: while `accepting_` and not `overflowed_`, queue_ holds every entry appended
  // since the thread last emptied it, in order; the thread empties it before each read of
  // the log, so what a read did not see is in the queue. While `live_` no entry is queued:
  // each goes to Redis as it is appended.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<replay::PendingEntry> queue_;  // guarded by mu_
  std::size_t queue_bytes_ = 0;              // guarded by mu_
  bool accepting_ = false;                   // guarded by mu_: connected, not live
  bool overflowed_ = false;                  // guarded by mu_: entries were refused
  bool live_ = false;                        // guarded by mu_
  bool unflushed_ = false;                   // guarded by mu_: live, the socket took part of a write
  bool leave_ = false;                       // guarded by mu_: live must end (behind, or failed)
  std::optional<Error> leave_failure_;       // guarded by mu_: why, when it failed
  bool stop_ = false;                        // guarded by mu_
  std::thread thread_;
};

}  // namespace tarnwheel::fleet
