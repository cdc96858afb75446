// metrics.cpp -- the process-wide registry, the seven metrics, those of replay and the
// extended ones, and the Prometheus text exposition (format 0.0.4), which is written here
// and nowhere else.
//
// Each accessor holds its metric in a function-local static: the first touch constructs
// it (once, under the compiler's thread-safe static initialisation) and the constructor
// registers it. Value changes are lock-free atomics; a labelled metric looks its series
// up under a shared lock and creates a new one under the exclusive lock.
#include "metrics.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace tarnwheel::metrics {

namespace {

// A registered metric family: knows its name and how to read its current series.
class Collector {
 public:
  // Families are only ever destroyed as function-local statics at process exit; the registry keeps
  // plain pointers to them and never deletes one.
  virtual ~Collector() = default;
  // Returns a fresh snapshot on each call; Registry::gather calls it without holding the registry
  // mutex.
  virtual FamilySnapshot collect() const = 0;
  // Must be unique across the registry: add compares it with every collector already registered.
  virtual const std::string& name() const = 0;
};

// Holds non-owning pointers to collectors. Each family lives in a function-local static, and
// nothing here removes a pointer once it is added.
class Registry {
 public:
  static Registry& instance() {
    // Constructed on the first registration or gather, whichever comes first; thread-safe static
    // initialisation gives concurrent first callers one instance.
    static Registry registry;
    return registry;
  }

  // Adds `c` for the rest of the process. A name registered twice is a programming
  // error the program cannot recover from.
  void add(const Collector& c) {
    // The duplicate check is a linear scan by name. It runs once per family at first touch, so its
    // cost never reaches the value-update path.
    std::lock_guard lk(mu_);
    for (const Collector* existing : collectors_) {
      // The throw leaves the family's constructor, so the accessor's static counts as not
      // initialised and the next call tries the construction again.
      if (existing->name() == c.name())
        throw std::logic_error("Duplicate metrics collector registration attempted");
    }
    collectors_.push_back(&c);
  }

  std::vector<FamilySnapshot> gather() const {
    std::vector<const Collector*> collectors;
    {
      std::lock_guard lk(mu_);
      // The pointer list is copied under the lock and collected outside it. A collect() that takes
      // its family's lock or runs an extended reader never does so while holding mu_. A family
      // touched for the first time during a gather can register meanwhile.
      collectors = collectors_;
    }
    std::vector<FamilySnapshot> out;
    out.reserve(collectors.size());
    // Families are read one after another, so the result is not one consistent moment; the order
    // follows registration, and encode_exposition re-sorts by name.
    for (const Collector* c : collectors) out.push_back(c->collect());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<const Collector*> collectors_;
};

struct Desc {
  std::string name;
  std::string help;
};

class GaugeFamily final : public Collector {
 public:
  explicit GaugeFamily(Desc d) : desc_(std::move(d)) { Registry::instance().add(*this); }
  FamilySnapshot collect() const override {
    // One unlabelled sample, in the order name, help, type, label name, samples: empty label name,
    // empty label value, the gauge's signed value.
    return {desc_.name, desc_.help, "gauge", {}, {{{}, gauge.get()}}};
  }
  const std::string& name() const override { return desc_.name; }
  Gauge gauge;

 private:
  Desc desc_;
};

class CounterFamily final : public Collector {
 public:
  explicit CounterFamily(Desc d) : desc_(std::move(d)) { Registry::instance().add(*this); }
  FamilySnapshot collect() const override {
    // Same shape as the gauge, but the sample holds the counter's unsigned value.
    return {desc_.name, desc_.help, "counter", {}, {{{}, counter.get()}}};
  }
  const std::string& name() const override { return desc_.name; }
  Counter counter;

 private:
  Desc desc_;
};

// Is both the registered collector and the CounterVec handed to callers, so each accessor returns
// the very object it registered.
class LabelledCounterFamily final : public Collector, public CounterVec {
 public:
  LabelledCounterFamily(Desc d, std::string label) : desc_(std::move(d)), label_(std::move(label)) {
    Registry::instance().add(*this);
  }

  // The series for `value`, created at 0 on first selection. Series are never removed,
  // so the returned reference stays valid for the life of the process.
  Counter& with(std::string_view value) override {
    {
      // Fast path: a known value is found under the shared lock, so concurrent selections of
      // existing series do not block each other. std::less<> lets the string_view be looked up
      // without building a std::string.
      std::shared_lock lk(mu_);
      auto it = series_.find(value);
      if (it != series_.end()) return *it->second;
    }
    // Two threads that both missed can both reach here. The second try_emplace finds the first
    // one's entry (inserted is false) and returns that counter, so a value never gets two series.
    std::unique_lock lk(mu_);
    auto [it, inserted] = series_.try_emplace(std::string(value));
    // A new Counter starts at 0: the first with("ok") yields a series that reads 0 until it is
    // incremented.
    if (inserted) it->second = std::make_unique<Counter>();
    return *it->second;
  }

