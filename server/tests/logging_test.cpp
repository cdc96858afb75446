// logging_test.cpp -- the log filter, both line layouts, and the sink's queue and writer:
// order, bounds, failures and the flush at exit.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "log_sink.hpp"
#include "logging.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel::log {
namespace {

constexpr const char* kLib = "hyper::proto";  // a platform library's target
constexpr std::string_view kServer = target::server;
constexpr std::string_view kIpc = target::ipc_client;

struct FilterCase {
  const char* name;
  const char* env;    // log-filter variable, null when unset
  const char* level;  // `level` from the configuration
  Level lvl;
  std::string_view target;
  bool passes;
};

TEST(Filter, ChoosesAndAppliesDirectives) {
  const FilterCase cases[] = {
      {"info passes info", nullptr, "info", Level::info, kServer, true},
      {"info passes error of any target", nullptr, "info", Level::error, kLib, true},
      {"info drops debug", nullptr, "info", Level::debug, kServer, false},
      {"level names ignore case", nullptr, "WARN", Level::warn, kIpc, true},
      {"env target=debug passes our debug", "tarnwheel_server=debug", "warn", Level::debug, kIpc, true},
      {"env target=debug ignores level for others", "tarnwheel_server=debug", "warn", Level::error, kLib, false},
      {"invalid env falls back to level silently", "tarnwheel_server=loud", "debug", Level::debug, kLib, true},
      {"empty env passes nothing", "", "trace", Level::error, kServer, false},
      {"env of commas passes nothing", ",,", "trace", Level::error, kServer, false},
      {"empty level passes error", nullptr, "", Level::error, kLib, true},
      {"empty level drops warn", nullptr, "", Level::warn, kLib, false},
      {"only invalid level directives pass error", nullptr, "=x,foo=bar", Level::error, kServer, true},
      {"only invalid level directives drop warn", nullptr, "=x,foo=bar", Level::warn, kServer, false},
      {"longest target wins over shorter", nullptr, "tarnwheel_server=error,tarnwheel_server::ipc_client=trace",
       Level::trace, kIpc, true},
      {"longest target wins in either order", nullptr, "tarnwheel_server::ipc_client=trace,tarnwheel_server=error",
       Level::warn, kServer, false},
      {"target beats bare level", nullptr, "trace,tarnwheel_server=off", Level::error, kIpc, false},
      {"target alone enables every level", nullptr, "tarnwheel_server", Level::trace, kIpc, true},
      {"no applicable directive drops", nullptr, "tarnwheel_server=trace", Level::error, kLib, false},
      {"prefix is plain text", nullptr, "tarnwheel=debug", Level::debug, kServer, true},
      {"later directive for same target wins", nullptr, "tarnwheel_server=error,tarnwheel_server=debug", Level::debug,
       kServer, true},
      {"spaces and empty items", nullptr, " info , ,tarnwheel_server = debug ", Level::debug, kServer, true},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ignored;
    const Filter f = choose_filter(c.env, c.level, ignored);
    EXPECT_EQ(f.allows(c.lvl, c.target), c.passes);
  }
}

TEST(Filter, ReportsEachInvalidLevelDirectiveOnly) {
  std::vector<std::string> ignored;
  const Filter f = choose_filter(nullptr, "info,=debug", ignored);
  EXPECT_TRUE(f.allows(Level::info, kServer));
  EXPECT_FALSE(f.allows(Level::debug, kServer));
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_TRUE(ignored[0].starts_with("ignoring `=debug`: ")) << ignored[0];

  ignored.clear();
  (void)choose_filter("not a=filter", "info,x=loud,y=", ignored);  // the variable is never reported
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_TRUE(ignored[0].starts_with("ignoring `x=loud`: "));
  EXPECT_TRUE(ignored[1].starts_with("ignoring `y=`: "));

  ignored.clear();
  (void)choose_filter("\xff", "info", ignored);  // not Unicode: discarded silently
  EXPECT_TRUE(ignored.empty());
}

// A filter that hides every error of the daemon (a mistyped level is a legal target) is
// named once on standard error; any filter that lets some of them through is not.
TEST(Filter, WarnsWhenNoErrorOfTheDaemonPasses) {
  const struct {
    const char* level;
    const char* env;
    std::string expected_text;  // "" when no warning is due
  } cases[] = {
      {"warning", nullptr, "\"warning\" (from [logging] level)"},
      {"verbose,info=x", nullptr, "\"verbose,info=x\" (from [logging] level)"},
      {"off", nullptr, "\"off\" (from [logging] level)"},
      {"info", "warning", "\"warning\" (from TARNWHEEL_LOG)"},
      {"info", "", "\"\" (from TARNWHEEL_LOG)"},
      {"warn,tarnwheel_server=off", nullptr, "\"warn,tarnwheel_server=off\""},
      {"info", nullptr, ""},
      {"", nullptr, ""},          // no directive: ERROR passes
      {"=x", nullptr, ""},        // only invalid ones: likewise
      {"warning", "info", ""},    // the variable wins
      {"tarnwheel_server::replay=error", nullptr, ""},  // one of our targets is enough
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " / " + (c.env ? c.env : "(unset)"));
    const std::string w = silent_filter_warning(c.level, c.env);
    if (c.expected_text.empty()) {
      EXPECT_EQ(w, "");
      continue;
    }
    EXPECT_TRUE(w.starts_with("the log filter " + c.expected_text)) << w;
    EXPECT_NE(w.find("trace, debug, info, warn, error and off"), std::string::npos) << w;
    EXPECT_EQ(w.find('\n'), std::string::npos) << "one line";
  }
}

