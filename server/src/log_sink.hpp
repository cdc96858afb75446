// log_sink.hpp -- the pieces behind the log sink: the filter, the two line layouts and the
// writer. logging.cpp installs one Sink for the process; tests build their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"

namespace tarnwheel {
struct Logging;
}

namespace tarnwheel::log {

// A filter expression: comma-separated directives "level", "target=level" or "target".
// A record passes when the directive with the longest target that is a prefix of the
// record's target allows its level (a bare level has the empty target and is the least
// specific; of two directives for the same target the later wins). No applicable
// directive: the record is dropped.
class Filter {
 public:
  // Every directive must be valid, else nullopt. No directive at all gives a filter that
  // passes nothing.
  static std::optional<Filter> parse_strict(std::string_view expr);
  // Invalid directives are skipped, each adding one "ignoring `d`: reason" line to
  // `ignored`; with no valid directive left the filter is the single directive "error".
  static Filter parse_lenient(std::string_view expr, std::vector<std::string>& ignored);

  // Cost: one level compare for records below every directive's level, else one prefix
  // compare per directive, most specific first. Nothing is allocated.
  bool allows(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;   // "" applies to every target
    std::uint8_t lowest;  // least severe level that passes; 5 = off
  };
  void add(Directive d) { directives_.push_back(std::move(d)); }
  void finish();

  std::vector<Directive> directives_;  // most specific first
  std::uint8_t lowest_ = 5;           // least severe level any directive lets through
};

// The filter the sink uses: the log-filter variable when it is set, valid UTF-8 and
// every directive in it is valid; otherwise `level`, leniently.
Filter choose_filter(const char* env_value, std::string_view level, std::vector<std::string>& ignored);

// "2025-01-31T14:05:09.123456Z" for the current UTC time, or "<unknown time>".
std::string timestamp_now();

// Appends one complete line (with its line feed) in the text layout, coloured when `colour`.
void format_text(std::string& out, bool colour, std::string_view timestamp, Level level, std::string_view target,
                 std::string_view message, std::span<const Field> fields);
// Appends one complete JSON line: timestamp, level, fields (message first), target.
void format_json(std::string& out, std::string_view timestamp, Level level, std::string_view target,
                 std::string_view message, std::span<const Field> fields);

// A filter, a layout and a file descriptor. `write` formats into a per-thread buffer and
// writes the line with one write call under a lock; a failed write loses that record and
// gets its own one-line notice on standard error. `write_last` writes one record and
// closes the sink under the same lock, so no record from any thread follows it.
class Sink {
 public:
  Sink(Filter filter, bool json, bool colour, int fd)
      : filter_(std::move(filter)), json_(json), colour_(colour), fd_(fd) {}

  bool allows(Level level, std::string_view target) const noexcept { return filter_.allows(level, target); }
  void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const {
    emit(level, target, message, fields, false);
  }
  void write_last(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields) const {
    emit(level, target, message, fields, true);
  }
  // Closes the sink without a record of its own (for a last record the filter rejects).
  void close() const {
    std::lock_guard lock(write_mu_);
    closed_ = true;
  }

 private:
  void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
            bool last) const;

  Filter filter_;
  bool json_;
  bool colour_;
  int fd_;
  mutable std::mutex write_mu_;
  mutable bool closed_ = false;  // guarded by write_mu_; set by write_last, never cleared
};

// Builds the sink `install_logging` installs, from the configuration and the values of
// the log-filter variable and NO_COLOR (null when unset). The "ignoring" lines for
// `level` are added to `ignored`.
std::unique_ptr<Sink> make_sink(const Logging& logging, const char* filter_env, const char* no_color, int fd,
                                std::vector<std::string>& ignored);

}  // namespace tarnwheel::log