  FamilySnapshot collect() const override {
    // label_ is the one label name shared by every series; each sample carries only its value.
    FamilySnapshot f{desc_.name, desc_.help, "counter", label_, {}};
    std::shared_lock lk(mu_);
    f.samples.reserve(series_.size());
    // Samples come out in the map's key order. A value selected but never incremented still shows,
    // as 0.
    for (const auto& [value, counter] : series_) f.samples.push_back({value, counter->get()});
    return f;
  }
  const std::string& name() const override { return desc_.name; }

 private:
  Desc desc_;
  std::string label_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> series_;
};

// A family whose series are read from elsewhere at each gather (the extended metrics):
// none until a reader is set, so it stays out of the exposition until then.
class ReadFamily final : public Collector {
 public:
  using Read = std::function<std::vector<FamilySnapshot::Sample>()>;
  // The constructor registers the family at once, but collect yields no samples until set()
  // supplies a reader.
  ReadFamily(Desc d, std::string_view type, std::string label = {})
      : desc_(std::move(d)), type_(type), label_(std::move(label)) {
    Registry::instance().add(*this);
  }

  // Replaces the reader; an empty Read switches the family's series off.
  void set(Read read) {
    std::lock_guard lk(mu_);
    read_ = std::move(read);
  }

  FamilySnapshot collect() const override {
    // The reader is copied under the lock and called outside it. A slow reader never holds up
    // set(), and a set() during a collect does not destroy the function being run.
    Read read;
    {
      std::lock_guard lk(mu_);
      read = read_;
    }
    FamilySnapshot f{desc_.name, desc_.help, type_, label_, {}};
    // No reader means no samples, and encode_exposition then leaves the family out entirely.
    if (read) f.samples = read();
    return f;
  }
  const std::string& name() const override { return desc_.name; }

 private:
  Desc desc_;
  // A view of the literal "counter" or "gauge" passed by ExtendedFamilies, which lives for the
  // whole program.
  std::string_view type_;
  std::string label_;
  mutable std::mutex mu_;
  Read read_;
};

// The extended families, registered together on first use, in one place so that their
// names and help texts sit side by side.
struct ExtendedFamilies {
  // Eight families are registered together when ExtendedFamilies is first constructed; until then
  // none of these names is in the registry.
  ReadFamily events_received{{"tarnwheel_server_events_received_total",
                              "Events received from the translator (frames decoded into an event)"},
                             "counter"};
  ReadFamily events_undecodable{{"tarnwheel_server_events_undecodable_total",
                                 "Frames from the translator that did not decode into an event (skipped)"},
                                "counter"};
  ReadFamily hub_events{{"tarnwheel_server_hub_events", "Events the hub holds now"}, "gauge"};
  ReadFamily hub_bytes{{"tarnwheel_server_hub_bytes", "Bytes the events the hub holds now take"}, "gauge"};
  ReadFamily hub_capacity{{"tarnwheel_server_hub_capacity_events", "The most events the hub holds"}, "gauge"};
  ReadFamily hub_max_bytes{{"tarnwheel_server_hub_max_bytes", "The most bytes the hub's events may take (hub_max_bytes)"},
                           "gauge"};
  ReadFamily build_info{{"tarnwheel_server_build_info", "The build of tarnwheel-server: its version; always 1"},
                        "gauge", "version"};
  ReadFamily start_time{{"tarnwheel_server_start_time_seconds", "When the process started, in seconds since the Unix epoch"},
                        "gauge"};

  static ExtendedFamilies& instance() {
    static ExtendedFamilies families;
    return families;
  }

  // With a null `s`, every family gets an empty reader and drops out of the exposition. Otherwise
  // each reader captures copies of what it needs, so `s` need not outlive this call.
  void set(const ExtendedSources* s) {
    using Samples = std::vector<FamilySnapshot::Sample>;
    // An unset source function yields an empty Read, so only that family stays absent while the
    // others show.
    auto counter = [](std::function<std::uint64_t()> read) -> ReadFamily::Read {
      if (!read) return {};
      return [read = std::move(read)] { return Samples{{{}, read()}}; };
    };
    auto gauge = [](std::function<std::uint64_t()> read) -> ReadFamily::Read {
      if (!read) return {};
      return [read = std::move(read)] { return Samples{{{}, as_gauge(read())}}; };
    };
    // Values fixed when the guard is made (capacity, byte bound, version, start time) are captured
    // once instead of being read at each gather.
    auto constant = [](std::string label, std::int64_t value) -> ReadFamily::Read {
      return [label = std::move(label), value] { return Samples{{label, value}}; };
    };
    events_received.set(s ? counter(s->events_received) : nullptr);
    events_undecodable.set(s ? counter(s->events_undecodable) : nullptr);
    hub_events.set(s ? gauge(s->hub_events) : nullptr);
    hub_bytes.set(s ? gauge(s->hub_bytes) : nullptr);
    hub_capacity.set(s ? constant({}, as_gauge(s->hub_capacity_events)) : nullptr);
    hub_max_bytes.set(s ? constant({}, as_gauge(s->hub_max_bytes)) : nullptr);
    // build_info carries its information in the label: a version "x" is exposed as
    // tarnwheel_server_build_info{version="x"} 1.
    build_info.set(s ? constant(s->version, 1) : nullptr);
    start_time.set(s ? constant({}, s->start_time_seconds) : nullptr);
  }

