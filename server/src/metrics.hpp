// metrics.hpp -- the daemon's seven metrics in one process-wide registry, and the opt-in
// extended ones.
//
// Each accessor creates its metric on first use (once, safe under concurrent first use)
// and registers it; a metric never touched is absent from the exposition. Value changes
// are single atomic operations. A labelled metric creates the series for a label value
// the first time that value is selected; hot paths should keep the Counter& they selected.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwheel::metrics {

class Gauge {
 public:
  std::int64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }
  void set(std::int64_t x) noexcept { v_.store(x, std::memory_order_relaxed); }
  void inc() noexcept { v_.fetch_add(1, std::memory_order_relaxed); }
  void dec() noexcept { v_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

class Counter {
 public:
  std::uint64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }
  void inc() noexcept { v_.fetch_add(1, std::memory_order_relaxed); }
  void add(std::uint64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A counter with one label; the series for a value is created on first selection.
class CounterVec {
 public:
  virtual ~CounterVec() = default;
  virtual Counter& with(std::string_view label_value) = 0;
};

Gauge& subscribers_connected();          // tarnwheel_server_subscribers_connected
CounterVec& subscribers_total();         // tarnwheel_server_subscribers_total{outcome}
CounterVec& events_sent_total();         // tarnwheel_server_events_sent_total{compressed}
CounterVec& subscriber_dropouts_total(); // tarnwheel_server_subscriber_dropouts_total{reason}
Counter& subscriber_events_lagged_total();
Gauge& translator_connected();           // tarnwheel_server_translator_connected
CounterVec& bytes_sent_total();          // tarnwheel_server_bytes_sent_total{compressed}

// The event log behind replay; touched only when replay is configured, so absent otherwise.
Gauge& replay_log_events();              // tarnwheel_server_replay_log_events
Gauge& replay_log_bytes();               // tarnwheel_server_replay_log_bytes
Gauge& replay_log_oldest_time_us();      // tarnwheel_server_replay_log_oldest_time_us
Counter& replay_events_written_total();  // tarnwheel_server_replay_events_written_total
Counter& replay_writer_gap_events_total();
Gauge& replay_sessions();                // tarnwheel_server_replay_sessions
Counter& replay_events_replayed_total(); // tarnwheel_server_replay_events_replayed_total
Counter& replay_entries_damaged_total(); // tarnwheel_server_replay_entries_damaged_total
Counter& replay_future_events_total();   // tarnwheel_server_replay_future_events_total
Counter& replay_log_set_aside_total();   // tarnwheel_server_replay_log_set_aside_total

// The fleet ([fleet]); touched only when it is configured, so absent otherwise.
Gauge& fleet_redis_connected();          // tarnwheel_server_fleet_redis_connected
Gauge& fleet_lag_events();               // tarnwheel_server_fleet_lag_events (reader)
Gauge& fleet_lag_seconds();              // tarnwheel_server_fleet_lag_seconds (reader)
Counter& fleet_gaps_total();             // tarnwheel_server_fleet_gaps_total (reader)
Counter& fleet_gap_events_total();       // tarnwheel_server_fleet_gap_events_total (reader)
Counter& fleet_reappended_total();       // tarnwheel_server_fleet_reappended_total (writer)
Counter& fleet_appended_total();         // tarnwheel_server_fleet_appended_total (writer)
Counter& fleet_received_total();         // tarnwheel_server_fleet_received_total (reader)

// ---- extended metrics ([server.metrics] extended) ----
// What an operator needs to tell "connected but nothing flows" from "nothing wanted":
// events received from the translator, the hub's fill, the build and the start time. They
// are read from where they are kept at each gather, so nothing on the event path touches
// the registry for them. Absent from the exposition unless turned on.
struct ExtendedSources {
  std::function<std::uint64_t()> events_received;     // decoded frames from the translator
  std::function<std::uint64_t()> events_undecodable;  // frames that did not decode
  std::function<std::uint64_t()> hub_events;          // events the hub holds now
  std::function<std::uint64_t()> hub_bytes;           // bytes they hold
  std::uint64_t hub_capacity_events = 0;              // the most events the hub holds
  std::uint64_t hub_max_bytes = 0;                    // the most bytes they may hold
  std::string version;                                // the build_info series' label
  std::int64_t start_time_seconds = 0;                // Unix time the process started
};

// Turns the extended metrics on, reading `sources`, until the returned guard is destroyed:
// their families then have no series again and leave the exposition. The sources must
// stay valid while the guard lives. One guard at a time; a new one replaces the sources.
class ExtendedMetrics {
 public:
  explicit ExtendedMetrics(ExtendedSources sources);
  ~ExtendedMetrics();
  ExtendedMetrics(const ExtendedMetrics&) = delete;
  ExtendedMetrics& operator=(const ExtendedMetrics&) = delete;
};

// What subscribers send and the limits that protect the daemon from them. A series appears
// once something of its kind happened: with subscriber messages off only a query over a
// wanted-keys limit can make one (limit "wanted_dids" or "wanted_collections").
CounterVec& subscriber_messages_total();  // tarnwheel_server_subscriber_messages_total{kind}
CounterVec& subscriber_limit_refusals_total();  // tarnwheel_server_subscriber_limit_refusals_total{limit}

// The registry in the Prometheus text exposition format 0.0.4: families that have at
// least one series, sorted by name, series sorted by label value.
std::string encode_exposition();

// One metric family as read from the registry at one moment.
struct FamilySnapshot {
  struct Sample {
    std::string label_value;  // empty for an unlabelled metric
    std::variant<std::int64_t, std::uint64_t> value;
  };
  std::string name;
  std::string help;
  std::string_view type;   // "counter" or "gauge"
  std::string label_name;  // empty for an unlabelled metric
  std::vector<Sample> samples;
};

// Reads every registered family (each value read atomically, the set not as one moment).
std::vector<FamilySnapshot> gather();

// Writes `families` in the text format: families without samples left out, families
// sorted by name, samples sorted by label value.
std::string encode_exposition(std::vector<FamilySnapshot> families);

}  // namespace tarnwheel::metrics
