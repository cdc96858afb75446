// reader.hpp -- the fleet reader: follows the fleet's Redis stream from its own log's newest
// entry, publishes each entry into its hub and appends it to its log under the writer's key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fleet/options.hpp"
#include "fleet/positions.hpp"
#include "fleet/redis_link.hpp"
#include "fleet/stream_entry.hpp"
#include "hub.hpp"
#include "logging.hpp"
#include "replay/event_log.hpp"

namespace tarnwheel::fleet {

// The reader does for its log what the log writer does on a writer (append, trim by age and
// size, sync every second, the replay gauges), and for its hub what the translator client
// does (the only sender, paced by the dispatchers); there is no log writer and no
// translator client beside it.
class Reader {
 public:
  // Continues from the log's newest entry (and the epoch kept beside it), holds a receiver
  // of `hub` so that every event it sends takes a position, and starts the thread, which
  // connects on its own. `log` must outlive the reader.
  static Result<std::unique_ptr<Reader>> start(replay::EventLog& log, const HubSender& hub,
                                               const replay::ReplayOptions& replay, const FleetOptions& options);
  // Stops the thread (a wait for Redis in progress ends at once), appends what it had
  // published and syncs the log. From its return nothing more is sent into the hub, so it
  // must return before whatever the hub's receivers wake (sessions on the runtime) goes;
  // positions() stays readable until the reader is destroyed. Idempotent; the thread that
  // started the reader calls it.
  void stop();
  // stop(), if not done yet.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Why /health should answer 503 now ("fleet redis unreachable", "fleet stream stale",
  // "fleet catching up"), or nullopt when the reader is caught up and has news from the
  // writer within stale_after_ms. Any thread.
  std::optional<std::string_view> unhealthy() const noexcept;
  const HubPositions& positions() const noexcept { return positions_; }

 private:
  Reader(replay::EventLog& log, HubSender hub, HubReceiver holder, const replay::ReplayOptions& replay,
         const FleetOptions& options, std::optional<replay::Key> last, std::optional<std::uint64_t> epoch);
  void run();
  // One XREAD and what it brought; fails when the link failed.
  Result<void> read_once();
  void take_entry(const redisReply& entry);
  void gap(std::uint64_t missed, const replay::Key& at, std::string_view why);
  void append_batch();
  void poll_heartbeat();
  void tick();
  void wait_for_dispatchers();
  void update_lag();
  std::int64_t now_steady_ms() const noexcept;

  replay::EventLog& log_;
  HubSender hub_;
  HubReceiver holder_;  // never read: keeps every send taking a position
  const replay::ReplayOptions replay_;
  const FleetOptions options_;
  const std::size_t read_count_;  // entries per XREAD
  const std::string read_count_text_;
  const std::string block_ms_text_;
  RedisLink link_;
  HubPositions positions_;

  // The thread's own:
  std::optional<replay::Key> last_;         // the newest entry taken (the log's newest at start)
  std::optional<std::uint64_t> epoch_;      // its epoch
  bool running_ = false;                    // a run of positions_ was begun by this process
  std::string resume_;                      // the stream ID the next XREAD continues after
  std::uint64_t next_position_;             // the hub position of the next send
  std::vector<replay::PendingEntry> batch_; // sent to the hub, not yet appended
  std::optional<Heartbeat> beat_;           // the newest heartbeat seen
  std::chrono::steady_clock::time_point next_poll_{}, next_tick_{};
  bool dirty_ = false;                      // appended since the last sync
  // At most one record a second each; the count of those held back follows (at the next
  // record, or from the tick once its second is over).
  log::LimitedRecord append_failures_{log::Level::error, log::target::replay,
                                     "event log append failed, records suppressed", 1};
  log::LimitedRecord bad_entries_{log::Level::error, log::target::fleet,
                                 "fleet stream entry unreadable, records suppressed", 1};

  // Read by /health from any thread:
  std::atomic<bool> connected_{false};
  std::atomic<bool> caught_up_{false};
  std::atomic<std::int64_t> news_at_ms_;    // steady clock of the last entry or changed heartbeat

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarnwheel::fleet
