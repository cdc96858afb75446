// publisher.cpp -- the writer's side of the fleet: log -> pipelined XADDs -> Redis, with
// the heartbeat and the healing after a reconnect.
//
// Why the source is the log and not the hub: the log holds every event for as long as
// retention keeps it, so an outage of Redis costs nothing but time (the publisher resumes
// where the stream ends), and an entry is appended to the stream byte for byte as the
// writer logged it, under the same key, so every node's log holds the same bytes.
//
// Two states. Catching up (after every connect, or when Redis fell behind): the thread
// reads the log from where the stream ends, a pass of pipelined XADDs per round trip.
// Live (once a read reached the log's end): the log writer's thread, right after each
// append, writes that append's XADDs on the link, which no longer blocks, and reads the
// replies that have come; so an event costs the writer no thread wake-up and no read of
// the log. Measured at 2,000 events/s (bench/fleet/fleet_bench.py --only cpu), this took
// the writer's CPU per event from +52 % over no fleet to +24 %. The thread meanwhile beats,
// finishes a write the socket took only in part, and takes the link back when Redis fails
// or more than QUEUE_ENTRIES replies are awaited.
#include "fleet/publisher.hpp"

#include <poll.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fleet/stream_entry.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "replay/entry.hpp"

namespace tarnwheel::fleet {
namespace {

// While catching up, the log writer's appends wait in a queue for the end of the read
// (at most this much; beyond it they are read from the log again). Live, at most this
// many replies are awaited before the thread takes the link back. A pass takes 1024
// entries at most, so only a Redis slower than intake reaches either.
constexpr std::size_t QUEUE_ENTRIES = 8192;
constexpr std::size_t QUEUE_BYTES = std::size_t{8} << 20;
// One pass: at most this much of the log in one pipelined round trip. 1024 entries of
// 500 bytes are half a megabyte, a few milliseconds of Redis's time; a reader's XREAD
// is served between two passes.
constexpr std::size_t PASS_ENTRIES = 1024;
constexpr std::size_t PASS_BYTES = std::size_t{4} << 20;
// Reconnecting: the first pause, doubled up to the last.
constexpr std::chrono::milliseconds FIRST_BACKOFF{100};
constexpr std::chrono::milliseconds MAX_BACKOFF{5000};
// How long one reply may take (a pipelined pass's included).
constexpr std::chrono::milliseconds COMMAND_TIMEOUT{5000};
// How long the heartbeat key lives without being renewed: a writer gone for this long
// leaves no heartbeat behind.
constexpr const char* HEARTBEAT_TTL_MS = "60000";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The heartbeat's period: a third of the staleness bound, so that a reader sees two beats
// within it, and at most a second.
std::chrono::milliseconds beat_period(std::uint64_t stale_after_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(stale_after_ms / 3, 10, 1000));
}

// Where a stream that lacks everything should be seeded from: the whole log when it holds
// at most `max_len` entries, else about the newest `max_len` (by time, assuming an even
// rate over the log's span), since Redis keeps no more anyway.
replay::Key seed_start(const replay::LogStats& stats, std::uint64_t max_len) {
  const replay::Key everything{std::numeric_limits<std::int64_t>::min(), 0};
  if (!stats.last || stats.events <= max_len || !stats.oldest_time_us) return everything;
  const std::int64_t newest = stats.last->run_max;
  const long double span = static_cast<long double>(newest) - static_cast<long double>(*stats.oldest_time_us);
  if (span <= 0) return everything;
  const long double back = span * static_cast<long double>(max_len) / static_cast<long double>(stats.events);
  return replay::Key{newest - static_cast<std::int64_t>(back), 0};
}

bool is_duplicate(const redisReply& r) {
  return reply_text(r).find("equal or smaller than the target stream top item") != std::string_view::npos;
}

}  // namespace

