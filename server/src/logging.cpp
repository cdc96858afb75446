// logging.cpp -- the process-wide log sink: filter, text and JSON line layouts, the
// installed sink on standard output, and the capture used by tests.
#include "logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "config.hpp"
#include "log_sink.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel::log {
namespace {

// Test captures register here; captures_mu guards the list, and capture_count lets enabled and
// dispatch see whether any capture exists without taking the lock.
std::mutex captures_mu;
std::vector<Capture*> captures;
std::atomic<int> capture_count{0};

// The installed sink; set once and never freed (records may be written until exit).
std::atomic<Sink*> installed{nullptr};

// Renders a field value as plain text for captures: Str and Disp come out unquoted and unescaped,
// unlike in the text layout, so a test compares the raw value.
std::string field_text(const Field::Value& v) {
  if (auto* s = std::get_if<Str>(&v)) return std::string(s->v);
  if (auto* d = std::get_if<Disp>(&v)) return std::string(d->v);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return std::to_string(std::get<std::uint64_t>(v));
}

// One past Level::error and the index of "off" in parse_level; since no Level reaches 5, a
// directive with this lowest level passes nothing.
constexpr std::uint8_t kOff = 5;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Case-insensitive lookup whose index doubles as the level value: 0 to 4 match Level's underlying
// values, and "off" gives 5.
std::optional<std::uint8_t> parse_level(std::string_view s) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (equals_ignoring_ascii_case(names[i], s)) return i;
  }
  return std::nullopt;
}

// A target must be non-empty and free of whitespace, '=', brackets, braces, quotes and commas.
bool valid_target(std::string_view t) {
  return !t.empty() && std::none_of(t.begin(), t.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '"' || c == ',';
  });
}

struct ParsedDirective {
  std::string target;
  std::uint8_t lowest = 0;
  std::string error;  // non-empty when the directive is invalid
};

// Without '=' a level word is tried before a target, so "warn" is a bare level, while "fleet"
// becomes target "fleet" with lowest 0 (every level). With '=' the text splits at the first '=';
// "ipc = WARN" gives target "ipc" and lowest 3, and "a=b=c" fails as an invalid level.
ParsedDirective parse_directive(std::string_view d) {
  ParsedDirective out;
  const auto eq = d.find('=');
  if (eq == std::string_view::npos) {
    if (auto lvl = parse_level(d)) {
      out.lowest = *lvl;
      return out;
    }
    if (!valid_target(d)) {
      out.error = "invalid target";
      return out;
    }
    out.target = std::string(d);  // a target alone enables every level
    return out;
  }
  const std::string_view target = trim(d.substr(0, eq));
  const std::string_view level = trim(d.substr(eq + 1));
  if (target.empty()) {
    out.error = "missing target before \"=\"";
    return out;
  }
  if (!valid_target(target)) {
    out.error = "invalid target";
    return out;
  }
  auto lvl = parse_level(level);
  if (!lvl) {
    out.error = level.empty() ? "missing level after \"=\"" : fmt::format("invalid level `{}`", level);
    return out;
  }
  out.target = std::string(target);
  out.lowest = *lvl;
  return out;
}

// Calls `each(directive_text)` for every non-empty item of a comma-separated expression.
template <class Each>
void for_each_item(std::string_view expr, Each&& each) {
  // Items are trimmed and empty ones skipped, so ",,info," yields only "info" and an empty
  // expression calls `each` never.
  while (true) {
    const auto comma = expr.find(',');
    const std::string_view item = trim(expr.substr(0, comma));
    if (!item.empty()) each(item);
    if (comma == std::string_view::npos) return;
    expr.remove_prefix(comma + 1);
  }
}

// The return after the switch covers a Level value outside the enumerators.
constexpr std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

// ANSI escape sequences for the level column; a value outside the enumerators gets no style.
constexpr std::string_view level_colour(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

// kReset closes every styled span; kDim marks timestamp, target and '=', kItalic marks field
// names.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

}  // namespace

// ---------------------------------------------------------------------------------------
// Filter
// ---------------------------------------------------------------------------------------

void Filter::finish() {
  // Most specific first; among equal targets the later directive wins, so reverse
  // before the stable sort.
  std::reverse(directives_.begin(), directives_.end());
  // The stable sort keeps the reversed order among equal lengths, so for "a=info,a=warn" the
  // "a=warn" directive is met first. Distinct targets of equal length can never both be prefixes
  // of one target, so their order does not matter.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // With no directives lowest_ stays kOff, and allows rejects every record at its first compare.
  lowest_ = kOff;
  for (const auto& d : directives_) lowest_ = std::min(lowest_, d.lowest);
}

