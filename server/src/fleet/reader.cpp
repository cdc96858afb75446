// reader.cpp -- the reader's side of the fleet: XREAD -> hub -> log, on a thread of its own.
//
// Per XREAD (up to a quarter of the hub's ring of entries): every entry is checked against
// the sequence and epoch of the one before, published into the hub with its JSON text
// taken from the stored value (never encoded again), and the whole batch is appended to
// the log in one transaction after the receivers were woken. A jump in the sequence is
// logged, counted and put into the hub as a gap, so every subscriber streaming live
// meets it where it happened, as it meets a lag of its own.
#include "fleet/reader.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "metrics.hpp"
#include "published_event.hpp"
#include "replay/entry.hpp"
#include "replay/writer.hpp"

namespace tarnwheel::fleet {
namespace {

constexpr std::chrono::milliseconds FIRST_BACKOFF{100};
constexpr std::chrono::milliseconds MAX_BACKOFF{5000};
constexpr std::chrono::milliseconds COMMAND_TIMEOUT{5000};
constexpr std::chrono::seconds TICK{1};
// Intake waits while a dispatcher is more than half the ring behind, as the translator
// client's does; one that has not moved for this long is left out (hub.hpp, HubPacer).
constexpr std::chrono::milliseconds PACE_STALL{100};
constexpr std::chrono::milliseconds PACE_POLL{1};

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How long one XREAD blocks and how often the heartbeat is looked at: a sixth of the
// staleness bound, so that staleness is seen within it, between 10 and 250 ms.
std::chrono::milliseconds poll_period(std::uint64_t stale_after_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(stale_after_ms / 6, 10, 250));
}

const redisReply* field(const redisReply& fields, std::string_view name) {
  if (fields.type != REDIS_REPLY_ARRAY) return nullptr;
  for (std::size_t i = 0; i + 1 < fields.elements; i += 2)
    if (reply_text(*fields.element[i]) == name) return fields.element[i + 1];
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Reader>> Reader::start(replay::EventLog& log, const HubSender& hub,
                                              const replay::ReplayOptions& replay, const FleetOptions& options) {
  auto stats = log.stats();
  if (!stats) return std::move(stats).error();
  HubReceiver holder = hub.subscribe();
  const std::optional<std::uint64_t> epoch = stats->last ? load_epoch(log.path()) : std::nullopt;
  std::unique_ptr<Reader> r(new Reader(log, hub, std::move(holder), replay, options, stats->last, epoch));

  // The replay metrics, as the log writer makes them on a writer, and the reader's own.
  replay::register_replay_metrics();
  metrics::fleet_redis_connected().set(0);
  metrics::fleet_lag_events().set(0);
  metrics::fleet_lag_seconds().set(0);
  metrics::fleet_gaps_total().add(0);
  metrics::fleet_gap_events_total().add(0);
  metrics::fleet_received_total().add(0);
  log::info(log::target::replay, "event log opened",
            {{"path", log::Disp{log.path()}},
             {"events", stats->events},
             {"oldest_time_us", stats->oldest_time_us.value_or(0)}});
  log::info(log::target::fleet, "fleet reader starting",
            {{"stream", log::Disp{options.stream}},
             {"from_seq", stats->last ? static_cast<std::int64_t>(stats->last->seq) : -1},
             {"epoch", epoch.value_or(0)}});
  r->tick();
  r->thread_ = std::thread([raw = r.get()] { raw->run(); });
  return r;
}

Reader::Reader(replay::EventLog& log, HubSender hub, HubReceiver holder, const replay::ReplayOptions& replay,
               const FleetOptions& options, std::optional<replay::Key> last, std::optional<std::uint64_t> epoch)
    : log_(log),
      hub_(std::move(hub)),
      holder_(std::move(holder)),
      replay_(replay),
      options_(options),
      read_count_(std::clamp<std::size_t>(hub_.capacity() / 4, 1, 1024)),
      read_count_text_(std::to_string(read_count_)),
      block_ms_text_(std::to_string(poll_period(options.stale_after_ms).count())),
      link_(options, COMMAND_TIMEOUT),
      positions_(holder_.position()),
      last_(last),
      epoch_(epoch),
      resume_(resume_id(last)),
      next_position_(holder_.position()),
      news_at_ms_(0) {
  batch_.reserve(read_count_);
  news_at_ms_.store(now_steady_ms(), std::memory_order_relaxed);
}

Reader::~Reader() { stop(); }

void Reader::stop() {
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  link_.interrupt();
  thread_.join();
  append_batch();
  if (auto r = log_.sync(); !r)
    log::error(log::target::replay, "event log sync failed", {{"err", log::Disp{r.error().message}}});
}

std::int64_t Reader::now_steady_ms() const noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string_view> Reader::unhealthy() const noexcept {
  if (!connected_.load(std::memory_order_acquire)) return "fleet redis unreachable";
  const std::int64_t quiet = now_steady_ms() - news_at_ms_.load(std::memory_order_acquire);
  if (quiet > static_cast<std::int64_t>(options_.stale_after_ms)) return "fleet stream stale";
  if (!caught_up_.load(std::memory_order_acquire)) return "fleet catching up";
  return std::nullopt;
}

// Connects, reads, publishes, appends: the thread's whole life. An outage is logged once
// when it begins and once when it ends; subscribers stay connected meanwhile, and the
// reader continues from its newest entry when Redis is back.
void Reader::run() {
  std::chrono::milliseconds backoff = FIRST_BACKOFF;
  bool out = false;
  const auto outage = [&](std::string_view message, const Error& e) {
    connected_.store(false, std::memory_order_release);
    metrics::fleet_redis_connected().set(0);
    if (!out) log::warn(log::target::fleet, message, {{"err", log::Disp{e.message}}});
    out = true;
  };
  while (!stop_.load(std::memory_order_acquire)) {
    if (!link_.connected()) {
      if (Result<void> ready = link_.connect(); !ready) {
        if (link_.interrupted()) break;
        outage("fleet redis unreachable, retrying", ready.error());
        for (auto until = std::chrono::steady_clock::now() + backoff;
             std::chrono::steady_clock::now() < until && !stop_.load(std::memory_order_acquire);)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        backoff = std::min(backoff * 2, MAX_BACKOFF);
        tick();
        continue;
      }
      log::info(log::target::fleet, "connected to fleet redis",
                {{"redis", log::Disp{link_.where()}}, {"resume_after", log::Disp{resume_}}});
      metrics::fleet_redis_connected().set(1);
      connected_.store(true, std::memory_order_release);
      backoff = FIRST_BACKOFF;
      out = false;
      next_poll_ = {};
    }
    if (Result<void> read = read_once(); !read) {
      link_.disconnect();
      if (link_.interrupted()) break;
      outage("fleet redis connection lost, retrying", read.error());
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_poll_) poll_heartbeat();
    tick();
  }
}

Result<void> Reader::read_once() {
  const std::string_view args[] = {"XREAD", "COUNT", read_count_text_, "BLOCK", block_ms_text_,
                                   "STREAMS", options_.stream, resume_};
  Result<Reply> reply = link_.command(args);
  if (!reply) return std::move(reply).error();
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_NIL) {
    caught_up_.store(true, std::memory_order_release);
    return {};
  }
  if (r.type == REDIS_REPLY_ERROR) return Error(fmt::format("XREAD {}: {}", options_.stream, reply_text(r)));
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 1 || r.element[0]->type != REDIS_REPLY_ARRAY ||
      r.element[0]->elements != 2 || r.element[0]->element[1]->type != REDIS_REPLY_ARRAY)
    return Error("XREAD: a reply of an unexpected shape");
  const redisReply& entries = *r.element[0]->element[1];
  wait_for_dispatchers();
  for (std::size_t i = 0; i < entries.elements; ++i) take_entry(*entries.element[i]);
  hub_.wake_receivers();
  append_batch();
  if (entries.elements > 0) news_at_ms_.store(now_steady_ms(), std::memory_order_release);
  update_lag();
  caught_up_.store(entries.elements < read_count_, std::memory_order_release);
  return {};
}