Result<std::unique_ptr<Publisher>> Publisher::start(const replay::EventLog& log, const FleetOptions& options) {
  auto stats = log.stats();
  if (!stats) return std::move(stats).error();
  // An epoch names one history of the log: an empty log starts a new one (its sequence
  // starts again), so the epoch kept beside a log that has entries is reused.
  std::optional<std::uint64_t> epoch = stats->events > 0 ? load_epoch(log.path()) : std::nullopt;
  if (!epoch) {
    epoch = new_epoch();
    if (auto r = store_epoch(log.path(), *epoch); !r) return std::move(r).error();
  }
  std::unique_ptr<Publisher> p(new Publisher(log, options, *epoch));
  // Every writer metric exists from here on, and only in a fleet.
  metrics::fleet_redis_connected().set(0);
  metrics::fleet_appended_total().add(0);
  metrics::fleet_reappended_total().add(0);
  log::info(log::target::fleet, "fleet writer starting",
            {{"stream", log::Disp{options.stream}}, {"epoch", *epoch}, {"events", stats->events}});
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

Publisher::Publisher(const replay::EventLog& log, const FleetOptions& options, std::uint64_t epoch)
    : log_(log),
      options_(options),
      epoch_(epoch),
      epoch_text_(epoch_text(epoch)),
      max_len_text_(std::to_string(options.max_len)),
      heartbeat_key_(heartbeat_key(options.stream)),
      beat_(beat_period(options.stale_after_ms)),
      link_(options, COMMAND_TIMEOUT) {
  // Moving entries into the queue never allocates (appended() is noexcept).
  queue_.reserve(QUEUE_ENTRIES);
}

Publisher::~Publisher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  link_.interrupt();
  if (thread_.joinable()) thread_.join();
}

void Publisher::appended(std::span<replay::PendingEntry> entries) noexcept {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (live_) {
      send_live(entries);
      wake = leave_ || unflushed_;
    } else if (accepting_ && !overflowed_) {
      std::size_t bytes = 0;
      for (const replay::PendingEntry& e : entries) bytes += e.key.size() + e.value.size();
      if (queue_.size() + entries.size() > QUEUE_ENTRIES || queue_bytes_ + bytes > QUEUE_BYTES) {
        overflowed_ = true;
      } else {
        for (replay::PendingEntry& e : entries) queue_.push_back(std::move(e));
        queue_bytes_ += bytes;
      }
    }
  }
  if (wake) cv_.notify_one();
}

// While not accepting, the queue is empty: what the thread publishes next comes from the log.
void Publisher::set_accepting(bool accepting) {
  std::lock_guard lk(mu_);
  accepting_ = accepting;
  queue_.clear();
  queue_bytes_ = 0;
  overflowed_ = false;
}

bool Publisher::stopping() {
  std::lock_guard lk(mu_);
  return stop_;
}

void Publisher::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return stop_; });
}

// Connects, heals, catches up, goes live: the thread's whole life. An outage is logged
// once when it begins and once when it ends, not at every attempt.
void Publisher::run() {
  std::chrono::milliseconds backoff = FIRST_BACKOFF;
  bool out = false;  // in an outage that has been logged
  const auto outage = [&](std::string_view message, const Error& e) {
    metrics::fleet_redis_connected().set(0);
    if (!out) log::warn(log::target::fleet, message, {{"err", log::Disp{e.message}}});
    out = true;
  };
  while (!stopping()) {
    if (!link_.connected()) {
      // What was queued before this point is read from the log: the resync below decides
      // where the stream ends, and the log is read from there.
      set_accepting(false);
      Result<void> ready = link_.connect();
      if (ready) {
        set_accepting(true);
        ready = resync();
      }
      if (!ready) {
        set_accepting(false);
        link_.disconnect();
        if (link_.interrupted()) break;
        outage("fleet redis unreachable, retrying", ready.error());
        wait(std::chrono::steady_clock::now() + backoff);
        backoff = std::min(backoff * 2, MAX_BACKOFF);
        continue;
      }
      log::info(log::target::fleet, "connected to fleet redis", {{"redis", log::Disp{link_.where()}}});
      metrics::fleet_redis_connected().set(1);
      backoff = FIRST_BACKOFF;
      out = false;
      next_beat_ = {};
    }
    Result<void> step;
    if (catching_up_) {
      Result<Pass> pass = from_log();
      if (pass && *pass == Pass::idle && !catching_up_) {
        Result<bool> live = go_live();
        if (!live) pass = std::move(live).error();
        else if (!*live) catching_up_ = true;
      }
      if (!pass) step = std::move(pass).error();
    } else {
      step = live_watch();
    }
    if (!step) {
      set_accepting(false);
      link_.disconnect();
      if (link_.interrupted()) break;
      outage("fleet redis connection lost, retrying", step.error());
    }
  }
}

