// feed.cpp -- tarnwheel-feed: a translator stand-in that listens on a Unix socket and feeds
// the daemon framed events, generated or replayed from a JSON-lines file, at a steady rate.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corpus.hpp"
#include "restamp.hpp"
#include "tarnwheel/frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "A translator stand-in: listens on a Unix socket, accepts one daemon connection at a time\n"
    "and writes it framed events (4-byte little-endian length, then the JSON event)\n"
    "\n"
    "Usage: tarnwheel-feed [--socket PATH] [--seed N | --replay FILE [--loop]]\n"
    "                      [--rate N|max] [--count N] [--stamp] [--quiet]\n"
    "\n"
    "Options:\n"
    "      --socket <PATH>  where to listen (default /tmp/tarnwheel-demo/translator.sock); a\n"
    "                       stale socket file there is replaced, any other file is left alone\n"
    "      --seed <N>       generate events with this seed (default 1)\n"
    "      --replay <FILE>  send the lines of a JSON-lines file instead, one event per line\n"
    "      --loop           start the file again when it ends (default: stop at its end)\n"
    "      --rate <N>       events per second, paced evenly (default 200); 0 or max: as fast\n"
    "                       as the socket takes them\n"
    "      --count <N>      stop after N events in all (default: never)\n"
    "      --stamp          set time_us of every event to the current time\n"
    "      --quiet          no progress lines on standard error\n"
    "  -h, --help           Print help\n"
    "  -V, --version        Print version\n"
    "\n"
    "When the daemon goes away the feed waits for its next connection. Ctrl-C stops it.\n";
constexpr std::string_view kVersion = "tarnwheel-feed " TARNWHEEL_VERSION "\n";

struct Options {
  std::string socket_path = "/tmp/tarnwheel-demo/translator.sock";
  std::uint64_t seed = 1;
  std::optional<std::string> replay;
  bool loop = false;
  double rate = 200;  // 0: unlimited
  std::uint64_t count = 0;  // 0: no limit
  bool stamp = false;
  bool quiet = false;
};

std::atomic<bool> stopping{false};
void on_signal(int) { stopping.store(true); }

void say(const char* fmt, auto... args) {
  std::fprintf(stderr, "tarnwheel-feed: ");
  std::fprintf(stderr, fmt, args...);
  std::fputc('\n', stderr);
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Parses the command line; nullopt after printing the problem (exit status 2), or exits 0
// for --help and --version.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) {
        say("%s needs a value", argv[i]);
        return std::nullopt;
      }
      return std::string_view(argv[++i]);
    };
    if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V") {
      const std::string_view text = arg == "--help" || arg == "-h" ? kUsage : kVersion;
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::exit(0);
    } else if (arg == "--socket") {
      auto v = value();
      if (!v) return std::nullopt;
      o.socket_path = *v;
    } else if (arg == "--seed") {
      auto v = value();
      if (!v || !parse_number(*v, o.seed)) return say("--seed takes a whole number"), std::nullopt;
    } else if (arg == "--replay") {
      auto v = value();
      if (!v) return std::nullopt;
      o.replay = std::string(*v);
    } else if (arg == "--loop") {
      o.loop = true;
    } else if (arg == "--rate") {
      auto v = value();
      if (!v) return std::nullopt;
      if (*v == "max") {
        o.rate = 0;
      } else if (!parse_number(*v, o.rate) || !std::isfinite(o.rate) || o.rate < 0) {
        return say("--rate takes a number of events per second, 0 or max"), std::nullopt;
      }
    } else if (arg == "--count") {
      auto v = value();
      if (!v || !parse_number(*v, o.count)) return say("--count takes a whole number"), std::nullopt;
    } else if (arg == "--stamp") {
      o.stamp = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else {
      say("unknown argument '%s' (see --help)", argv[i]);
      return std::nullopt;
    }
  }
  if (o.loop && !o.replay) return say("--loop needs --replay"), std::nullopt;
  return o;
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where events come from: the generator, or the lines of a file.
class Source {
 public:
  explicit Source(const Options& o) : stamp_(o.stamp), loop_(o.loop) {
    if (o.replay) {
      file_ = std::make_unique<std::ifstream>(*o.replay, std::ios::binary);
      replay_path_ = *o.replay;
    } else {
      generator_ = std::make_unique<tarnwheel::corpus::Generator>(o.seed);
    }
  }

