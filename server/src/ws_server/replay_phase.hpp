// replay_phase.hpp -- the phase of a subscriber session that asked for `cursor` while replay
// is configured: the logged events from the cursor on, then the hand-over to the hub.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ws_server/batch.hpp"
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
// fleet reader has no log writer: its `positions` say where its log's entries are in the hub.
struct ReplaySource {
  const replay::EventLog* log = nullptr;
  const replay::LogWriter* writer = nullptr;
  boost::asio::any_io_executor turns;
  const fleet::HubPositions* positions = nullptr;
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

// How the session sends replayed messages: `region` of `batch` holds whole server frames.
// Writes them within the send bound and counts what got out; false when the write failed
// (the session then ends with reason send_error).
using SendFramed = std::function<boost::asio::awaitable<bool>(const Batch& batch, const Region& region)>;
// What the session does before each turn, on its own executor (for a session that reads its
// client: act on what it sent, a filter change included, so that the rest of the replay
// uses the new filter). False ends the replay there (the session ends).
using BetweenTurns = std::function<boost::asio::awaitable<bool>()>;

struct ReplayEnd {
  bool sent_all = false;         // false: a send or a read failed (`failure` says why) or it was stopped
  std::string failure;
  std::uint64_t handover = 0;    // the hub position live streaming starts from
  std::uint64_t replayed = 0;    // messages sent from the log
};

// Sends the logged events from the first one whose time_us is at least `cursor` that
// `subscription` wants (read afresh at every turn: it may change between turns), framed in
// its form exactly as live events, in log order, until the end of the log; returns the hub
// position of the first event not replayed, so that live streaming from there neither
// repeats nor skips one. Reads in bounded chunks, one chunk at a time across all replaying
// sessions (on `source.turns`), and writes each chunk back on the session's own executor.
// Counts itself in `sessions.replaying` meanwhile. Ends early, with an empty `failure`,
// once `stop` is requested or `between_turns` returns false.
boost::asio::awaitable<ReplayEnd> replay_from_log(const ReplaySource& source, SessionCounts& sessions,
                                                  std::int64_t cursor, const Subscription& subscription,
                                                  const SendFramed& send, ReplayStop& stop,
                                                  const BetweenTurns& between_turns = {});

}  // namespace tarnwheel