// After a (re)connect: the stream's newest entry says where it ends; the pass goes on
// from the log's entry after it. What the stream lost (Redis restarted empty, a failover
// that lost acknowledged entries) is thus appended again from the log, as long as the log
// still holds it, and no more than max_len entries back.
Result<void> Publisher::resync() {
  pending_.clear();
  catching_up_ = true;
  const std::string_view last[] = {"XREVRANGE", options_.stream, "+", "-", "COUNT", "1"};
  Result<Reply> reply = link_.command(last);
  if (!reply) return std::move(reply).error();
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_ERROR) return Error(fmt::format("XREVRANGE {}: {}", options_.stream, reply_text(r)));
  auto stats = log_.stats();
  if (!stats) return std::move(stats).error();
  replay::Key start = seed_start(*stats, options_.max_len);
  std::optional<replay::Key> top;
  std::string top_epoch;
  if (r.type == REDIS_REPLY_ARRAY && r.elements == 1 && r.element[0]->type == REDIS_REPLY_ARRAY &&
      r.element[0]->elements == 2) {
    const redisReply& entry = *r.element[0];
    top = key_of_stream_id(reply_text(*entry.element[0]));
    const redisReply& fields = *entry.element[1];
    for (std::size_t i = 0; i + 1 < fields.elements; i += 2)
      if (reply_text(*fields.element[i]) == "e") top_epoch = reply_text(*fields.element[i + 1]);
  }
  if (top) {
    start = std::max(start, replay::Key{top->run_max, top->seq + 1});
    if (stats->last && *top > *stats->last) {
      // Nothing of the log up to the stream's top can be appended (IDs must grow); the log
      // goes on from beyond it.
      log::error(log::target::fleet, "fleet stream ends beyond this writer's event log (another writer, or a log "
                 "that lost its newest entries); appending from beyond the stream's end",
                 {{"stream_top_seq", top->seq}, {"stream_top_epoch", log::Disp{top_epoch}},
                  {"log_newest_seq", stats->last->seq}, {"epoch", epoch_}});
    }
  }
  from_ = replay::ReadPosition(start);
  log::info(log::target::fleet, "fleet stream position found",
            {{"stream_top_seq", top ? static_cast<std::int64_t>(top->seq) : -1},
             {"log_newest_seq", stats->last ? static_cast<std::int64_t>(stats->last->seq) : -1},
             {"from_run_max", start.run_max}});
  return {};
}

// An XADD of `key` on the pipeline (hiredis copies the command, so `value` may go).
void Publisher::queue_xadd(const replay::Key& key, std::string_view value) {
  const std::optional<std::string> id = stream_id(key);
  if (!id) {
    log::error(log::target::fleet, "log entry without a stream ID not appended", {{"seq", key.seq}});
    return;
  }
  const std::string_view args[] = {"XADD", options_.stream, "MAXLEN", "~", max_len_text_, *id,
                                   "v",    value,           "e",      epoch_text_};
  link_.append(args);
  pending_.push_back({key, std::chrono::steady_clock::now()});
}

// The heartbeat: the epoch, the log's newest key and the time, renewed every beat_. The
// log's stats read a file: not done under mu_.
std::string Publisher::heartbeat_text() const {
  Heartbeat h{epoch_, {}, now_ms()};
  if (auto stats = log_.stats()) h.newest = stats->last;
  return encode_heartbeat(h);
}