// Parsing continues past an invalid directive, but any error discards the whole filter; an empty
// expression yields a filter that passes nothing.
std::optional<Filter> Filter::parse_strict(std::string_view expr) {
  Filter f;
  bool ok = true;
  for_each_item(expr, [&](std::string_view item) {
    ParsedDirective d = parse_directive(item);
    if (!d.error.empty()) ok = false;
    f.add({std::move(d.target), d.lowest});
  });
  if (!ok) return std::nullopt;
  f.finish();
  return f;
}

// Only valid directives are added; when none survive, the fallback is "error" for every target
// rather than silence.
Filter Filter::parse_lenient(std::string_view expr, std::vector<std::string>& ignored) {
  Filter f;
  for_each_item(expr, [&](std::string_view item) {
    ParsedDirective d = parse_directive(item);
    if (!d.error.empty()) {
      ignored.push_back(fmt::format("ignoring `{}`: {}", item, d.error));
      return;
    }
    f.add({std::move(d.target), d.lowest});
  });
  if (f.directives_.empty()) f.add({"", static_cast<std::uint8_t>(Level::error)});
  f.finish();
  return f;
}

// Directives are sorted most specific first, so the first prefix match decides. With
// "tarnwheel_server=warn,tarnwheel_server::ipc_client=debug", a debug record of the ipc_client
// target passes through the longer directive, while one of tarnwheel_server::fleet fails through
// the shorter.
bool Filter::allows(Level level, std::string_view target) const noexcept {
  const auto l = static_cast<std::uint8_t>(level);
  if (l < lowest_) return false;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return l >= d.lowest;
  }
  return false;
}

// The variable wins only when present, valid UTF-8 and strictly parsed; `ignored` then receives
// nothing, because lines are added only when parsing `level`.
ChosenFilter choose_filter_source(const char* env_value, std::string_view level, std::vector<std::string>& ignored) {
  // A variable that is invalid in any way is discarded silently, as a whole.
  if (env_value != nullptr && valid_utf8(env_value)) {
    if (auto f = Filter::parse_strict(env_value)) return {std::move(*f), true};
  }
  return {Filter::parse_lenient(level, ignored), false};
}

Filter choose_filter(const char* env_value, std::string_view level, std::vector<std::string>& ignored) {
  return choose_filter_source(env_value, level, ignored).filter;
}

// Returns an empty string when an ERROR record of at least one daemon target would pass. It uses
// its own `ignored` vector, so the caller's notices are not repeated.
std::string silent_filter_warning(std::string_view level, const char* env_value) {
  std::vector<std::string> ignored;
  const ChosenFilter chosen = choose_filter_source(env_value, level, ignored);
  for (const std::string_view t : target::all) {
    if (chosen.filter.allows(Level::error, t)) return {};
  }
  std::string text;
  append_debug_quoted(text, chosen.from_env ? std::string_view(env_value) : level);
  return fmt::format(
      "the log filter {} (from {}) lets no ERROR record of tarnwheel-server through, so nothing it logs will be "
      "seen; the levels are trace, debug, info, warn, error and off, and any other word is read as a target",
      text, chosen.from_env ? kFilterEnv : "[logging] level");
}

// ---------------------------------------------------------------------------------------
// Layouts
// ---------------------------------------------------------------------------------------