  bool open_failed() const { return file_ && !*file_; }

  // The next event's JSON text into `out`; false when the file has ended (or holds no event).
  bool next(std::string& out) {
    if (generator_) {
      // Without --stamp, a steady synthetic clock keeps a seed's output reproducible.
      out = generator_->next(stamp_ ? now_us() : kSyntheticStart + std::int64_t(generated_++) * 1000);
      return true;
    }
    for (;;) {
      if (!std::getline(*file_, line_)) {
        if (!loop_ || lines_this_pass_ == 0) return false;
        file_->clear();
        file_->seekg(0);
        lines_this_pass_ = 0;
        line_number_ = 0;
        continue;
      }
      ++line_number_;
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (line_.find_first_not_of(" \t") == std::string::npos) continue;
      // A frame above the daemon's limit would only make it drop the connection.
      if (line_.size() > tarnwheel::MAX_FRAME_BYTES) {
        say("%s:%zu: %zu bytes is more than a frame may hold; skipped", replay_path_.c_str(), line_number_,
            line_.size());
        continue;
      }
      ++lines_this_pass_;
      out = stamp_ ? tarnwheel::feed::restamp_time_us(line_, now_us()) : line_;
      return true;
    }
  }

 private:
  static constexpr std::int64_t kSyntheticStart = 1'735'689'600'000'000;  // 2025-01-01T00:00:00Z
  bool stamp_;
  bool loop_;
  std::unique_ptr<tarnwheel::corpus::Generator> generator_;
  std::uint64_t generated_ = 0;
  std::unique_ptr<std::ifstream> file_;
  std::string replay_path_;
  std::string line_;
  std::size_t line_number_ = 0;
  std::size_t lines_this_pass_ = 0;
};

void append_frame(std::string& buf, std::string_view payload) {
  const auto n = std::uint32_t(payload.size());
  const char prefix[4] = {char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(n >> 24 & 0xff)};
  buf.append(prefix, 4);
  buf.append(payload);
}

// Writes all of `buf`; 0 on success, else the errno (EINTR when asked to stop).
int write_all(int fd, std::string_view buf) {
  while (!buf.empty()) {
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR && !stopping.load()) continue;
      return errno;
    }
    buf.remove_prefix(std::size_t(n));
  }
  return 0;
}

