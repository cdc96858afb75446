// replay_phase.cpp -- a session's replay from the event log and its hand-over to the hub.
//
// Why the hand-over neither repeats nor skips: the writer stores the event at hub position
// p under sequence first_seq + (p - first_position), in hub order. A read that reaches the
// end of the log has sent (or filtered out, or found before the cursor) every entry up to
// the log's newest one; if that entry is this run's, live streaming starts at its hub
// position plus one. If the log holds nothing of this run, every position below the
// writer's progress read before the read began is either in the log or lost to a gap, and
// streaming starts there. A position the hub no longer holds reaches the session as
// Lagged, like any gap.
//
// A cursor beyond the log's newest entry means "from now" (cursor_start): the hand-over is
// then the position at which the session subscribed, never the log's end. Why: the log
// writer appends an event some time after the hub published it, so an event published
// just after the subscription may or may not be in the log when the replay reads it; it is
// below the cursor either way, and a hand-over after the log's newest entry would skip it
// when the writer was quick and send it live when the writer was slow. From the
// subscription on, every event is sent, whatever the timing.
#include "ws_server/replay_phase.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fleet/positions.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "replay/event_log.hpp"
#include "replay/writer.hpp"
#include "tarnwheel/scoped_hook.hpp"

namespace tarnwheel {

namespace asio = boost::asio;

namespace {

// One turn of a replaying session: what it reads and frames before it writes. Why turns,
// and why they are small: replays compete with live sessions for the same worker threads.
// Turns are taken one at a time across all replaying sessions, in the order asked for (a
// strand), so replays together occupy at most one worker at a time, each gets an equal
// share, and a live session waits behind at most one turn (tens of microseconds). The
// bounds also keep a replay's memory to one chunk, whatever its filter (unwanted entries
// count against the bound too).
constexpr std::size_t CHUNK_ENTRIES = 64;
// How often a held cursor looks at the log again (see replay_from_log).
constexpr std::chrono::milliseconds CURSOR_HOLD_POLL{10};
constexpr std::size_t CHUNK_BYTES = 64 * 1024;

}  // namespace

// Why a replaying session pauses after each turn while live sessions run: turns taken
// back to back would keep one worker busy with replays for as long as any replay runs,
// which on a host whose cores the live sessions need is live latency lost. After a turn
// that used w of a worker's time, a session waits (2n - 1) w with n sessions replaying, so
// that replays together use at most about half of one worker's time, shared equally. With
// no live session there is nobody to protect, and replays run flat out.
//
// w counts only the work, never a wait: a turn's length measured by the clock would take in
// the time its write waited for a slow client (then paused twenty times that with ten
// replays: slow readers starved, and one that left was noticed a minute later) and the
// time the thread was preempted by other processes.
std::chrono::steady_clock::duration pause_after(const SessionCounts& sessions, std::chrono::steady_clock::duration work) {
  const std::int64_t replaying = std::max<std::int64_t>(sessions.replaying.load(std::memory_order_relaxed), 1);
  if (sessions.running.load(std::memory_order_relaxed) <= replaying) return {};
  return work * (2 * replaying - 1);
}

// The worker time a turn's write is counted for, from how long it took and the worker time
// of reading and framing the same chunk. The write runs in the session, which may suspend
// it until the client's socket has room, so the time it took is work only while the
// client keeps up; beyond that it is waiting. A write copies the chunk's bytes into the
// socket once, while reading and framing them read, checked, decoded and copied them: for
// a client that keeps up, measured per turn of 64 events on loopback, writes took 26-28 µs
// against 22-28 µs of reading for plain JSON, and 33-46 µs against 136-176 µs for zstd
// frames. So a write counts for what it took, but never for more than twice the reading.
std::chrono::steady_clock::duration write_cost(std::chrono::steady_clock::duration took,
                                               std::chrono::nanoseconds reading) noexcept {
  return std::min<std::chrono::steady_clock::duration>(took, 2 * reading);
}

namespace {

// The CPU time the calling thread has used: the worker time of a stretch of code that
// does not suspend, read before and after it.
std::chrono::nanoseconds thread_cpu() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The hub position live streaming continues from, after a read that reached the end.
std::uint64_t handover_position(const replay::ReadEnd& end, const replay::RunOrigin& origin,
                                std::uint64_t writer_progress) {
  if (end.last_in_log && end.last_in_log->seq >= origin.first_seq)
    return end.last_in_log->seq - origin.first_seq + origin.first_position + 1;
  return writer_progress;
}

}  // namespace

CursorStart cursor_start(std::int64_t cursor, std::optional<std::int64_t> newest_key) noexcept {
  return newest_key && *newest_key >= cursor ? CursorStart::replay : CursorStart::from_now;
}

void ReplayStop::request() noexcept {
  requested_ = true;
  if (pausing_ != nullptr) pausing_->cancel();
}

asio::awaitable<void> ReplayStop::pause(std::chrono::steady_clock::duration duration) {
  if (requested_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  const ScopedHook hook(pausing_, timer);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled: stopped
}

asio::awaitable<std::variant<Handover, Ending>> replay_from_log(const ReplaySource& source, SessionCounts& sessions,
                                                                std::int64_t cursor, std::uint64_t subscribed,
                                                                ReplaySink& sink, ReplayStop& stop) {
  metrics::Gauge& replaying = metrics::replay_sessions();
  replaying.inc();
  sessions.replaying.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    metrics::Gauge& g;
    SessionCounts& sessions;
    ~Done() {
      sessions.replaying.fetch_sub(1, std::memory_order_relaxed);
      g.dec();
    }
  } done{replaying, sessions};
  // What a stop returns: the session noted its own cause (the hang-up) before it asked.
  const auto stopped = [] { return Ending::failed("client closed the connection"); };

  const auto home = co_await asio::this_coro::executor;
  Handover out;
  replay::ReadPosition from(replay::Key{cursor, 0});
  Batch batch;
  // A cursor beyond a fleet reader's log, held: until when, and the heartbeats read before.
  std::optional<std::chrono::steady_clock::time_point> hold_until;
  std::uint64_t beats_before = 0;
  for (bool first = true;; first = false) {
    if (stop.requested()) co_return stopped();
    std::optional<Ending> end = co_await sink.between_turns();
    if (end) co_return std::move(*end);
    // Wait for this session's turn (and let the others of this thread run meanwhile).
    co_await asio::post(source.turns ? source.turns : home, asio::use_awaitable);
    const auto read_start = thread_cpu();
    const std::uint64_t progress = source.positions ? source.positions->next_position() : source.writer->next_position();
    batch.clear();
    Region region = batch.open();
    std::string failure;
    bool unreadable = false;
    const Subscription& subscription = sink.subscription();
    auto read = source.log->read(from, CHUNK_ENTRIES, CHUNK_BYTES, [&](const replay::Key&, std::string_view value) {
      if (!failure.empty()) return;
      auto entry = replay::decode_value(value);
      if (!entry) {
        failure = "event log entry unreadable: " + entry.error().message;
        unreadable = true;
        return;
      }
      if (!subscription.wants(entry->did, entry->collection)) return;
      if (Result<void> framed = subscription.frame_text(entry->json, batch, region); !framed)
        failure = framed.error().message;
    });
    const auto reading = thread_cpu() - read_start;
    if (source.turns) co_await asio::post(home, asio::use_awaitable);  // the turn ends here
    if (!read || unreadable) {
      // The log, not the subscriber, failed: the operator must hear of it.
      if (!read) failure = read.error().message;
      log::error(log::target::replay, "event log read failed", {{"err", log::Disp{failure}}});
    }
    if (!failure.empty()) co_return Ending::failed(std::move(failure));
    if (stop.requested()) co_return stopped();
    if ((first || hold_until) && read->visited == 0 && read->at_end) {
      const std::optional<std::int64_t> newest =
          read->last_in_log ? std::optional<std::int64_t>(read->last_in_log->run_max) : std::nullopt;
      if (cursor_start(cursor, newest) == CursorStart::from_now) {
        if (source.positions && source.cursor_hold.count() > 0) {
          const auto now = std::chrono::steady_clock::now();
          if (!hold_until) {
            hold_until = now + source.cursor_hold;
            beats_before = source.positions->beats();
          }
          // The second heartbeat read since the hold began was sent after it began.
          const bool fleet_behind_cursor =
              source.positions->beats() >= beats_before + 2 && source.positions->front() < cursor;
          if (now < *hold_until && !fleet_behind_cursor) {
            co_await stop.pause(CURSOR_HOLD_POLL);
            from = replay::ReadPosition(replay::Key{cursor, 0});
            continue;
          }
        }
        out.position = subscribed;
        co_return out;
      }
    }
    // Entries passed over (retention took them from under a slow reader, or they were
    // damaged) are this subscriber's gap, reported as the live path reports one.
    if (const std::uint64_t gap = read->trimmed + read->damaged; gap > 0) sink.lagged(gap);
    std::chrono::steady_clock::duration writing{};
    if (region.messages() > 0) {
      const auto write_start = std::chrono::steady_clock::now();
      end = co_await sink.send(batch, region);
      if (end) co_return std::move(*end);
      writing = write_cost(std::chrono::steady_clock::now() - write_start, reading);
      out.replayed += region.messages();
      metrics::replay_events_replayed_total().add(region.messages());
    }
    if (read->at_end) {
      out.position = source.positions ? source.positions->handover(*read, progress)
                                      : handover_position(*read, source.writer->origin(), progress);
      co_return out;
    }
    if (const auto wait = pause_after(sessions, reading + writing); wait.count() > 0) co_await stop.pause(wait);
  }
}

}  // namespace tarnwheel