std::string_view timestamp_now(TimestampBuffer& buf) {
  // The fast path fills at most 27 bytes, for example "2025-01-31T14:05:09.123456Z", well inside
  // the 40-byte buffer.
  timespec ts{};
  std::tm tm{};
  // On failure the literal is returned and `buf` is not touched.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || gmtime_r(&ts.tv_sec, &tm) == nullptr) return "<unknown time>";
  const long year = tm.tm_year + 1900L;
  // Years outside four digits go through fmt; format_to_n reports the full length even when output
  // is cut, hence the min with the buffer size.
  if (year < 0 || year > 9999) {
    const auto end = fmt::format_to_n(buf.data(), buf.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year,
                                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
    return {buf.data(), std::min(end.size, buf.size())};
  }
  // Written digit by digit: through a format string this costs a third of a whole record.
  char* p = buf.data();
  // Writes exactly n digits right to left, zero-padded: digits(7, 2) writes "07".
  const auto digits = [&p](long v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += n;
  };
  const auto put = [&p](char c) { *p++ = c; };
  digits(year, 4), put('-'), digits(tm.tm_mon + 1, 2), put('-'), digits(tm.tm_mday, 2), put('T');
  digits(tm.tm_hour, 2), put(':'), digits(tm.tm_min, 2), put(':'), digits(tm.tm_sec, 2), put('.');
  digits(ts.tv_nsec / 1000, 6), put('Z');
  return {buf.data(), static_cast<std::size_t>(p - buf.data())};
}

// Offsets are measured from `start`, since `out` may already hold text before this line.
LineWriter::MessageAt format_text(std::string& out, bool colour, std::string_view timestamp, Level level,
                                  std::string_view target, std::string_view message, std::span<const Field> fields) {
  const std::size_t start = out.size();
  auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) out += style;
    out += text;
    if (colour) out += kReset;
  };
  styled(kDim, timestamp);
  out += ' ';
  const std::string_view name = level_name(level);
  // Right-aligns the level name to five columns: "INFO" becomes " INFO" and "ERROR" stays as it
  // is.
  std::string padded(5 - name.size(), ' ');
  padded += name;
  styled(level_colour(level), padded);
  out += ' ';
  styled(kDim, target);
  styled(kDim, ":");
  out += ' ';
  // Taken after any styling, and the message is appended raw, so begin and size locate it exactly
  // within the line.
  const LineWriter::MessageAt at{out.size() - start, message.size()};
  out += message;
  for (const Field& f : fields) {
    out += ' ';
    styled(kItalic, f.name);
    styled(kDim, "=");
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Str>) {
            // Str values are quoted and escaped; Disp values are escaped but not quoted; integers
            // are printed as decimal.
            append_debug_quoted(out, v.v);
          } else if constexpr (std::is_same_v<V, Disp>) {
            append_display_escaped(out, v.v);
          } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else {
            fmt::format_to(std::back_inserter(out), "{}", v);
          }
        },
        f.value);
  }
  out += '\n';
  return at;
}

// The same record as one JSON object; the message opens the "fields" object under the key
// "message".
LineWriter::MessageAt format_json(std::string& out, std::string_view timestamp, Level level, std::string_view target,
                                  std::string_view message, std::span<const Field> fields) {
  const std::size_t start = out.size();
  auto string = [&](std::string_view s) {
    out += '"';
    append_json_escaped(out, s);
    out += '"';
  };
  out += "{\"timestamp\":";
  string(timestamp);
  out += ",\"level\":";
  string(level_name(level));
  out += ",\"fields\":{\"message\":\"";
  // The span covers the escaped message, so a message containing a quote yields a size one larger
  // than the message itself.
  const std::size_t message_begin = out.size() - start;
  append_json_escaped(out, message);
  const LineWriter::MessageAt at{message_begin, out.size() - start - message_begin};
  out += '"';
  for (const Field& f : fields) {
    out += ',';
    string(f.name);
    out += ':';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Str and Disp both become JSON strings; bool and the integers are written as bare JSON
          // literals and numbers.
          if constexpr (std::is_same_v<V, Str> || std::is_same_v<V, Disp>) {
            string(v.v);
          } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else {
            fmt::format_to(std::back_inserter(out), "{}", v);
          }
        },
        f.value);
  }
  out += "},\"target\":";
  string(target);
  out += "}\n";
  return at;
}

// ---------------------------------------------------------------------------------------
// Sink
// ---------------------------------------------------------------------------------------

void Sink::emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                bool last) {
  // One buffer per thread, reused: a steady stream of records allocates nothing for it.
  thread_local std::string line;
  // The buffer keeps its capacity across records; push copies the line into the queue, so reuse on
  // the next record is harmless.
  line.clear();
  TimestampBuffer buf;
  const std::string_view ts = timestamp_now(buf);
  const LineWriter::MessageAt at = json_ ? format_json(line, ts, level, target, message, fields)
                                         : format_text(line, colour_, ts, level, target, message, fields);
  writer_.push(line, at, last);
}

// JSON output never carries colour, whatever NO_COLOR says.
std::unique_ptr<Sink> make_sink(const Logging& logging, const char* filter_env, const char* no_color, int fd,
                                std::vector<std::string>& ignored) {
  Filter filter = choose_filter(filter_env, logging.level, ignored);
  // Colour is on unless NO_COLOR is non-empty; whether the output is a terminal is not
  // consulted, so an empty NO_COLOR keeps colour even in a file.
  const bool colour = no_color == nullptr || no_color[0] == '\0';
  const bool json = logging.format == "json";
  return std::make_unique<Sink>(std::move(filter), json, colour && !json, fd);
}