// One entry: continuity checked, published, queued for the log.
void Reader::take_entry(const redisReply& entry) {
  if (entry.type != REDIS_REPLY_ARRAY || entry.elements != 2) return;
  const std::string_view id = reply_text(*entry.element[0]);
  if (!id.empty()) resume_ = std::string(id);
  const std::optional<replay::Key> key = key_of_stream_id(id);
  const redisReply* value = field(*entry.element[1], "v");
  const redisReply* epoch_field = field(*entry.element[1], "e");
  Result<replay::EntryView> view = value != nullptr ? replay::decode_value(reply_text(*value))
                                                    : Result<replay::EntryView>(Error("no value field"));
  if (!key || !view) {
    // Passed over; the sequence's jump at the next good entry reports it as lost.
    if (bad_entries_.admit())
      log::error(log::target::fleet, "fleet stream entry unreadable, passed over",
                 {{"id", log::Disp{id}}, {"err", log::Disp{view ? "not an ID of a log key" : view.error().message}}});
    return;
  }
  const std::optional<std::uint64_t> epoch =
      epoch_field != nullptr ? parse_epoch(reply_text(*epoch_field)) : std::nullopt;
  metrics::fleet_received_total().inc();

  // The first event this process takes always begins a run, also when it continues the
  // log's newest entry from an earlier run: entries of that run were never in this hub.
  bool new_run = !running_;
  if (last_) {
    if (epoch && epoch_ && *epoch != *epoch_) {
      log::error(log::target::fleet, "fleet stream holds a new history of the writer's log; continuing",
                 {{"from_epoch", *epoch_}, {"to_epoch", *epoch}, {"from", last_->seq}, {"to", key->seq}});
      metrics::fleet_gaps_total().inc();
      new_run = true;
    } else if (key->seq > last_->seq + 1) {
      gap(key->seq - last_->seq - 1, *key, "fleet stream gap, entries lost; continuing");
      new_run = true;
    } else if (key->seq <= last_->seq) {
      log::error(log::target::fleet, "fleet stream sequence went back; continuing",
                 {{"from", last_->seq}, {"to", key->seq}});
      metrics::fleet_gaps_total().inc();
      new_run = true;
    }
  }
  if (new_run) {
    positions_.begin_run(*key, next_position_);
    running_ = true;
  }

  Event ev;
  ev.did = std::string(view->did);
  ev.time_us = view->time_us;
  ev.kind = view->kind;
  if (view->collection) ev.commit.emplace().collection = std::string(*view->collection);
  hub_.send_published(std::make_shared<PublishedEvent>(std::move(ev), std::string(view->json)),
                      HubSender::Wake::later);
  ++next_position_;
  batch_.push_back({replay::encode_key(key->run_max, key->seq), std::string(reply_text(*value))});
  last_ = key;
  if (epoch && epoch != epoch_) {
    epoch_ = epoch;
    if (auto r = store_epoch(log_.path(), *epoch); !r)
      log::error(log::target::fleet, "cannot keep the fleet epoch", {{"err", log::Disp{r.error().message}}});
  }
}

