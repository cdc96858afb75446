// logging.hpp -- structured log records: level, target, message and ordered fields,
// filtered by the installed filter and written to standard output as text or JSON lines.
//
// Use:  log::info(log::target::ws_server, "subscriber connected", {{"compress", true}});
// A record that the filter rejects costs one lookup; nothing is formatted for it. One that
// passes is formatted on the calling thread and queued for the log's own writer thread, so
// a reader that stops reading standard output never holds up the thread that logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <span>
#include <string_view>
#include <variant>

#include "log_record.hpp"

namespace tarnwheel {
struct Logging;
}

namespace tarnwheel::log {

// Name of the environment variable holding a filter expression that overrides `level`.
inline constexpr const char* kFilterEnv = "TARNWHEEL_LOG";

// Installs the process-wide sink from `level`/`format`, TARNWHEEL_LOG and NO_COLOR; writes
// one "ignoring" line to standard error per invalid directive of `level`, and the
// silent_filter_warning when the filter hides every error of the daemon. Called exactly
// once, before the first record; a second call is fatal ("Unable to install global
// subscriber"). At exit the records still queued are flushed, within the bounds of
// EXIT_FLUSH_LIMIT and EXIT_FLUSH_STALL (log_writer.hpp).
void install_logging(const Logging& logging);

// When the filter that install_logging would build from `level` and the log-filter
// variable's value `env_value` (null when unset) lets no ERROR record of any of the
// daemon's own targets through, the warning that says so (one line without its line feed:
// the filter's text, where it came from and the level names); otherwise "".
// A mistyped level ("warning", "verbose") is a valid target alone, so such a filter is
// legal and silences everything; the warning is how an operator learns it.
std::string silent_filter_warning(std::string_view level, const char* env_value);

// True when a record of this level and target would pass the installed filter.
// Before install_logging, nothing passes.
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one record (the caller has checked `enabled`).
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// Writes one record (when the filter lets it through) and closes the log: every record
// made afterwards, on any thread, is dropped. For the process's last record: the worker
// threads may still be running when it is written, and nothing of theirs may follow it.
// Captures that exist at the call are closed with it; captures made later start open.
void write_last(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {});

inline void record(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields = {}) {
  if (enabled(level, target)) write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::error, t, m, f); }

// Lets at most `burst` records through per `window` and counts the rest, for a record
// whose number someone outside controls (one per bad frame the translator sends). Windows
// are fixed: one opens with the first record after the last one closed. Not thread-safe:
// one per connection, owned by its task.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimit(unsigned burst, Clock::duration window) : burst_(burst), window_(window) {}

  struct Verdict {
    bool write;                       // write this record
    std::uint64_t suppressed_before;  // held back in the window that closed before it:
                                      // write one record with the count first when non-zero
  };
  // For a record made at `now`.
  Verdict admit(Clock::time_point now);
  // The count held back and not yet reported, once its window has closed by `now` (pass
  // Clock::time_point::max() when the source ends); 0 otherwise. Reported counts are forgotten.
  std::uint64_t take_suppressed(Clock::time_point now);
  // Whether some records are held back and not yet reported.
  bool holding() const { return suppressed_ > 0; }

 private:
  unsigned burst_;
  Clock::duration window_;
  Clock::time_point window_end_ = Clock::time_point::min();
  unsigned admitted_ = 0;          // in the current window
  std::uint64_t suppressed_ = 0;   // in the current window, not yet reported
};

// A record whose number someone outside controls, written through a RateLimit: at most
// `burst` per `window`, and the ones held back counted in one record of the same level and
// target, `suppressed_message` with field `suppressed`, written before the next record that
// passes once their window is over, or by catch_up. Not thread-safe: one per source (a
// connection, a listener behind its own lock), owned by its task.
//
// Use:  if (limited.admit()) log::error(target, "bad frame", {{"err", ...}});
// A source whose records name it (a peer) passes that field as `about`; the count record
// then carries it before `suppressed`.
class LimitedRecord {
 public:
  using Clock = RateLimit::Clock;
  LimitedRecord(Level level, std::string_view target, std::string_view suppressed_message, unsigned burst,
                Clock::duration window = std::chrono::seconds(1))
      : level_(level), target_(target), suppressed_message_(suppressed_message), limit_(burst, window) {}

  // For a record made at `now`: first writes the count held back in a window that has
  // closed, then returns whether the caller writes its own record.
  bool admit(Clock::time_point now = Clock::now()) { return admit(nullptr, now); }
  bool admit(const Field& about, Clock::time_point now = Clock::now()) { return admit(&about, now); }
  // Writes the count held back once its window has closed by `now` (pass
  // Clock::time_point::max() when the source ends: written at once). One test when none are held.
  void catch_up(Clock::time_point now = Clock::now()) { catch_up(nullptr, now); }
  void catch_up(const Field& about, Clock::time_point now = Clock::now()) { catch_up(&about, now); }
  // Whether some records are held back and not yet reported.
  bool holding() const { return limit_.holding(); }

 private:
  bool admit(const Field* about, Clock::time_point now) {
    const RateLimit::Verdict v = limit_.admit(now);
    summarise(v.suppressed_before, about);
    return v.write;
  }
  void catch_up(const Field* about, Clock::time_point now) {
    if (limit_.holding()) summarise(limit_.take_suppressed(now), about);
  }
  void summarise(std::uint64_t suppressed, const Field* about) const {
    if (suppressed == 0) return;
    if (about != nullptr)
      record(level_, target_, suppressed_message_, {*about, {"suppressed", suppressed}});
    else
      record(level_, target_, suppressed_message_, {{"suppressed", suppressed}});
  }

  Level level_;
  std::string_view target_;              // static texts: the log's target and message names
  std::string_view suppressed_message_;
  RateLimit limit_;
};

// For tests: while a Capture exists, every record that passes `enabled` is also kept in it
// (field values as plain text: strings unquoted, booleans "true"/"false", integers in
// decimal). While any Capture exists, `enabled` lets every record through.
struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of field `name`, or "" when absent.
  std::string field(std::string_view name) const;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Waits until some record satisfies `pred` or `timeout` passes; returns whether one did.
  bool wait_for(const std::function<bool(const CapturedRecord&)>& pred, std::chrono::milliseconds timeout) const;
  // Number of records whose message equals `message`.
  std::size_t count(std::string_view message) const;

  void add(CapturedRecord r);  // used by the sink; dropped once the capture is closed
  void close();                // used by write_last

 private:
  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
  bool closed_ = false;
};

}  // namespace tarnwheel::log
