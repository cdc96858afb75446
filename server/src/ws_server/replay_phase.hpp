// replay_phase.hpp -- the phase of a subscriber session that asked for `cursor` while replay
// is configured: the logged events from the cursor on, then the hand-over to the hub.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ws_server/batch.hpp"
#include "ws_server/ending.hpp"
#include "ws_server/subscription.hpp"

namespace tarnwheel {

namespace replay {
class EventLog;
class LogWriter;
}  // namespace replay
namespace fleet {
class HubPositions;
}  // namespace fleet

// What sessions replay from: the log and its writer (both outlive every session), and the
// strand on which every session reads its chunks one at a time (empty: no such limit). A
// fleet reader has no log writer: its `positions` say where its log's entries are in the hub,
// and a cursor beyond its log is held for `cursor_hold` at most while the reader catches up.
struct ReplaySource {
  const replay::EventLog* log = nullptr;
  const replay::LogWriter* writer = nullptr;
  boost::asio::any_io_executor turns;
  const fleet::HubPositions* positions = nullptr;
  std::chrono::milliseconds cursor_hold{0};
};

// The sessions running on a listener and those of them replaying: what replay's pacing
// weighs. Kept by the server state, as admission keeps its slots, and counted by the
// sessions beside the gauges of the same meaning.
struct SessionCounts {
  std::atomic<std::int64_t> running{0};
  std::atomic<std::int64_t> replaying{0};
};

// Ends a replay early: the session raises it when its client hangs up, and the replay
// ends before its next turn or write, and at once when it is pausing. Used only on the
// session's executor (a replay reads its chunks elsewhere, but checks and pauses there).
class ReplayStop {
 public:
  ReplayStop() = default;
  ReplayStop(const ReplayStop&) = delete;
  ReplayStop& operator=(const ReplayStop&) = delete;

  // The replay ends: a pause in progress ends now.
  void request() noexcept;
  bool requested() const noexcept { return requested_; }
  // Waits `duration` on the calling coroutine's executor, less when request() comes first.
  boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);

 private:
  bool requested_ = false;
  boost::asio::steady_timer* pausing_ = nullptr;  // the pause in progress, if any
};

// Why a replaying session pauses after each turn while live sessions run, and for how long:
// after a turn that took `work` of a worker's time, (2n - 1) work with n sessions
// replaying, so that replays together use at most about half of one worker's time, shared
// equally; none when no live session is running (nobody to protect).
std::chrono::steady_clock::duration pause_after(const SessionCounts& sessions, std::chrono::steady_clock::duration work);
// The worker time a turn's write counts for: what it took, but never more than twice the
// worker time of reading and framing the same chunk (beyond that it was waiting for the
// client's socket, not working).
std::chrono::steady_clock::duration write_cost(std::chrono::steady_clock::duration took,
                                               std::chrono::nanoseconds reading) noexcept;

// What a cursor asks for, given the newest order key in the log when the replay begins
// (none: the log is empty).
enum class CursorStart : std::uint8_t {
  replay,    // the logged events from the cursor on, then live from where the log ended
  from_now,  // the cursor is beyond the log: live, every event published since the
             // subscription was taken, whether the log writer has appended it yet or not
};
CursorStart cursor_start(std::int64_t cursor, std::optional<std::int64_t> newest_key) noexcept;

// Where live streaming takes over from a replay.
struct Handover {
  std::uint64_t position = 0;  // the hub position of the first event not replayed
  std::uint64_t replayed = 0;  // messages sent from the log
};

// The session a replay works for; every call comes on the session's executor.
class ReplaySink {
 public:
  virtual ~ReplaySink() = default;
  // What it wants, read afresh at every turn (a filter message may change it between turns).
  virtual const Subscription& subscription() const = 0;
  // Writes `region` of `batch` (whole server frames) within the send bound and counts what
  // got out; the end when the write failed.
  virtual boost::asio::awaitable<std::optional<Ending>> send(const Batch& batch, const Region& region) = 0;
  // Before each turn: acts on what the client sent, if anything; the end when that ends
  // the session.
  virtual boost::asio::awaitable<std::optional<Ending>> between_turns() = 0;
  // `count` logged events this subscriber will never get (retention took them from under
  // the replay, or they were damaged): reported as a live gap is.
  virtual void lagged(std::uint64_t count) = 0;
};

// Sends the logged events from the first one whose time_us is at least `cursor` that the
// sink wants, framed in its form exactly as live events, in log order, until the end of
// the log; returns the hub position of the first event not replayed, so that live
// streaming from there neither repeats nor skips one. A cursor beyond the log (see
// cursor_start) replays nothing and hands over at `subscribed`, the hub position at which
// the session's subscription was taken. On a fleet reader it is first held (for
// `source.cursor_hold` at most) while the reader may only be behind the node the cursor
// came from: replayed from the cursor as soon as the reader's log reaches it, from now
// once a heartbeat shows the writer's log did not reach it either, or when the hold ends. Reads in bounded chunks, one chunk at a time across
// all replaying sessions (on `source.turns`), and writes each chunk back on the session's
// own executor. Counts itself in `sessions.replaying` meanwhile. Returns an Ending when a
// send or a read failed, `between_turns` ended the session, or `stop` was requested (the
// session then has its own cause already).
boost::asio::awaitable<std::variant<Handover, Ending>> replay_from_log(const ReplaySource& source, SessionCounts& sessions,
                                                                       std::int64_t cursor, std::uint64_t subscribed,
                                                                       ReplaySink& sink, ReplayStop& stop);

}  // namespace tarnwheel