const Field kFields[] = {{"task", Str{"ipc_client"}},
                         {"err", Disp{"bind 127.0.0.1:9002: Address already in use"}},
                         {"dict_available", true},
                         {"count", std::int64_t{-3}},
                         {"total", std::uint64_t{18446744073709551615ull}}};
constexpr const char* kTs = "2025-01-31T14:05:09.123456Z";

TEST(Layout, TextWithoutColour) {
  std::string out;
  format_text(out, false, kTs, Level::info, kServer, "task returned Ok", kFields);
  EXPECT_EQ(out,
            "2025-01-31T14:05:09.123456Z  INFO tarnwheel_server: task returned Ok task=\"ipc_client\" "
            "err=bind 127.0.0.1:9002: Address already in use dict_available=true count=-3 "
            "total=18446744073709551615\n");
  out.clear();
  format_text(out, false, kTs, Level::error, kIpc, "x", {});
  EXPECT_EQ(out, "2025-01-31T14:05:09.123456Z ERROR tarnwheel_server::ipc_client: x\n");
}

TEST(Layout, TextWithColour) {
  std::string out;
  const Field f[] = {{"task", Str{"metrics"}}};
  format_text(out, true, kTs, Level::warn, kServer, "m", f);
  EXPECT_EQ(out,
            "\x1b[2m2025-01-31T14:05:09.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtarnwheel_server\x1b[0m"
            "\x1b[2m:\x1b[0m m \x1b[3mtask\x1b[0m\x1b[2m=\x1b[0m\"metrics\"\n");
}

TEST(Layout, StringValuesAreEscapedLikeADebugDisplay) {
  std::string out;
  const Field f[] = {{"s", Str{"a\"b\\c\nd\te\x01\x7f\xc3\xa9'\xff"}}};
  format_text(out, false, kTs, Level::info, kServer, "m", f);
  EXPECT_EQ(out, std::string(kTs) + "  INFO tarnwheel_server: m s=\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\xc3\xa9'\xEF\xBF\xBD\"\n");
}

// A display value from outside (a decode error quoting what the translator sent) must stay
// on its own line and send no escape sequence to a terminal.
TEST(Layout, DisplayValuesCannotBreakTheLineOrStyleTheTerminal) {
  struct Case {
    const char* name;
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text as it is", "bind 127.0.0.1:9002: \"in use\" \\ C:\\x", "bind 127.0.0.1:9002: \"in use\" \\ C:\\x"},
      {"forged line", "x\n2025-01-31T14:05:09.123456Z  INFO tarnwheel_server: forged",
       "x\\n2025-01-31T14:05:09.123456Z  INFO tarnwheel_server: forged"},
      {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"carriage return, tab, NUL, DEL", std::string("a\rb\tc\0d\x7f", 8), "a\\rb\\tc\\0d\\u{7f}"},
      {"C1 control (CSI)", "\xc2\x9b" "31m", "\\u{9b}31m"},
      {"raw byte that is CSI in 8-bit terminals", "\x9b" "31m", "\xEF\xBF\xBD" "31m"},
      {"printable non-ASCII as it is", "caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const Field f[] = {{"err", Disp{c.value}}};
    format_text(out, false, kTs, Level::error, kIpc, "failed to deserialise event from IPC", f);
    EXPECT_EQ(out, std::string(kTs) + " ERROR tarnwheel_server::ipc_client: failed to deserialise event from IPC err=" +
                       c.shown + "\n");
  }
}