// `missed` entries before `at` never came: logged, counted, and a gap in the hub.
void Reader::gap(std::uint64_t missed, const replay::Key& at, std::string_view why) {
  log::error(log::target::fleet, why, {{"from", last_->seq}, {"to", at.seq}, {"missed", missed}});
  metrics::fleet_gaps_total().inc();
  metrics::fleet_gap_events_total().add(missed);
  hub_.send_gap(missed, HubSender::Wake::later);
  ++next_position_;
}

// Appends what was published since the last append; a failure (a full disk) is logged at
// most once a second and counted as the log writer counts its own.
void Reader::append_batch() {
  if (!batch_.empty()) {
    std::size_t appended = 0;
    auto r = log_.append(batch_, &appended);
    if (appended > 0) {
      metrics::replay_events_written_total().add(appended);
      dirty_ = true;
    }
    if (!r) {
      metrics::replay_writer_gap_events_total().add(batch_.size() - appended);
      if (append_failures_.admit())
        log::error(log::target::replay, "event log append failed", {{"err", log::Disp{r.error().message}}});
    }
    batch_.clear();
    replay::EventLog::Size size = log_.size();
    if (size.bytes > replay_.max_bytes) {
      if (auto t = log_.trim(std::numeric_limits<std::int64_t>::min(), replay_.max_bytes); !t)
        log::error(log::target::replay, "event log trim failed", {{"err", log::Disp{t.error().message}}});
      size = log_.size();
    }
    metrics::replay_log_events().set(static_cast<std::int64_t>(size.events));
    metrics::replay_log_bytes().set(static_cast<std::int64_t>(size.bytes));
  }
  positions_.appended_up_to(next_position_);
}