void Publisher::queue_heartbeat(std::chrono::steady_clock::time_point now, std::string_view heartbeat) {
  const std::string_view args[] = {"SET", heartbeat_key_, heartbeat, "PX", HEARTBEAT_TTL_MS};
  link_.append(args);
  pending_.push_back({std::nullopt, now});
  next_beat_ = now + beat_;
}

// A reply to `sent`. An entry Redis already holds (refused as not newer than the top) is
// passed over; any other refusal (a replica, out of memory) fails, and the link is made
// again.
Result<void> Publisher::check_reply(const Sent& sent, const redisReply& reply) {
  if (reply.type == REDIS_REPLY_ERROR) {
    if (!sent.key) return Error(fmt::format("SET: {}", reply_text(reply)));
    if (!is_duplicate(reply)) return Error(fmt::format("XADD: {}", reply_text(reply)));
    return {};
  }
  if (!sent.key) return {};
  metrics::fleet_appended_total().inc();
  if (acked_ && *sent.key <= *acked_) metrics::fleet_reappended_total().inc();
  else acked_ = sent.key;
  return {};
}

// Catching up: the log from from_, a pass's worth, in one pipelined round trip (with the
// heartbeat when due). The queue is emptied first, so that what it held is read from the
// log; when the read reaches the log's end, whatever was appended since is in the queue.
Result<Publisher::Pass> Publisher::from_log() {
  {
    std::lock_guard lk(mu_);
    queue_.clear();
    queue_bytes_ = 0;
    overflowed_ = false;
  }
  auto read = log_.read(from_, PASS_ENTRIES, PASS_BYTES,
                        [&](const replay::Key& key, std::string_view value) { queue_xadd(key, value); });
  if (!read) {
    // The log cannot be read now; the pass is tried again after a pause.
    log::error(log::target::fleet, "fleet writer cannot read the event log", {{"err", log::Disp{read.error().message}}});
    wait(std::chrono::steady_clock::now() + MAX_BACKOFF);
    return Pass::more;
  }
  if (read->trimmed > 0) {
    log::warn(log::target::fleet, "fleet writer fell behind the event log's retention; entries never appended",
              {{"missed", read->trimmed}});
  }
  if (Result<void> done = finish_pass(); !done) return std::move(done).error();
  if (!read->at_end) return Pass::more;
  catching_up_ = false;
  return Pass::idle;
}

// Sends what the pass queued (and the heartbeat when due) and takes every reply.
Result<void> Publisher::finish_pass() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_beat_) queue_heartbeat(now, heartbeat_text());
  std::optional<Error> refused;
  while (!pending_.empty()) {
    Result<Reply> reply = link_.take();
    if (!reply) return std::move(reply).error();
    if (Result<void> ok = check_reply(pending_.front(), **reply); !ok && !refused) refused = std::move(ok).error();
    pending_.pop_front();
  }
  if (refused) return std::move(*refused);
  return {};
}

// The log's end was reached: what the queue gathered meanwhile is sent, and from now on
// the log writer sends each append itself (send_live) while this thread beats.
Result<bool> Publisher::go_live() {
  if (Result<void> r = link_.set_blocking(false); !r) return std::move(r).error();
  std::lock_guard lk(mu_);
  if (overflowed_) {
    queue_.clear();
    queue_bytes_ = 0;
    overflowed_ = false;
    if (Result<void> r = link_.set_blocking(true); !r) return std::move(r).error();
    return false;
  }
  accepting_ = false;
  live_ = true;
  leave_ = false;
  unflushed_ = false;
  leave_failure_.reset();
  send_live(queue_);
  queue_.clear();
  queue_bytes_ = 0;
  return true;
}