TEST(Layout, ClippedValuesKeepWholeCodePointsAndSayHowLongTheyWere) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string clipped;
  };
  const Case cases[] = {
      {"short", 5, "short"},
      {"abcdef", 4, "abcd\xE2\x80\xA6 [cut, 6 bytes in all]"},
      {"ab\xc3\xa9z", 3, "ab\xE2\x80\xA6 [cut, 5 bytes in all]"},                // é would be split
      {"a\xf0\x9f\x98\x80z", 4, "a\xE2\x80\xA6 [cut, 6 bytes in all]"},          // so would an emoji
      {std::string(4'000'000, 'A'), 300, std::string(300, 'A') + "\xE2\x80\xA6 [cut, 4000000 bytes in all]"},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_text(c.text, c.max), c.clipped) << c.text.substr(0, 20);
}

TEST(Layout, JsonLine) {
  std::string out;
  format_json(out, kTs, Level::info, kServer, "tarnwheel-server \"starting\"", kFields);
  EXPECT_EQ(out,
            "{\"timestamp\":\"2025-01-31T14:05:09.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"tarnwheel-"
            "server \\\"starting\\\"\",\"task\":\"ipc_client\",\"err\":\"bind 127.0.0.1:9002: Address already in "
            "use\",\"dict_available\":true,\"count\":-3,\"total\":18446744073709551615},\"target\":\"tarnwheel_"
            "server\"}\n");
  out.clear();
  const Field f[] = {{"e", Disp{"line1\nline2\x1f\xff"}}};
  format_json(out, kTs, Level::trace, kIpc, "m", f);
  EXPECT_NE(out.find("\"e\":\"line1\\nline2\\u001f\xEF\xBF\xBD\""), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(Layout, TimestampIsTheCurrentUtcTime) {
  const std::time_t before = std::time(nullptr);
  TimestampBuffer buf;
  const std::string ts(timestamp_now(buf));
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(ts.size(), 27u) << ts;
  std::tm tm{};
  int micros = -1;
  char z = 0;
  ASSERT_EQ(std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &micros, &z),
            8)
      << ts;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t parsed = ::timegm(&tm);
  EXPECT_TRUE(parsed >= before && parsed <= after) << ts;
  EXPECT_TRUE(micros >= 0 && micros < 1000000) << ts;
  EXPECT_EQ(z, 'Z');
}

// Builds a sink as install_logging would, writing into a pipe.
struct PipeSink {
  int fds[2];
  std::unique_ptr<Sink> sink;
  PipeSink(Logging logging, const char* env, const char* no_color) {
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    std::vector<std::string> ignored;
    sink = make_sink(logging, env, no_color, fds[1], ignored);
  }
  // A sink with small limits on a pipe that is already full: its reader has stopped.
  explicit PipeSink(LineWriter::Limits limits) {
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const std::string chunk(4096, '.');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fds[1], ".", 1) > 0) {
    }
    std::vector<std::string> ignored;
    sink = std::make_unique<Sink>(Filter::parse_lenient("trace", ignored), false, false, fds[1], limits);
  }
  ~PipeSink() {
    sink.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // What the pipe holds now.
  std::string read_now() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Everything written, once the sink has written all it queued.
  std::string drain() {
    EXPECT_TRUE(sink->flush());
    return read_now();
  }
};

// The lines of `text` that are records (the filler of a full pipe is dots).
std::vector<std::string> record_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of('.');
    if (start != std::string::npos) out.push_back(line.substr(start));
  }
  return out;
}

TEST(Sink, ColourFlagAndFormatFromEnvironment) {
  struct Case {
    const char* format;
    const char* no_color;
    bool escapes;
  };
  const Case cases[] = {{"pretty", nullptr, true}, {"pretty", "", true}, {"pretty", "1", false},
                        {"json", nullptr, false}, {"JSON", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    PipeSink p(Logging{"info", c.format}, nullptr, c.no_color);
    p.sink->write(Level::info, kServer, "hello", {});
    const std::string line = p.drain();
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.escapes) << line;
    EXPECT_EQ(line.starts_with("{\"timestamp\":"), std::string_view(c.format) == "json") << line;
  }
}

TEST(Sink, EveryLostRecordIsReportedAndWritingGoesOn) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    std::vector<std::string> ignored;
    testing::internal::CaptureStderr();
    {
      Sink sink(Filter::parse_lenient("info", ignored), json, false, full);
      sink.write(Level::info, kServer, "lost", {});
      sink.write(Level::info, kServer, "lost \"again\"", {});
      EXPECT_TRUE(sink.flush());  // nothing is left waiting: the records are gone
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ::close(full);
    const std::string second = json ? "lost \\\"again\\\"" : "lost \"again\"";
    EXPECT_EQ(err,
              "tarnwheel-server: log record lost (1 in all), cannot write to standard output (No space left on "
              "device): lost\n"
              "tarnwheel-server: log record lost (2 in all), cannot write to standard output (No space left on "
              "device): " + second + "\n");
  }
}