void Reader::poll_heartbeat() {
  next_poll_ = std::chrono::steady_clock::now() + poll_period(options_.stale_after_ms);
  const std::string key = heartbeat_key(options_.stream);
  const std::string_view args[] = {"GET", key};
  Result<Reply> reply = link_.command(args);
  if (!reply) return;  // the next XREAD finds the link broken
  const std::optional<Heartbeat> h = decode_heartbeat(reply_text(**reply));
  if (!h || h == beat_) return;
  beat_ = h;
  news_at_ms_.store(now_steady_ms(), std::memory_order_release);
  update_lag();
  // What a held replay weighs its cursor against: the writer's newest entry, once this
  // reader has it (appended: batch_ is empty between reads).
  const bool same_history = !epoch_ || h->epoch == *epoch_;
  std::optional<std::int64_t> front;
  if (!h->newest) front = std::numeric_limits<std::int64_t>::min();
  else if (same_history && last_ && *last_ >= *h->newest) front = h->newest->run_max;
  positions_.heartbeat(front);
}

void Reader::update_lag() {
  if (!beat_ || !beat_->newest) return;
  if (!last_) {
    metrics::fleet_lag_events().set(static_cast<std::int64_t>(beat_->newest->seq + 1));
    return;
  }
  if (epoch_ && beat_->epoch != *epoch_) return;  // a new history: not comparable yet
  const replay::Key& newest = *beat_->newest;
  metrics::fleet_lag_events().set(newest.seq > last_->seq ? static_cast<std::int64_t>(newest.seq - last_->seq) : 0);
  metrics::fleet_lag_seconds().set(newest.run_max > last_->run_max ? (newest.run_max - last_->run_max) / 1'000'000 : 0);
}

// Once a second: sync what was appended, trim by age, refresh the log's gauges.
void Reader::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_tick_) return;
  next_tick_ = now + TICK;
  if (dirty_) {
    dirty_ = false;
    if (auto r = log_.sync(); !r)
      log::error(log::target::replay, "event log sync failed", {{"err", log::Disp{r.error().message}}});
  }
  const auto retention = static_cast<std::int64_t>(
      std::min<std::uint64_t>(replay_.retention_seconds, std::numeric_limits<std::int64_t>::max() / 1'000'000));
  if (auto t = log_.trim(now_us() - retention * 1'000'000, replay_.max_bytes); !t)
    log::error(log::target::replay, "event log trim failed", {{"err", log::Disp{t.error().message}}});
  if (auto stats = log_.stats()) {
    metrics::replay_log_events().set(static_cast<std::int64_t>(stats->events));
    metrics::replay_log_bytes().set(static_cast<std::int64_t>(stats->bytes));
    metrics::replay_log_oldest_time_us().set(stats->oldest_time_us.value_or(0));
  }
  append_failures_.catch_up();
  bad_entries_.catch_up();
}

void Reader::wait_for_dispatchers() {
  const std::uint64_t window = hub_.capacity() / 2;
  while (hub_.pacers_behind(std::chrono::steady_clock::now(), PACE_STALL) > window &&
         !stop_.load(std::memory_order_acquire))
    std::this_thread::sleep_for(PACE_POLL);
}

}  // namespace tarnwheel::fleet