// Under mu_, live: `entries` to Redis now. Those before from_ were sent already (read from
// the log before the publisher went live). Too many replies outstanding means Redis does
// not keep up: the thread takes the link back and catches up from the log.
void Publisher::send_live(std::span<replay::PendingEntry> entries) {
  if (Result<void> r = collect_replies(); !r) return leave_live(std::move(r).error());
  std::optional<replay::Key> last;
  for (const replay::PendingEntry& e : entries) {
    const std::optional<replay::Key> key = replay::decode_key(e.key);
    if (!key || *key < from_.key()) continue;
    queue_xadd(*key, e.value);
    last = key;
  }
  if (!last) return;
  from_ = replay::ReadPosition(replay::Key{last->run_max, last->seq + 1});
  if (Result<void> r = flush_live(); !r) return leave_live(std::move(r).error());
  if (pending_.size() > QUEUE_ENTRIES) leave_live(std::nullopt);
}

// Under mu_, live: writes what the socket takes now; the thread writes the rest when the
// socket has room again.
Result<void> Publisher::flush_live() {
  Result<bool> all = link_.flush();
  if (!all) return std::move(all).error();
  unflushed_ = !*all;
  return {};
}

// Under mu_: the live state ends (the thread is woken by the caller, or is the caller).
void Publisher::leave_live(std::optional<Error> failure) {
  live_ = false;
  leave_ = true;
  leave_failure_ = std::move(failure);
}

// Under mu_, live: reads what has come and checks it against what was sent.
// A read takes 16 KiB at most (some 500 replies): it reads again while the last read
// brought replies and some are still awaited.
Result<void> Publisher::collect_replies() {
  bool more = !pending_.empty();
  while (more) {
    if (Result<void> r = link_.pump(); !r) return r;
    more = false;
    while (!pending_.empty()) {
      Result<std::optional<Reply>> reply = link_.ready();
      if (!reply) return std::move(reply).error();
      if (!*reply) break;
      if (Result<void> ok = check_reply(pending_.front(), ***reply); !ok) return ok;
      pending_.pop_front();
      more = !pending_.empty();
    }
  }
  return {};
}

// Live: wakes for the heartbeat, or when the log writer ended the live state. Redis slow to
// answer (COMMAND_TIMEOUT) ends it as a failure; more outstanding than the queue's bound
// ends it as falling behind: the link is taken back, the replies awaited, and the log read
// from where the writer stopped sending.
Result<void> Publisher::live_watch() {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, next_beat_, [&] { return stop_ || leave_ || unflushed_; });
  if (stop_) return {};
  if (unflushed_ && !leave_) {
    // Waits for room without the lock (the log writer may write meanwhile), then writes.
    pollfd p{link_.fd(), POLLOUT, 0};
    lk.unlock();
    ::poll(&p, 1, static_cast<int>(beat_.count()));
    lk.lock();
    if (stop_) return {};
    if (!leave_)
      if (Result<void> r = flush_live(); !r) leave_live(std::move(r).error());
  }
  const auto now = std::chrono::steady_clock::now();
  if (!leave_) {
    if (now >= next_beat_) {
      lk.unlock();
      const std::string beat = heartbeat_text();
      lk.lock();
      if (stop_) return {};
      if (!leave_) {
        queue_heartbeat(now, beat);
        if (Result<void> r = flush_live(); !r) leave_live(std::move(r).error());
      }
    }
    if (!leave_) {
      if (Result<void> r = collect_replies(); !r) leave_live(std::move(r).error());
      else if (!pending_.empty() && now - pending_.front().at > COMMAND_TIMEOUT)
        leave_live(Error(fmt::format("{}: no reply within {} ms", link_.where(), COMMAND_TIMEOUT.count())));
    }
    if (!leave_) return {};
  }
  // The link is this thread's again.
  leave_ = false;
  unflushed_ = false;
  std::optional<Error> failure = std::exchange(leave_failure_, std::nullopt);
  accepting_ = true;
  lk.unlock();
  if (failure) return std::move(*failure);
  log::info(log::target::fleet, "fleet writer behind the event log, reading it", {{"from_seq", from_.key().seq}});
  if (Result<void> r = link_.set_blocking(true); !r) return r;
  catching_up_ = true;
  return finish_pass();
}

}  // namespace tarnwheel::fleet