TEST(Sink, NothingFollowsTheLastRecord) {
  PipeSink p(Logging{"info", "pretty"}, nullptr, "1");
  p.sink->write(Level::info, kServer, "before", {});
  p.sink->write_last(Level::info, kServer, "the last", {});
  p.sink->write(Level::warn, kServer, "after", {});
  const std::string out = p.drain();
  EXPECT_NE(out.find("before"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" INFO tarnwheel_server: the last\n")) << out;
  EXPECT_EQ(out.find("after"), std::string::npos) << out;

  // A last record the filter rejects still closes the sink.
  PipeSink q(Logging{"error", "pretty"}, nullptr, "1");
  q.sink->close();
  q.sink->write(Level::error, kServer, "after", {});
  EXPECT_EQ(q.drain(), "");
}

// Records of several threads at once reach the output as whole lines, each thread's in the
// order it wrote them, none lost while they fit in the queue (6,000 records of about 100
// bytes, however slow the reader).
TEST(Sink, LinesOfManyThreadsStayWholeAndInOrder) {
  PipeSink p(Logging{"info", "pretty"}, nullptr, "1");
  constexpr int kThreads = 4, kEach = 1500;
  std::string out;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      out += p.read_now();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&p, t] {
      for (int i = 0; i < kEach; ++i) {
        const Field f[] = {{"thread", t}, {"seq", i}, {"pad", Str{std::string_view("0123456789abcdef", std::size_t(i % 17))}}};
        p.sink->write(Level::info, kServer, "m", f);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(p.sink->flush());
  done = true;
  reader.join();
  out += p.read_now();

  int next[kThreads] = {};
  for (const std::string& line : record_lines(out)) {
    const auto t = line.find(" thread="), s = line.find(" seq="), pad = line.find(" pad=\"");
    ASSERT_TRUE(t != std::string::npos && s != std::string::npos && pad != std::string::npos) << line;
    const int thread = std::stoi(line.substr(t + 8)), seq = std::stoi(line.substr(s + 5));
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_EQ(seq, next[thread]) << line;
    EXPECT_EQ(line.size() - pad, 7 + std::size_t(seq % 17)) << line;
    next[thread] = seq + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

// With the reader stopped, records wait in the queue up to its bound; beyond it each is
// dropped with a notice, except the last record, which always gets in. When the reader
// comes back, what waited arrives in order.
TEST(Sink, StoppedReaderLosesOnlyWhatDoesNotFit) {
  PipeSink p(LineWriter::Limits{1 << 20, 4});
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 6; ++i) p.sink->write(Level::info, kServer, "r" + std::to_string(i), {});
  p.sink->write_last(Level::info, kServer, "the last", {});
  p.sink->write(Level::info, kServer, "after", {});
  std::string out;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !out.ends_with("the last\n") && std::chrono::steady_clock::now() < deadline;) {
    out += p.read_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(p.sink->flush());
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> messages;
  for (const std::string& line : record_lines(out)) messages.push_back(line.substr(line.rfind(": ") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{"r1", "r2", "r3", "r4", "the last"})) << out;
  EXPECT_EQ(err,
            "tarnwheel-server: log record lost (1 in all), standard output is not keeping up: r5\n"
            "tarnwheel-server: log record lost (2 in all), standard output is not keeping up: r6\n");
}

// At exit nobody reads: the flush gives up once the output has taken nothing for the
// stall time, says how many records it gave up, and the sink writes nothing more.
TEST(Sink, FlushGivesUpWhenNobodyReads) {
  PipeSink p(LineWriter::Limits{});
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) p.sink->write(Level::info, kServer, "queued", {});
  EXPECT_FALSE(p.sink->flush(std::chrono::seconds(60), std::chrono::milliseconds(50)));
  p.sink->write(Level::info, kServer, "too late", {});
  EXPECT_FALSE(p.sink->flush());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tarnwheel-server: 3 log records lost (3 in all), standard output was not read at exit\n");
  EXPECT_EQ(record_lines(p.read_now()), std::vector<std::string>{});
}

TEST(RateLimit, LetsABurstThroughPerWindowAndCountsTheRest) {
  using Clock = RateLimit::Clock;
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  RateLimit limit(3, std::chrono::seconds(1));

  std::vector<bool> written;
  for (int i = 0; i < 5; ++i) {
    const RateLimit::Verdict v = limit.admit(at(i));
    written.push_back(v.write);
    EXPECT_EQ(v.suppressed_before, 0u);
  }
  EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(limit.holding());
  EXPECT_EQ(limit.take_suppressed(at(999)), 0u);  // its window is still open
  EXPECT_EQ(limit.take_suppressed(at(1000)), 2u);
  EXPECT_FALSE(limit.holding());

  // A window opens with the first record after the last one closed; the count held back in
  // the closed one comes with that record when nobody took it before.
  for (int i = 0; i < 4; ++i) limit.admit(at(5000));
  const RateLimit::Verdict next = limit.admit(at(6500));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed_before, 1u);
  for (int i = 0; i < 3; ++i) limit.admit(at(6600));
  EXPECT_EQ(limit.take_suppressed(at(6700)), 0u);
  EXPECT_EQ(limit.take_suppressed(Clock::time_point::max()), 1u);  // the source ended
}

