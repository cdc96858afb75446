// positions.hpp -- a fleet reader's map from its log's keys to its hub's positions, which a
// replay's hand-over to live streaming reads.
//
// On a writer, the event at hub position p has sequence first_seq + (p - first_position)
// (replay::RunOrigin). On a reader the sequence is the writer's and may jump (a gap) or
// start again (a new history), and a gap takes a hub position of its own (HubSender::
// send_gap). So the reader records runs: each run starts at a key and a position, and
// within it sequences and positions advance together. Invariant: the reader publishes an
// event into the hub before appending it to its log, and advances next_position() only
// after the append; so a key a replay finds in the log always has its position here, and
// every position below next_position() is in the log or was a gap. The first event a
// process takes begins a run even when its sequence follows the log's newest entry (a
// restart over the same log): no entry of an earlier process maps to a position here.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <mutex>
#include <atomic>

#include "replay/event_log.hpp"

namespace tarnwheel::fleet {

class HubPositions {
 public:
  // `first_position`: the hub position of the reader's first event.
  explicit HubPositions(std::uint64_t first_position) noexcept : next_(first_position), first_(first_position) {}

  // Reader thread: the event `key` at hub `position` begins a new run (the first event, or
  // the first after a gap or a change of history).
  void begin_run(const replay::Key& key, std::uint64_t position);
  // Reader thread: every event before `position` has been appended to the log (or was a gap).
  void appended_up_to(std::uint64_t position) noexcept { next_.store(position, std::memory_order_release); }

  // Any thread: the position after the last event dealt with, read before a replay's read.
  std::uint64_t next_position() const noexcept { return next_.load(std::memory_order_acquire); }
  // Any thread: the hub position live streaming continues from after a read that reached the
  // end of the log (`end`), given next_position() read before that read (`progress`).
  std::uint64_t handover(const replay::ReadEnd& end, std::uint64_t progress) const;

  // Reader thread: a new heartbeat of the writer was read; `front` is the writer's newest
  // order key (the entry's run_max) when this reader's log holds that entry already, else
  // nullopt (behind it, or a heartbeat of another history).
  void heartbeat(std::optional<std::int64_t> front) noexcept;
  // Any thread: how many new heartbeats were read, and the front of the last one
  // (INT64_MAX when the reader was behind it). A cursor above the front of a heartbeat
  // read after another one that came after a moment was beyond the fleet's log at that
  // moment, not only beyond this reader's.
  std::uint64_t beats() const noexcept { return beats_.load(std::memory_order_acquire); }
  std::int64_t front() const noexcept { return front_.load(std::memory_order_acquire); }

 private:
  struct Run {
    replay::Key first;
    std::uint64_t position;
  };
  // At most this many runs are kept (a run per gap: far more than a process meets); a key
  // older than every run kept hands over where the reader started.
  static constexpr std::size_t MAX_RUNS = 65536;

  std::atomic<std::uint64_t> next_;
  std::atomic<std::uint64_t> beats_{0};
  std::atomic<std::int64_t> front_{std::numeric_limits<std::int64_t>::max()};
  const std::uint64_t first_;
  mutable std::mutex mu_;
  std::deque<Run> runs_;  // in key order; guarded by mu_
};

}  // namespace tarnwheel::fleet