// The filter's "ignoring" notices go to standard error first, then the silent-filter warning, all
// before the sink is installed.
void install_logging(const Logging& logging) {
  std::vector<std::string> ignored;
  auto sink = make_sink(logging, std::getenv(kFilterEnv), std::getenv("NO_COLOR"), STDOUT_FILENO, ignored);
  for (const auto& line : ignored) notice(line + "\n");
  // Said once, before any record: a filter that hides every error would otherwise leave a
  // failing daemon without a word anywhere.
  if (const std::string warning = silent_filter_warning(logging.level, std::getenv(kFilterEnv)); !warning.empty())
    notice("tarnwheel-server: " + warning + "\n");
  // Only the first install succeeds; a second call aborts the process instead of replacing a sink
  // that other threads may be using.
  Sink* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  // Released only after the exchange succeeded; from then on the installed pointer owns the sink
  // until exit.
  sink.release();  // lives until the process ends
  // However main returns, the records queued by then reach standard output first, as far
  // as a reader takes them within the exit bounds, and the writer thread ends.
  std::atexit([] { installed.load(std::memory_order_acquire)->stop(); });
}

// While any capture exists every record counts as enabled, so tests see records the sink's filter
// would drop.
bool enabled(Level level, std::string_view target) noexcept {
  if (capture_count.load(std::memory_order_acquire) > 0) return true;
  const Sink* sink = installed.load(std::memory_order_acquire);
  return sink != nullptr && sink->allows(level, target);
}

namespace {

// Hands one record to every capture and to the installed sink; `last` closes each of them
// behind it.
void dispatch(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
              bool last) {
  // The record is built once, outside the lock. Each capture gets its own copy, and a `last`
  // record closes the capture after it is added.
  if (capture_count.load(std::memory_order_acquire) > 0) {
    CapturedRecord r{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), field_text(f.value));
    std::lock_guard lock(captures_mu);
    for (Capture* c : captures) {
      c->add(r);
      if (last) c->close();
    }
  }
  // With captures present `enabled` passed everything; the sink still applies its filter.
  Sink* sink = installed.load(std::memory_order_acquire);
  // Records written before install_logging reach only the captures.
  if (sink == nullptr) return;
  if (sink->allows(level, target)) {
    if (last) {
      sink->write_last(level, target, message, fields);
    } else {
      sink->write(level, target, message, fields);
    }
  } else if (last) {
    sink->close();
  }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  dispatch(level, target, message, fields, false);
}

void write_last(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()), true);
}

// ---------------------------------------------------------------------------------------
// RateLimit
// ---------------------------------------------------------------------------------------

RateLimit::Verdict RateLimit::admit(Clock::time_point now) {
  // A call at or after window_end_ opens a new window and reports how many records the old one
  // suppressed. With burst_ 3 and five calls in one window, three write and two are suppressed;
  // the first call after it ends carries suppressed_before 2.
  Verdict v{false, 0};
  if (now >= window_end_) {
    v.suppressed_before = std::exchange(suppressed_, 0);
    window_end_ = now + window_;
    admitted_ = 0;
  }
  if (admitted_ < burst_) {
    ++admitted_;
    v.write = true;
  } else {
    ++suppressed_;
  }
  return v;
}

// Reports the suppressed count only once its window has ended, so the number is final; in both
// cases it resets the count to zero.
std::uint64_t RateLimit::take_suppressed(Clock::time_point now) {
  if (suppressed_ == 0 || now < window_end_) return 0;
  return std::exchange(suppressed_, 0);
}

// ---------------------------------------------------------------------------------------
// Capture (tests)
// ---------------------------------------------------------------------------------------

std::string CapturedRecord::field(std::string_view name) const {
  // Returns the first field with this name, or an empty string when there is none.
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

// Registration happens under the lock, before the count rises, so a dispatch that sees the count
// also finds this capture in the list.
Capture::Capture() {
  std::lock_guard lock(captures_mu);
  captures.push_back(this);
  capture_count.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
  std::lock_guard lock(captures_mu);
  // The constructor always added `this`, so find locates it here.
  captures.erase(std::find(captures.begin(), captures.end(), this));
  capture_count.fetch_sub(1, std::memory_order_release);
}

// Records that arrive after close are dropped silently.
void Capture::add(CapturedRecord r) {
  std::lock_guard lock(mu_);
  if (!closed_) records_.push_back(std::move(r));
}

void Capture::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::vector<CapturedRecord> Capture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// Polls every 5 ms, holding the lock only while checking; the records are checked at least once,
// even with a zero timeout.
bool Capture::wait_for(const std::function<bool(const CapturedRecord&)>& pred,
                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (std::any_of(records_.begin(), records_.end(), pred)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts records whose message matches exactly; fields are not compared.
std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(mu_);
  return std::count_if(records_.begin(), records_.end(), [&](const CapturedRecord& r) { return r.message == message; });
}

}  // namespace tarnwheel::log