// The count of those held back is a record of the same level and target, written before
// the next record that passes, or by catch_up once the window is over; never twice.
TEST(LimitedRecord, WritesTheHeldBackCountOnceBeforeTheNextRecordOrAtCatchUp) {
  using Clock = LimitedRecord::Clock;
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  Capture capture;
  LimitedRecord limited(Level::warn, kIpc, "frames refused, records suppressed", 2);
  const auto summaries = [&] {
    std::vector<std::string> out;
    for (const CapturedRecord& r : capture.records()) {
      EXPECT_EQ(r.level, Level::warn);
      EXPECT_EQ(r.target, kIpc);
      out.push_back(r.field("suppressed"));
    }
    return out;
  };

  std::vector<bool> admitted;
  for (int i = 0; i < 5; ++i) admitted.push_back(limited.admit(at(i)));
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, false, false, false}));
  limited.catch_up(at(500));  // the window is still open
  EXPECT_TRUE(summaries().empty());
  EXPECT_TRUE(limited.admit(at(1200)));  // a new window: the three come first
  EXPECT_EQ(summaries(), (std::vector<std::string>{"3"}));
  limited.catch_up(at(5000));  // nothing held back since
  EXPECT_TRUE(limited.admit(at(1201)));
  EXPECT_FALSE(limited.admit(at(1202)));
  EXPECT_TRUE(limited.holding());
  limited.catch_up(Clock::time_point::max());  // the source ended
  limited.catch_up(Clock::time_point::max());
  EXPECT_EQ(summaries(), (std::vector<std::string>{"3", "1"}));
  EXPECT_FALSE(limited.holding());
}

// A source that names itself: the count record carries that field first, from admit and
// from catch_up alike.
TEST(LimitedRecord, TheCountRecordNamesItsSourceBeforeTheCount) {
  using Clock = LimitedRecord::Clock;
  const Clock::time_point t0{};
  Capture capture;
  LimitedRecord limited(Level::info, target::ws_server, "changes, records suppressed", 1);
  const Field peer{"peer", Disp{"192.0.2.7:4711"}};
  EXPECT_TRUE(limited.admit(peer, t0));
  EXPECT_FALSE(limited.admit(peer, t0 + std::chrono::milliseconds(10)));
  EXPECT_FALSE(limited.admit(peer, t0 + std::chrono::milliseconds(20)));
  EXPECT_TRUE(limited.admit(peer, t0 + std::chrono::milliseconds(1500)));  // the two first
  EXPECT_FALSE(limited.admit(peer, t0 + std::chrono::milliseconds(1600)));
  limited.catch_up(peer, Clock::time_point::max());
  const std::vector<CapturedRecord> records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  for (const CapturedRecord& r : records) {
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0], (std::pair<std::string, std::string>{"peer", "192.0.2.7:4711"}));
    EXPECT_EQ(r.fields[1].first, "suppressed");
  }
  EXPECT_EQ(records[0].fields[1].second, "2");
  EXPECT_EQ(records[1].fields[1].second, "1");
}

TEST(Capture, SeesRecordsWithoutAnInstalledSink) {
  Capture capture;
  info(target::server, "task returned Ok", {{"task", Str{"metrics"}}, {"n", 3}});
  ASSERT_EQ(capture.count("task returned Ok"), 1u);
  EXPECT_EQ(capture.records()[0].field("task"), "metrics");
  EXPECT_EQ(capture.records()[0].field("n"), "3");
}

}  // namespace
}  // namespace tarnwheel::log