sockaddr_un socket_address(const std::string& path, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

// Listens on `path`. A socket file left there by an earlier run is replaced, unless some
// process still answers on it; anything else at that path is refused, never removed.
// Returns the listening descriptor or -1 after saying why.
int open_listener(const std::string& path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path) || path.find('\0') != std::string::npos) {
    say("socket path must be 1 to %zu bytes without NUL: '%s'", sizeof(sockaddr_un::sun_path) - 1, path.c_str());
    return -1;
  }
  socklen_t len;
  sockaddr_un addr = socket_address(path, len);
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      say("refusing to replace %s: it exists and is not a socket", path.c_str());
      return -1;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (probe >= 0) ::close(probe);
    if (alive) {
      say("refusing to replace %s: another process is listening on it", path.c_str());
      return -1;
    }
    if (::unlink(path.c_str()) != 0) {
      say("cannot remove stale socket %s: %s", path.c_str(), std::strerror(errno));
      return -1;
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0) {
    say("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Running totals and the once-a-second progress line.
struct Progress {
  bool quiet;
  std::uint64_t total = 0;
  std::uint64_t at_last_report = 0;
  Clock::time_point last_report = Clock::now();

  void maybe_report(Clock::time_point now) {
    const auto elapsed = now - last_report;
    if (elapsed < 1s) return;
    const double rate = double(total - at_last_report) / std::chrono::duration<double>(elapsed).count();
    if (!quiet) say("%llu events sent, %.0f events/s", static_cast<unsigned long long>(total), rate);
    at_last_report = total;
    last_report = now;
  }
};

enum class StreamEnd { daemon_gone, source_done, count_reached, stopped };

void sleep_until(Clock::time_point t) {
  const auto d = t - Clock::now();
  if (d <= 0s) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  ::nanosleep(&ts, nullptr);  // a signal cuts it short; the caller re-checks
}

// Feeds one connected daemon until it goes away, the source or the count runs out, or we
// are asked to stop. Events are sent in batches, one write each: at a set rate, every event
// whose time has come (so at high rates a batch per millisecond tick); unlimited, as many as
// fit a 256 KiB batch.
StreamEnd stream_to(int fd, const Options& o, Source& source, Progress& progress, int& error) {
  constexpr std::size_t kMaxBatchEvents = 1024;
  constexpr std::size_t kMaxBatchBytes = 256 * 1024;
  const auto tick = o.rate > 1000 ? 1ms : Clock::duration::zero();
  auto start = Clock::now();
  progress.last_report = start;  // the rate shown covers streaming time only
  progress.at_last_report = progress.total;
  std::uint64_t sent_here = 0;  // events sent on this connection, for pacing
  std::string batch;
  std::string payload;
  for (;;) {
    if (stopping.load()) return StreamEnd::stopped;
    const auto now = Clock::now();
    progress.maybe_report(now);
    std::uint64_t due = kMaxBatchEvents;
    if (o.rate > 0) {
      const double elapsed = std::chrono::duration<double>(now - start).count();
      auto target = std::uint64_t(elapsed * o.rate);
      // More than a second behind (the daemon stopped reading for a while): forget the
      // backlog instead of bursting to catch up, so the rate stays even.
      if (target > sent_here + std::uint64_t(std::max(o.rate, 1.0))) {
        start = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent_here / o.rate));
        target = sent_here + 1;
      }
      due = target > sent_here ? std::min<std::uint64_t>(target - sent_here, kMaxBatchEvents) : 0;
    }
    if (o.count > 0) due = std::min(due, o.count - progress.total);

    batch.clear();
    std::uint64_t in_batch = 0;
    bool source_done = false;
    while (in_batch < due && batch.size() < kMaxBatchBytes) {
      if (!source.next(payload)) {
        source_done = true;
        break;
      }
      append_frame(batch, payload);
      ++in_batch;
    }
    if (!batch.empty()) {
      if (int e = write_all(fd, batch); e != 0) {
        error = e;
        return stopping.load() ? StreamEnd::stopped : StreamEnd::daemon_gone;
      }
      sent_here += in_batch;
      progress.total += in_batch;
    }
    if (source_done) return StreamEnd::source_done;
    if (o.count > 0 && progress.total >= o.count) return StreamEnd::count_reached;
    if (o.rate > 0) {
      const auto next_due = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(double(sent_here + 1) / o.rate));
      sleep_until(std::max(next_due, Clock::now() + tick));
    }
  }
}

// Waits for the next daemon connection; -1 when asked to stop.
int accept_daemon(int listener) {
  for (;;) {
    if (stopping.load()) return -1;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR && errno != ECONNABORTED) {
      say("accept failed: %s", std::strerror(errno));
      return -1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse_options(argc, argv);
  if (!options) return 2;
  const Options& o = *options;

  // A daemon that goes away must not kill us: writes report EPIPE instead. SIGINT and
  // SIGTERM interrupt blocking calls (no SA_RESTART) so that we stop promptly.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  Source source(o);
  if (source.open_failed()) {
    say("cannot read %s: %s", o.replay->c_str(), std::strerror(errno));
    return 1;
  }
  const int listener = open_listener(o.socket_path);
  if (listener < 0) return 1;
  struct stat ours{};
  ::stat(o.socket_path.c_str(), &ours);

  Progress progress{o.quiet};
  say("listening on %s", o.socket_path.c_str());
  bool done = false;
  while (!done) {
    const int fd = accept_daemon(listener);
    if (fd < 0) break;
    say("daemon connected");
    int error = 0;
    switch (stream_to(fd, o, source, progress, error)) {
      case StreamEnd::daemon_gone:
        say("daemon went away (%s); waiting for the next connection", std::strerror(error));
        break;
      case StreamEnd::source_done:
        say("end of %s after %llu events", o.replay->c_str(), static_cast<unsigned long long>(progress.total));
        done = true;
        break;
      case StreamEnd::count_reached:
        say("sent %llu events", static_cast<unsigned long long>(progress.total));
        done = true;
        break;
      case StreamEnd::stopped:
        done = true;
        break;
    }
    // Closing at a frame boundary is what the daemon takes as a clean close.
    ::close(fd);
  }
  ::close(listener);
  // Remove the socket file only if it is still the one we made.
  struct stat now{};
  if (::stat(o.socket_path.c_str(), &now) == 0 && now.st_ino == ours.st_ino && now.st_dev == ours.st_dev)
    ::unlink(o.socket_path.c_str());
  return 0;
}