  // Gauges are signed; a count beyond them (never met) shows as the largest.
  static std::int64_t as_gauge(std::uint64_t v) {
    // For example, v = 2^63 exceeds INT64_MAX (2^63 − 1) and is clamped to it, while v = 5 passes
    // through as 5.
    return v > std::uint64_t(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  }
};

// HELP text escaping of the text format: backslash and line feed.
void append_help(std::string& out, std::string_view text) {
  // HELP text is not quoted, so a double quote is written unchanged, and a line feed becomes the
  // two characters backslash and n.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// Label value escaping of the text format: backslash, double quote and line feed.
void append_label_value(std::string& out, std::string_view text) {
  // For example, the value a"b is written as a\"b between the surrounding quotes.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

}  // namespace

// Each accessor constructs its family on its first call, and that construction registers it; later
// calls return the same object without touching the registry.
Gauge& subscribers_connected() {
  static GaugeFamily f({"tarnwheel_server_subscribers_connected", "Currently-connected WS subscribers"});
  return f.gauge;
}

CounterVec& subscribers_total() {
  static LabelledCounterFamily f(
      {"tarnwheel_server_subscribers_total", "Lifetime count of subscriber connections"}, "outcome");
  return f;
}

CounterVec& events_sent_total() {
  static LabelledCounterFamily f({"tarnwheel_server_events_sent_total", "Events sent to subscribers"},
                                 "compressed");
  return f;
}

CounterVec& subscriber_dropouts_total() {
  static LabelledCounterFamily f(
      {"tarnwheel_server_subscriber_dropouts_total", "Subscribers disconnected by reason"}, "reason");
  return f;
}

// Callers add the size of the gap, so one lapping event can raise this by many.
Counter& subscriber_events_lagged_total() {
  static CounterFamily f(
      {"tarnwheel_server_subscriber_events_lagged_total",
       "Events a subscriber missed because the broadcast buffer lapped them (slow consumer). The "
       "connection stays open; this counts the gap size."});
  return f.counter;
}

Gauge& translator_connected() {
  static GaugeFamily f(
      {"tarnwheel_server_translator_connected", "1 if the translator UDS is attached, else 0"});
  return f.gauge;
}

CounterVec& bytes_sent_total() {
  static LabelledCounterFamily f(
      {"tarnwheel_server_bytes_sent_total", "Bytes written to subscribers (post-compression)"},
      "compressed");
  return f;
}

Gauge& fleet_redis_connected() {
  static GaugeFamily f({"tarnwheel_server_fleet_redis_connected", "1 while the fleet's Redis is connected, else 0"});
  return f.gauge;
}

Gauge& fleet_lag_events() {
  static GaugeFamily f({"tarnwheel_server_fleet_lag_events",
                        "Entries this reader is behind the newest the fleet's writer is known to have logged"});
  return f.gauge;
}

Gauge& fleet_lag_seconds() {
  static GaugeFamily f({"tarnwheel_server_fleet_lag_seconds",
                        "Whole seconds of event time this reader is behind the newest entry the writer is known to "
                        "have logged"});
  return f.gauge;
}

Counter& fleet_gaps_total() {
  static CounterFamily f({"tarnwheel_server_fleet_gaps_total",
                          "Jumps in the fleet stream's sequence (or a new writer history) this reader met"});
  return f.counter;
}

Counter& fleet_gap_events_total() {
  static CounterFamily f({"tarnwheel_server_fleet_gap_events_total",
                          "Entries this reader never received because of jumps in the fleet stream's sequence"});
  return f.counter;
}

Counter& fleet_reappended_total() {
  static CounterFamily f({"tarnwheel_server_fleet_reappended_total",
                          "Entries the writer appended to the fleet stream again after reconnecting to Redis"});
  return f.counter;
}

Counter& fleet_appended_total() {
  static CounterFamily f({"tarnwheel_server_fleet_appended_total", "Entries the writer appended to the fleet stream"});
  return f.counter;
}

Counter& fleet_received_total() {
  static CounterFamily f({"tarnwheel_server_fleet_received_total", "Entries this reader received from the fleet stream"});
  return f.counter;
}

Gauge& replay_log_events() {
  static GaugeFamily f({"tarnwheel_server_replay_log_events", "Events held in the event log"});
  return f.gauge;
}

Gauge& replay_log_bytes() {
  static GaugeFamily f({"tarnwheel_server_replay_log_bytes", "Bytes of the event log's segment files"});
  return f.gauge;
}

Gauge& replay_log_oldest_time_us() {
  static GaugeFamily f(
      {"tarnwheel_server_replay_log_oldest_time_us", "time_us of the oldest event held in the event log"});
  return f.gauge;
}

Counter& replay_events_written_total() {
  static CounterFamily f({"tarnwheel_server_replay_events_written_total", "Events appended to the event log"});
  return f.counter;
}

Counter& replay_writer_gap_events_total() {
  static CounterFamily f(
      {"tarnwheel_server_replay_writer_gap_events_total",
       "Events the event log writer missed because the broadcast buffer lapped it (or an append failed). "
       "They are absent from the log; this counts the gap size."});
  return f.counter;
}

Gauge& replay_sessions() {
  static GaugeFamily f({"tarnwheel_server_replay_sessions", "Subscriber sessions currently replaying from the event log"});
  return f.gauge;
}

Counter& replay_events_replayed_total() {
  static CounterFamily f(
      {"tarnwheel_server_replay_events_replayed_total", "Events sent to subscribers from the event log"});
  return f.counter;
}

Counter& replay_entries_damaged_total() {
  static CounterFamily f(
      {"tarnwheel_server_replay_entries_damaged_total",
       "Logged events replays passed over because their entries in the event log were damaged"});
  return f.counter;
}

Counter& replay_future_events_total() {
  static CounterFamily f(
      {"tarnwheel_server_replay_future_events_total",
       "Events whose time_us was too far ahead of the daemon's clock to order the event log by"});
  return f.counter;
}

Counter& replay_log_set_aside_total() {
  static CounterFamily f(
      {"tarnwheel_server_replay_log_set_aside_total",
       "Damaged, stray or foreign files and cut-off stretches of the event log that starts set aside"});
  return f.counter;
}

// `sources` is a by-value parameter whose address is valid only during this call; set copies every
// function and value it needs into the readers.
ExtendedMetrics::ExtendedMetrics(ExtendedSources sources) { ExtendedFamilies::instance().set(&sources); }

// Clears every reader, so the eight families yield no samples and leave the exposition; the
// families themselves stay registered.
ExtendedMetrics::~ExtendedMetrics() { ExtendedFamilies::instance().set(nullptr); }

CounterVec& subscriber_messages_total() {
  static LabelledCounterFamily f(
      {"tarnwheel_server_subscriber_messages_total",
       "Messages read from subscribers, by kind (filter, ping, pong, close)"},
      "kind");
  return f;
}

CounterVec& subscriber_limit_refusals_total() {
  static LabelledCounterFamily f(
      {"tarnwheel_server_subscriber_limit_refusals_total",
       "Subscriber requests and messages refused at a limit (wanted_dids, wanted_collections, message_size, "
       "message_rate)"},
      "limit");
  return f;
}

// Only families whose accessor has been called at least once are included.
std::vector<FamilySnapshot> gather() { return Registry::instance().gather(); }

std::string encode_exposition() { return encode_exposition(gather()); }

// Families are sorted by name so the output does not depend on registration order, which follows
// whichever accessor was touched first.
std::string encode_exposition(std::vector<FamilySnapshot> families) {
  std::sort(families.begin(), families.end(),
            [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  std::string out;
  for (FamilySnapshot& f : families) {
    // A family with no samples, such as an extended one without a reader or a labelled one never
    // selected, writes neither a HELP nor a TYPE line.
    if (f.samples.empty()) continue;
    // ReadFamily samples keep the reader's order, so they are sorted here as well.
    std::sort(f.samples.begin(), f.samples.end(),
              [](const auto& a, const auto& b) { return a.label_value < b.label_value; });
    out += "# HELP ";
    out += f.name;
    out += ' ';
    append_help(out, f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
    for (const auto& s : f.samples) {
      out += f.name;
      // An unlabelled family writes "name value", such as tarnwheel_server_replay_sessions 2; a
      // labelled one writes name{label="value"} value.
      if (!f.label_name.empty()) {
        out += '{';
        out += f.label_name;
        out += "=\"";
        append_label_value(out, s.label_value);
        out += "\"}";
      }
      out += ' ';
      // The variant holds int64 for gauges and uint64 for counters. fmt writes either as plain
      // decimal, so a counter above INT64_MAX prints without wrapping.
      std::visit([&](auto v) { fmt::format_to(std::back_inserter(out), "{}", v); }, s.value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace tarnwheel::metrics
