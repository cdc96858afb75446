// log_sink.hpp -- the pieces behind the log sink: the filter, the two line layouts and the
// sink that joins them to the writer. logging.cpp installs one Sink for the process; tests
// build their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log_record.hpp"
#include "log_writer.hpp"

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

// The same choice, saying where the filter came from.
struct ChosenFilter {
  Filter filter;
  bool from_env = false;  // the log-filter variable; otherwise `level`
};
ChosenFilter choose_filter_source(const char* env_value, std::string_view level, std::vector<std::string>& ignored);

// "2025-01-31T14:05:09.123456Z" for the current UTC time, written into `buf`, or
// "<unknown time>".
using TimestampBuffer = std::array<char, 40>;
std::string_view timestamp_now(TimestampBuffer& buf);

// Appends one complete line (with its line feed) in the text layout, coloured when `colour`.
// Returns where the message lies within the appended text.
LineWriter::MessageAt format_text(std::string& out, bool colour, std::string_view timestamp, Level level,
                                  std::string_view target, std::string_view message, std::span<const Field> fields);
// Appends one complete JSON line: timestamp, level, fields (message first), target.
// Returns where the (escaped) message lies within the appended text.
LineWriter::MessageAt format_json(std::string& out, std::string_view timestamp, Level level, std::string_view target,
                                  std::string_view message, std::span<const Field> fields);

// A filter, a layout and a writer. `write` formats into a per-thread buffer and queues the
// line for the writer thread; it never waits for the output (see LineWriter for what is
// lost, and how it is reported, when the output does not keep up). `write_last` queues one
// record and closes the sink under the writer's lock, so no record from any thread
// follows it.
class Sink {
 public:
  Sink(Filter filter, bool json, bool colour, int fd, LineWriter::Limits limits = {})
      : filter_(std::move(filter)), json_(json), colour_(colour), writer_(fd, limits) {}

  bool allows(Level level, std::string_view target) const noexcept { return filter_.allows(level, target); }
  void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    emit(level, target, message, fields, false);
  }
  void write_last(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    emit(level, target, message, fields, true);
  }
  // Closes the sink without a record of its own (for a last record the filter rejects).
  void close() { writer_.close(); }
  // Waits for the queued records to be written; see LineWriter::flush.
  bool flush(std::chrono::milliseconds limit = EXIT_FLUSH_LIMIT, std::chrono::milliseconds stall = EXIT_FLUSH_STALL) {
    return writer_.flush(limit, stall);
  }
  // Flushes within the exit bounds and ends the writer; see LineWriter::stop.
  void stop() { writer_.stop(); }

 private:
  void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields, bool last);

  Filter filter_;
  bool json_;
  bool colour_;
  LineWriter writer_;
};

// Builds the sink `install_logging` installs, from the configuration and the values of
// the log-filter variable and NO_COLOR (null when unset). The "ignoring" lines for
// `level` are added to `ignored`.
std::unique_ptr<Sink> make_sink(const Logging& logging, const char* filter_env, const char* no_color, int fd,
                                std::vector<std::string>& ignored);

}  // namespace tarnwheel::log
