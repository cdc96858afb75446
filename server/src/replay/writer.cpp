// writer.cpp -- the event log writer: hub -> batch -> one append, on its own thread.
//
// The writer is one more hub receiver, so the translator and the subscribers never wait
// for it: when it falls further behind than the hub holds, the hub reports the gap, the
// writer counts it, warns with the number missed and carries on with what is retained.
// Disk writes happen on this thread only; a second coroutine on the same thread syncs
// (at most `sync_interval` after an append) and trims by age.
#include "replay/writer.hpp"

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "metrics.hpp"

namespace tarnwheel::replay {
namespace {

namespace asio = boost::asio;

// A batch is one append (one write): everything already waiting in the hub, up to these
// bounds, so that a burst costs one write per thousand events while a single event is appended
// at once.
constexpr std::size_t MAX_BATCH_EVENTS = 1024;
constexpr std::size_t MAX_BATCH_BYTES = std::size_t{4} << 20;
// How far ahead of the daemon's clock an event's time_us may be and still order the log.
// Why: the order key is the running maximum of time_us, so one event stamped far in the
// future would hold every later key at its time: every resume would replay everything
// logged since, and retention by age would stop. Five minutes is far beyond any sane skew
// between the translator's clock and the daemon's, and bounds what a stamp within it can
// do to those five minutes.
constexpr std::int64_t FUTURE_MARGIN_US = 5 * 60 * 1'000'000LL;
// The shortest time between two appends. An append costs a few system calls whatever it
// holds, so at a low rate one event per append would cost tens of microseconds each;
// gathering for a few milliseconds makes it a few. The hub holds far more than this (4096
// events are 27 ms at 150,000 events/s), and it adds nothing to what a crash can take
// beyond those milliseconds.
constexpr std::chrono::milliseconds MIN_APPEND_INTERVAL{5};
// How often what was appended is synced (the most a power loss can take), and how often
// the log is trimmed by age.
constexpr std::chrono::seconds TICK{1};

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void register_replay_metrics() {
  metrics::replay_events_written_total().add(0);
  metrics::replay_writer_gap_events_total().add(0);
  metrics::replay_sessions().get();
  metrics::replay_events_replayed_total().add(0);
  metrics::replay_entries_damaged_total().add(0);
  metrics::replay_future_events_total().add(0);
  metrics::replay_log_set_aside_total().add(0);
}

Result<std::unique_ptr<LogWriter>> LogWriter::start(EventLog& log, const HubSender& hub, const ReplayOptions& options,
                                                    std::optional<LogFollower> follower) {
  auto stats = log.stats();
  if (!stats) return std::move(stats).error();
  HubReceiver receiver = hub.subscribe();
  const RunOrigin origin{stats->last ? stats->last->seq + 1 : 0, receiver.position()};
  const std::int64_t run_max = stats->last ? stats->last->run_max : std::numeric_limits<std::int64_t>::min();
  std::unique_ptr<LogWriter> w(new LogWriter(log, options, origin, run_max));
  w->follower_ = std::move(follower);

  // Every replay metric exists from here on, and only when replay is configured.
  register_replay_metrics();
  w->update_gauges();
  log::info(log::target::replay, "event log opened",
            {{"path", log::Disp{log.path()}},
             {"events", stats->events},
             {"oldest_time_us", stats->oldest_time_us.value_or(0)}});

  // Intake waits for the writer as for the dispatchers when it falls behind for want of
  // CPU, so that the log has no hole while the disk keeps up.
  w->pacer_ = hub.pacer(receiver.position());
  w->receiver_.emplace(std::move(receiver));
  asio::co_spawn(w->ioc_, w->write_loop(), asio::detached);
  asio::co_spawn(w->ioc_, w->tick_loop(), asio::detached);
  w->thread_ = std::thread([raw = w.get()] { raw->ioc_.run(); });
  return w;
}

LogWriter::LogWriter(EventLog& log, const ReplayOptions& options, RunOrigin origin, std::int64_t run_max)
    : log_(log), options_(options), origin_(origin), run_max_(run_max), position_(origin.first_position),
      next_position_(origin.first_position) {
  batch_.reserve(MAX_BATCH_EVENTS);
}

LogWriter::~LogWriter() {
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
  // What the hub still holds for the writer (the daemon stops: nothing new comes) goes in
  // too, the outcome taken before a gathering pause included.
  while (append_ready() == Appended::some) {
  }
  receiver_.reset();
  report_held_back(log::LimitedRecord::Clock::time_point::max());
  if (auto r = log_.sync(); !r)
    log::error(log::target::replay, "event log sync failed", {{"err", log::Disp{r.error().message}}});
}

// Waits for the hub, gathers for at most MIN_APPEND_INTERVAL, appends: the loop of the
// writer's whole life. Returns when the hub closes (never, in the daemon).
asio::awaitable<void> LogWriter::write_loop() {
  asio::steady_timer gather(ioc_);
  const std::chrono::steady_clock::duration interval =
      follower_ ? std::chrono::steady_clock::duration(follower_->gather) : MIN_APPEND_INTERVAL;
  auto last_append = std::chrono::steady_clock::now();
  for (;;) {
    held_ = co_await receiver_->recv();
    if (std::chrono::steady_clock::now() < last_append + interval) {
      gather.expires_at(last_append + interval);
      co_await gather.async_wait(asio::use_awaitable);
    }
    last_append = std::chrono::steady_clock::now();
    if (append_ready() == Appended::closed) co_return;
  }
}

// Appends the held outcome and what the hub has ready after it, up to one batch, then
// deals with size.
LogWriter::Appended LogWriter::append_ready() {
  std::size_t bytes = 0;
  std::uint64_t missed = 0;
  bool closed = false;
  std::optional<RecvOutcome> next = std::move(held_);
  held_.reset();
  if (!next) next = receiver_->try_recv();
  if (!next) return Appended::nothing;
  const std::int64_t latest_trusted = now_us() + FUTURE_MARGIN_US;
  while (next) {
    if (auto* lag = std::get_if<Lagged>(&*next)) {
      missed += lag->count;
      position_ += lag->count;
    } else if (std::holds_alternative<Closed>(*next)) {
      closed = true;
      break;
    } else {
      const EventRef& ev = std::get<EventRef>(*next);
      // The same JSON text the live subscribers are sent, computed once for all.
      const Result<std::string>& json = ev->json();
      if (json) {
        if (ev->event.time_us > latest_trusted) future(ev->event.time_us);
        else run_max_ = std::max(run_max_, ev->event.time_us);
        batch_.push_back({encode_key(run_max_, origin_.first_seq + (position_ - origin_.first_position)),
                          encode_value({ev->event, *json, {}})});
        bytes += batch_.back().value.size();
      } else {
        ++missed;  // no subscriber can be sent it either
      }
      ++position_;
    }
    if (batch_.size() == MAX_BATCH_EVENTS || bytes >= MAX_BATCH_BYTES) break;
    next = receiver_->try_recv();
  }
  if (!batch_.empty()) {
    std::size_t appended = 0;
    auto r = log_.append(batch_, &appended);
    if (appended > 0) {
      metrics::replay_events_written_total().add(appended);
      dirty_ = true;
      if (follower_) follower_->appended(std::span<PendingEntry>(batch_.data(), appended));
    }
    if (!r) {
      // Counted as a gap like any event not logged, and written as its own record: the
      // lag record is for events the hub took from the writer.
      metrics::replay_writer_gap_events_total().add(batch_.size() - appended);
      if (append_failures_.admit())
        log::error(log::target::replay, "event log append failed", {{"err", log::Disp{r.error().message}}});
    }
    batch_.clear();
  }
  if (missed > 0) {
    log::warn(log::target::replay, "event log writer lagged, events not logged; continuing", {{"missed", missed}});
    metrics::replay_writer_gap_events_total().add(missed);
  }
  next_position_.store(position_, std::memory_order_release);
  pacer_.advance(receiver_->position());
  // Per batch only what reads no file: the size check and the size gauges. The
  // oldest time_us is refreshed when a trim moved it, and once a second.
  EventLog::Size size = log_.size();
  if (size.bytes > options_.max_bytes) {
    trim(std::numeric_limits<std::int64_t>::min());
    size = log_.size();
  }
  metrics::replay_log_events().set(static_cast<std::int64_t>(size.events));
  metrics::replay_log_bytes().set(static_cast<std::int64_t>(size.bytes));
  return closed ? Appended::closed : Appended::some;
}

// Syncs what was appended since the last sync, trims by age and refreshes the gauges.
asio::awaitable<void> LogWriter::tick_loop() {
  asio::steady_timer timer(ioc_);
  const auto retention = static_cast<std::int64_t>(
      std::min<std::uint64_t>(options_.retention_seconds, std::numeric_limits<std::int64_t>::max() / 1'000'000));
  // The first trim at once: what retention removed inside the oldest file before a
  // restart is removed again before the first second is out.
  for (;;) {
    trim(now_us() - retention * 1'000'000);
    update_gauges();
    report_held_back(log::LimitedRecord::Clock::now());
    timer.expires_after(TICK);
    co_await timer.async_wait(asio::use_awaitable);
    if (dirty_) {
      dirty_ = false;
      if (auto r = log_.sync(); !r)
        log::error(log::target::replay, "event log sync failed", {{"err", log::Disp{r.error().message}}});
    }
  }
}

// An event stamped beyond FUTURE_MARGIN_US: logged and sent, but in the order key's place
// the running maximum stays as it was.
void LogWriter::future(std::int64_t time_us) {
  metrics::replay_future_events_total().add(1);
  if (future_stamps_.admit())
    log::warn(log::target::replay, "event time_us far ahead of the clock, not used to order the event log",
              {{"time_us", time_us}, {"now_us", now_us()}});
}

// The counts of records held back whose second is over by `now` (all, at the end).
void LogWriter::report_held_back(log::LimitedRecord::Clock::time_point now) {
  append_failures_.catch_up(now);
  future_stamps_.catch_up(now);
}

void LogWriter::trim(std::int64_t min_run_max) {
  auto removed = log_.trim(min_run_max, options_.max_bytes);
  if (!removed) log::error(log::target::replay, "event log trim failed", {{"err", log::Disp{removed.error().message}}});
  else if (*removed > 0) update_gauges();
}

void LogWriter::update_gauges() {
  auto stats = log_.stats();
  if (!stats) return;
  metrics::replay_log_events().set(static_cast<std::int64_t>(stats->events));
  metrics::replay_log_bytes().set(static_cast<std::int64_t>(stats->bytes));
  metrics::replay_log_oldest_time_us().set(stats->oldest_time_us.value_or(0));
}

}  // namespace tarnwheel::replay
