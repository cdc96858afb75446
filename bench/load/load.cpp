// load.cpp -- tarnwheel-load: plays the translator and N WebSocket subscribers against a
// fan-out server and reports what the server delivered per CPU-second it spent.
//
// One thread writes length-prefixed corpus events on the Unix socket the server connects
// to, stamping `time_us` with the send time; one thread reads every subscriber socket
// through epoll, counting server frames in place (no allocation per message) and taking
// the end-to-end latency of every `--sample`-th message. Server CPU and memory come from
// /proc/<pid>; the daemon's lag counter from its /metrics.
//
// Subscribers come in two groups: `--subscribers` with `--query` (each also asking for
// `--dids-per-subscriber` accounts drawn from the corpus by activity, when given) and
// `--plain-subscribers` without any query; latency is reported for each group. With
// `--plain-ws` the second group subscribes to another server (a fleet reader fed by the
// same stream), so that both are measured side by side against one clock and one feed.
//
// `--change-filters-fraction` makes that share of the first group talk back (a daemon with
// `subscriber_messages` on): each sends a masked filter message every `--change-every`
// seconds, the changes spread evenly over the period, with a new set of accounts drawn as
// the first ones were; `--prefix-fraction` of them also want a collection prefix. What
// they receive is checked against the filter they last sent: a message that only the
// filter before wants (it was under way when the change was sent) counts as stale, one that
// neither wants as unexpected.
//
// `--calibrate` measures no server: it prices, on this machine and at this moment, the
// work a fan-out server spends most of its time on (WebSocket messages written to
// loopback TCP sockets, 64 per send() and one per send()), so that a server's cost per
// message can be judged against the machine it ran on (bench/gate).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corpus.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tarnwheel-load --socket PATH --server-pid PID [options]\n"
    "\n"
    "Plays the translator (listens on PATH, writes framed corpus events stamped with the send\n"
    "time) and N WebSocket subscribers, then reports delivered messages per server CPU-second,\n"
    "throughput, end-to-end latency, lag and server memory. One JSON line on standard output,\n"
    "a human summary on standard error.\n"
    "\n"
    "  --socket PATH       Unix socket to listen on as the translator\n"
    "  --ws HOST:PORT      subscriber endpoint (default 127.0.0.1:9001)\n"
    "  --query Q           query string of /subscribe, e.g. compress=true (default none)\n"
    "  --subscribers N     subscriber connections (default 1)\n"
    "  --dids-per-subscriber N\n"
    "                      each subscriber also asks for N accounts of the corpus: one of the\n"
    "                      100 most active, the others drawn in proportion to activity\n"
    "  --plain-subscribers N\n"
    "                      N more subscribers without a query, reported as their own group\n"
    "  --plain-ws HOST:PORT\n"
    "                      the --plain-subscribers connect here instead of --ws (default: --ws)\n"
    "  --change-filters-fraction F\n"
    "                      this share of the --subscribers group sends a filter message with\n"
    "                      a new draw of --dids-per-subscriber accounts every --change-every\n"
    "                      seconds (the server must read subscriber messages; default 0)\n"
    "  --change-every S    seconds between two changes of one subscriber (default 1)\n"
    "  --prefix-fraction F this share of the changing subscribers also wants the collection\n"
    "                      prefix --prefix in each change (default 0)\n"
    "  --prefix P          the wanted collection of those changes, ending in .* for a prefix\n"
    "                      (default com.example.feed.*: posts, likes and reposts)\n"
    "  --rate N|max        events per second, or as fast as the server takes them (default max)\n"
    "  --warmup S          seconds of traffic before measuring (default 2)\n"
    "  --duration S        seconds measured (default 5)\n"
    "  --server-pid PID    process whose CPU time and memory are reported\n"
    "  --metrics HOST:PORT scrape this /metrics before and after (the daemon's lag counter)\n"
    "  --dict FILE         zstd dictionary for sampled compressed messages\n"
    "  --sample N          take the latency of every N-th message per subscriber (default 64)\n"
    "  --label TEXT        name of the run in the output\n"
    "  --no-traffic        send no events (idle subscribers: memory per connection)\n"
    "  --calibrate         measure no server: print the CPU microseconds one message costs\n"
    "                      the writing thread on loopback TCP, 64 per send() and one per send()\n"
    "                      (writer on the last CPU, reader on the first)\n";

using Clock = std::chrono::steady_clock;

std::int64_t now_realtime_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tarnwheel-load: %s\n", what.c_str());
  std::exit(1);
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

struct Options {
  std::string socket_path;
  std::string ws_host = "127.0.0.1";
  std::uint16_t ws_port = 9001;
  std::string plain_ws_host;  // empty: the plain group connects to --ws as well
  std::uint16_t plain_ws_port = 0;
  std::string query;
  std::size_t subscribers = 1;
  std::size_t dids_per_subscriber = 0;
  std::size_t plain_subscribers = 0;
  double change_fraction = 0;
  double change_every = 1;
  double prefix_fraction = 0;
  std::string prefix = "com.example.feed.*";
  double rate = 0;  // 0: as fast as taken
  double warmup = 2;
  double duration = 5;
  int server_pid = 0;
  std::string metrics_host;
  std::uint16_t metrics_port = 0;
  std::string dict_path;
  std::uint32_t sample_every = 64;
  std::string label = "run";
  bool traffic = true;
  bool calibrate = false;
};

bool split_host_port(std::string_view text, std::string& host, std::uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(text.substr(0, colon));
  auto p = text.substr(colon + 1);
  return std::from_chars(p.data(), p.data() + p.size(), port).ec == std::errc();
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) die(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--help") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    } else if (a == "--socket") {
      o.socket_path = value();
    } else if (a == "--ws") {
      if (!split_host_port(value(), o.ws_host, o.ws_port)) die("bad --ws");
    } else if (a == "--plain-ws") {
      if (!split_host_port(value(), o.plain_ws_host, o.plain_ws_port)) die("bad --plain-ws");
    } else if (a == "--query") {
      o.query = value();
    } else if (a == "--subscribers") {
      o.subscribers = std::stoul(std::string(value()));
    } else if (a == "--dids-per-subscriber") {
      o.dids_per_subscriber = std::stoul(std::string(value()));
    } else if (a == "--plain-subscribers") {
      o.plain_subscribers = std::stoul(std::string(value()));
    } else if (a == "--change-filters-fraction") {
      o.change_fraction = std::stod(std::string(value()));
    } else if (a == "--change-every") {
      o.change_every = std::stod(std::string(value()));
    } else if (a == "--prefix-fraction") {
      o.prefix_fraction = std::stod(std::string(value()));
    } else if (a == "--prefix") {
      o.prefix = value();
    } else if (a == "--rate") {
      auto v = value();
      o.rate = (v == "max") ? 0 : std::stod(std::string(v));
    } else if (a == "--warmup") {
      o.warmup = std::stod(std::string(value()));
    } else if (a == "--duration") {
      o.duration = std::stod(std::string(value()));
    } else if (a == "--server-pid") {
      o.server_pid = std::stoi(std::string(value()));
    } else if (a == "--metrics") {
      if (!split_host_port(value(), o.metrics_host, o.metrics_port)) die("bad --metrics");
    } else if (a == "--dict") {
      o.dict_path = value();
    } else if (a == "--sample") {
      o.sample_every = std::max(1ul, std::stoul(std::string(value())));
    } else if (a == "--label") {
      o.label = value();
    } else if (a == "--no-traffic") {
      o.traffic = false;
    } else if (a == "--calibrate") {
      o.calibrate = true;
    } else {
      die("unknown option " + std::string(a) + " (see --help)");
    }
  }
  if (o.calibrate) return o;
  if (o.socket_path.empty() && o.traffic) die("--socket is required");
  if (o.server_pid <= 0) die("--server-pid is required");
  if (!(o.change_fraction >= 0 && o.change_fraction <= 1)) die("--change-filters-fraction must be within 0..1");
  if (!(o.prefix_fraction >= 0 && o.prefix_fraction <= 1)) die("--prefix-fraction must be within 0..1");
  if (!(o.change_every > 0)) die("--change-every must be above 0");
  if (o.change_fraction > 0 && o.dids_per_subscriber == 0) die("--change-filters-fraction needs --dids-per-subscriber");
  return o;
}

// ---- the server process, seen through /proc ----

struct ProcSample {
  double cpu_s = 0;
  unsigned long minor_faults = 0;  // page faults served without I/O: each a fresh page mapped
  long rss_kib = 0;
  long hwm_kib = 0;
};

ProcSample sample_process(int pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state is field 3; minflt is field 10, utime and stime are
    // fields 14 and 15.
    for (int f = 3; f <= 15 && rest >> field; ++f) {
      if (f == 10) s.minor_faults = std::stoul(field);
      if (f == 14) utime = std::stoul(field);
      if (f == 15) stime = std::stoul(field);
    }
    s.cpu_s = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::atol(line.c_str() + 6);
  }
  return s;
}

int tcp_connect(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) die("not an IPv4 address: " + host);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Sum of every sample of `name` (all label sets) in a Prometheus text exposition.
std::optional<double> metric_sum(const std::string& text, std::string_view name) {
  std::optional<double> sum;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) != 0) continue;
    char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next != ' ' && next != '{') continue;
    auto space = line.rfind(' ');
    sum = sum.value_or(0) + std::atof(line.c_str() + space + 1);
  }
  return sum;
}

std::string scrape(const Options& o) {
  if (o.metrics_port == 0) return {};
  int fd = tcp_connect(o.metrics_host, o.metrics_port);
  if (fd < 0) return {};
  std::string req = "GET /metrics HTTP/1.0\r\nHost: " + o.metrics_host + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) < 0) {
    ::close(fd);
    return {};
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? std::string{} : out.substr(body + 4);
}

// ---- the translator side ----

// Pre-built frames of the corpus, each with its `time_us` digits at a known offset, so
// stamping is an in-place overwrite of 16 digits.
struct Corpus {
  std::string bytes;                 // frames back to back: 4-byte LE length, JSON
  std::vector<std::size_t> starts;   // offset of each frame in `bytes`
  std::vector<std::size_t> stamp_at; // offset of each frame's 16 time_us digits
};

constexpr std::int64_t kSentinelUs = 1111111111111111;  // 16 digits, like every current time

Corpus build_corpus(std::size_t count) {
  Corpus c;
  tarnwheel::corpus::Generator gen(1);
  const std::string needle = "\"time_us\":" + std::to_string(kSentinelUs);
  for (std::size_t i = 0; i < count; ++i) {
    std::string json = gen.next(kSentinelUs);
    auto at = json.find(needle);
    if (at == std::string::npos) die("corpus event without a top-level time_us");
    std::uint32_t len = std::uint32_t(json.size());
    c.starts.push_back(c.bytes.size());
    char hdr[4] = {char(len), char(len >> 8), char(len >> 16), char(len >> 24)};
    c.bytes.append(hdr, 4);
    c.stamp_at.push_back(c.bytes.size() + at + needle.size() - 16);
    c.bytes += json;
  }
  return c;
}

// The accounts of the corpus by activity: every top-level did with the number of events
// it has, most active first (ties in order of first appearance).
std::vector<std::pair<std::string, std::size_t>> accounts_by_activity(const Corpus& c) {
  std::vector<std::pair<std::string, std::size_t>> out;
  std::unordered_map<std::string, std::size_t> index;
  constexpr std::string_view key = "\"did\":\"";
  for (std::size_t i = 0; i < c.starts.size(); ++i) {
    const std::size_t json = c.starts[i] + 4;
    const std::size_t at = c.bytes.find(key, json) + key.size();
    const std::string did = c.bytes.substr(at, c.bytes.find('"', at) - at);
    auto [it, fresh] = index.try_emplace(did, out.size());
    if (fresh) out.emplace_back(did, 0);
    ++out[it->second].second;
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Sets of `per` distinct accounts of the corpus, drawn as relays' subscribers follow them:
// the first one of the 100 most active (uniformly), the others in proportion to activity.
class DidDraw {
 public:
  DidDraw(const Corpus& c, std::uint64_t seed) : accounts_(accounts_by_activity(c)), rng_(seed) {
    std::vector<double> weights;
    for (const auto& a : accounts_) weights.push_back(double(a.second));
    top_ = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(100, accounts_.size()) - 1);
    by_activity_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  std::vector<std::string> next(std::size_t per) {
    std::vector<std::size_t> picked{top_(rng_)};
    while (picked.size() < std::min(per, accounts_.size())) {
      const std::size_t k = by_activity_(rng_);
      if (std::find(picked.begin(), picked.end(), k) == picked.end()) picked.push_back(k);
    }
    std::vector<std::string> out;
    for (std::size_t k : picked) out.push_back(accounts_[k].first);
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::size_t>> accounts_;
  std::mt19937_64 rng_;
  std::uniform_int_distribution<std::size_t> top_;
  std::discrete_distribution<std::size_t> by_activity_;
};

// The accounts each subscriber asks for in its query. Fixed seed, so every system meets the
// same subscribers.
std::vector<std::vector<std::string>> draw_did_sets(const Corpus& c, std::size_t subscribers, std::size_t per) {
  DidDraw draw(c, 7);
  std::vector<std::vector<std::string>> sets;
  for (std::size_t s = 0; s < subscribers; ++s) sets.push_back(draw.next(per));
  return sets;
}

void write_digits16(char* out, std::int64_t v) {
  for (int i = 15; i >= 0; --i) {
    out[i] = char('0' + v % 10);
    v /= 10;
  }
}

struct Shared {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> closed_conns{0};
  std::atomic<bool> translator_connected{false};
};

int listen_unix(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) die("socket path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind " + path + ": " + std::strerror(errno));
  if (::listen(fd, 4) != 0) die(std::string("listen: ") + std::strerror(errno));
  return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// Writes corpus frames to the server once `go` is set: paced at `rate` (several due frames
// go in one write) or as fast as the socket takes them, each stamped just before its write.
void run_translator(int listen_fd, const Options& o, Corpus& corpus, Shared& sh) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) die(std::string("accept: ") + std::strerror(errno));
  sh.translator_connected = true;
  while (!sh.go.load() && !sh.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<char> out(256 * 1024);
  std::size_t next = 0;
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  const std::size_t per_write = o.rate > 0 ? 64 : 512;
  while (!sh.stop.load(std::memory_order_relaxed)) {
    std::size_t due = per_write;
    if (o.rate > 0) {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      auto target = std::uint64_t(elapsed * o.rate) + 1;
      if (target <= sent) {
        auto wake = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(sent) / o.rate));
        std::this_thread::sleep_until(wake);
        continue;
      }
      due = std::min<std::size_t>(per_write, target - sent);
    }
    std::size_t used = 0;
    const std::int64_t stamp = now_realtime_us();
    for (std::size_t k = 0; k < due; ++k) {
      std::size_t begin = corpus.starts[next];
      std::size_t end = next + 1 < corpus.starts.size() ? corpus.starts[next + 1] : corpus.bytes.size();
      if (used + (end - begin) > out.size()) break;
      write_digits16(&corpus.bytes[corpus.stamp_at[next]], stamp);
      std::memcpy(out.data() + used, corpus.bytes.data() + begin, end - begin);
      used += end - begin;
      ++sent;
      next = (next + 1) % corpus.starts.size();
      if (o.rate > 0) sh.published.fetch_add(1, std::memory_order_relaxed);
    }
    if (o.rate <= 0) sh.published.store(sent, std::memory_order_relaxed);
    if (!write_all(fd, out.data(), used)) break;
    if (o.rate <= 0) continue;
  }
  ::close(fd);
}

// ---- the subscriber side ----

// A filter as the load tool keeps it for checking what a changing subscriber receives.
struct Filter {
  std::vector<std::string> dids;
  std::string collection;  // none when empty; ending in ".*": a prefix

  // Whether the daemon may send this event (`collection` is empty for one that is no commit).
  bool wants(std::string_view did, bool commit, std::string_view event_collection) const {
    if (std::find(dids.begin(), dids.end(), did) == dids.end()) return false;
    if (collection.empty()) return true;
    if (!commit) return false;
    if (collection.size() >= 2 && collection.compare(collection.size() - 2, 2, ".*") == 0)
      return event_collection.substr(0, collection.size() - 1) == std::string_view(collection).substr(0, collection.size() - 1);
    return event_collection == collection;
  }

  std::string json() const {
    std::string out = "{";
    if (!collection.empty()) out += "\"wantedCollections\":[" + json_string(collection) + "],";
    out += "\"wantedDids\":[";
    for (std::size_t i = 0; i < dids.size(); ++i) out += (i ? "," : "") + json_string(dids[i]);
    return out + "]}";
  }
};

// A subscriber that changes its filter: the filter it sent last and the one before.
struct Changer {
  std::size_t conn = 0;
  bool prefix = false;
  Filter now;
  Filter before;
  bool has_before = false;
};

struct Conn {
  int fd = -1;
  int group = 0;  // 0: --subscribers, 1: --plain-subscribers
  int changer = -1;  // index in Reader::changers, or none
  std::uint8_t hdr[14];
  std::uint8_t hdr_have = 0;
  std::uint8_t opcode = 0;
  bool in_payload = false;
  bool sampling = false;
  bool closed = false;
  std::uint64_t remaining = 0;
  std::uint64_t messages = 0;
  std::string sample;  // payload of the message being sampled; reserved on first use
  bool checking = false;  // the message is checked against a changing subscriber's filter
  std::string head;       // its first bytes (did, kind, collection)
};

// Bytes of a server frame header once its first two bytes are known.
std::size_t header_size(const std::uint8_t* h) {
  std::size_t n = 2;
  std::uint8_t len7 = h[1] & 0x7f;
  if (len7 == 126) n += 2;
  if (len7 == 127) n += 8;
  if (h[1] & 0x80) n += 4;
  return n;
}

std::uint64_t payload_size(const std::uint8_t* h) {
  std::uint8_t len7 = h[1] & 0x7f;
  if (len7 < 126) return len7;
  if (len7 == 126) return (std::uint64_t(h[2]) << 8) | h[3];
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | h[2 + i];
  return v;
}

class Reader {
 public:
  Reader(const Options& o, Shared& sh) : o_(o), sh_(sh) {
    if (!o.dict_path.empty()) {
      std::ifstream f(o.dict_path, std::ios::binary);
      std::string dict((std::istreambuf_iterator<char>(f)), {});
      if (dict.empty()) die("cannot read dictionary " + o.dict_path);
      ddict_ = ZSTD_createDDict(dict.data(), dict.size());
      dctx_ = ZSTD_createDCtx();
    }
    for (auto& l : latencies_) l.reserve(1 << 22);
    scratch_.resize(1 << 20);
  }
  ~Reader() {
    if (ddict_) ZSTD_freeDDict(ddict_);
    if (dctx_) ZSTD_freeDCtx(dctx_);
  }

  // Feeds bytes read from `c` through the frame parser; `now_us` stamps sampled messages.
  void feed(Conn& c, const std::uint8_t* p, std::size_t n, std::int64_t now_us, std::uint64_t& msgs,
            std::uint64_t& payload) {
    const std::uint8_t* end = p + n;
    while (p < end) {
      if (!c.in_payload) {
        // Collect the header; the common case has it whole in this read.
        while (c.hdr_have < 2 && p < end) c.hdr[c.hdr_have++] = *p++;
        if (c.hdr_have < 2) return;
        std::size_t need = header_size(c.hdr);
        while (c.hdr_have < need && p < end) c.hdr[c.hdr_have++] = *p++;
        if (c.hdr_have < need) return;
        c.opcode = c.hdr[0] & 0x0f;
        c.remaining = payload_size(c.hdr);
        c.hdr_have = 0;
        c.in_payload = true;
        c.sampling = false;
        c.checking = false;
        const bool fin = c.hdr[0] & 0x80;
        if (c.opcode == 0x8) c.closed = true;
        if (fin && c.opcode <= 0x2) {
          ++msgs;
          payload += c.remaining;
          if (++c.messages % o_.sample_every == 0 && c.opcode != 0 && c.remaining <= (1u << 16) &&
              sh_.measuring.load(std::memory_order_relaxed)) {
            c.sampling = true;
            if (c.sample.capacity() == 0) c.sample.reserve(4096);
            c.sample.clear();
          }
          if (c.changer >= 0 && c.opcode == 0x1) {
            c.checking = true;
            c.head.clear();
          }
        }
      }
      std::size_t take = std::size_t(std::min<std::uint64_t>(c.remaining, std::uint64_t(end - p)));
      if (c.sampling) c.sample.append(reinterpret_cast<const char*>(p), take);
      if (c.checking && c.head.size() < kHead)
        c.head.append(reinterpret_cast<const char*>(p), std::min(take, kHead - c.head.size()));
      p += take;
      c.remaining -= take;
      if (c.remaining == 0) {
        c.in_payload = false;
        if (c.sampling) record_sample(c, now_us);
        if (c.checking) check(c);
      }
    }
  }

  std::vector<std::int64_t>& latencies(int group) { return latencies_[group]; }

  std::vector<Changer> changers;
  // Messages to changing subscribers in the measured period: checked, wanted only by the
  // filter before the last change (stale), wanted by neither (unexpected).
  std::uint64_t checked_ = 0, stale_ = 0, unexpected_ = 0;

 private:
  static constexpr std::size_t kHead = 512;

  static std::string_view string_after(std::string_view text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string_view::npos) return {};
    text.remove_prefix(at + key.size());
    return text.substr(0, text.find('"'));
  }

  void check(const Conn& c) {
    if (!sh_.measuring.load(std::memory_order_relaxed)) return;
    const std::string_view text = c.head;
    const std::string_view did = string_after(text, "\"did\":\"");  // the first key: the event's own
    const bool commit = text.find("\"kind\":\"commit\"") != std::string_view::npos;
    const std::string_view collection = commit ? string_after(text, "\"collection\":\"") : std::string_view();
    const Changer& ch = changers[std::size_t(c.changer)];
    ++checked_;
    if (ch.now.wants(did, commit, collection)) return;
    if (ch.has_before && ch.before.wants(did, commit, collection))
      ++stale_;
    else
      ++unexpected_;
  }

  void record_sample(Conn& c, std::int64_t now_us) {
    std::string_view text = c.sample;
    if (c.opcode == 0x2) {
      if (!dctx_) return;
      size_t r = ZSTD_decompress_usingDDict(dctx_, scratch_.data(), scratch_.size(), c.sample.data(), c.sample.size(),
                                            ddict_);
      if (ZSTD_isError(r)) {
        ++bad_samples_;
        return;
      }
      text = std::string_view(scratch_.data(), r);
    }
    constexpr std::string_view key = "\"time_us\":";
    auto at = text.find(key);
    if (at == std::string_view::npos) return;
    std::int64_t t = 0;
    auto digits = text.substr(at + key.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), t).ec != std::errc()) return;
    latencies_[c.group].push_back(now_us - t);
  }

  const Options& o_;
  Shared& sh_;
  ZSTD_DDict* ddict_ = nullptr;
  ZSTD_DCtx* dctx_ = nullptr;
  std::vector<std::int64_t> latencies_[2];  // per group
  std::vector<char> scratch_;

 public:
  std::uint64_t bad_samples_ = 0;
};

// Opens the subscriber connections in groups (connect and request a group, then read the
// group's answers), so that thousands of handshakes overlap. `queries` holds each
// connection's query ("" for none). Bytes after the 101 answer are fed to the frame parser.
void connect_subscribers(const Options& o, const std::vector<std::string>& queries, std::vector<Conn>& conns,
                         Reader& reader) {
  auto request_for = [&](const std::string& query, const std::string& host, std::uint16_t port) {
    return "GET /subscribe" + (query.empty() ? std::string() : "?" + query) + " HTTP/1.1\r\nHost: " + host +
           ":" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  };
  constexpr std::size_t group = 200;
  conns.resize(queries.size());
  std::uint64_t ignored_msgs = 0, ignored_bytes = 0;
  for (std::size_t first = 0; first < conns.size(); first += group) {
    std::size_t last = std::min(conns.size(), first + group);
    for (std::size_t i = first; i < last; ++i) {
      const bool elsewhere = i >= o.subscribers && !o.plain_ws_host.empty();
      const std::string& host = elsewhere ? o.plain_ws_host : o.ws_host;
      const std::uint16_t port = elsewhere ? o.plain_ws_port : o.ws_port;
      int fd = -1;
      // A server still starting refuses for a while: retry for up to 30 s.
      for (int attempt = 0; attempt < 1500 && fd < 0; ++attempt) {
        fd = tcp_connect(host, port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fd < 0) die("connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
      const std::string request = request_for(queries[i], host, port);
      if (!write_all(fd, request.data(), request.size())) die("handshake write failed");
      conns[i].fd = fd;
      conns[i].group = i < o.subscribers ? 0 : 1;
    }
    for (std::size_t i = first; i < last; ++i) {
      std::string got;
      char buf[4096];
      std::size_t end_of_head = std::string::npos;
      while (end_of_head == std::string::npos) {
        pollfd pfd{conns[i].fd, POLLIN, 0};
        if (::poll(&pfd, 1, 30000) <= 0) die("handshake timed out");
        ssize_t n = ::read(conns[i].fd, buf, sizeof buf);
        if (n <= 0) die("connection closed during handshake (subscriber " + std::to_string(i) + ")");
        got.append(buf, std::size_t(n));
        end_of_head = got.find("\r\n\r\n");
      }
      if (got.compare(0, 12, "HTTP/1.1 101") != 0) die("handshake refused: " + got.substr(0, got.find("\r\n")));
      std::size_t rest = end_of_head + 4;
      if (rest < got.size())
        reader.feed(conns[i], reinterpret_cast<const std::uint8_t*>(got.data() + rest), got.size() - rest, 0,
                    ignored_msgs, ignored_bytes);
      int flags = fcntl(conns[i].fd, F_GETFL);
      fcntl(conns[i].fd, F_SETFL, flags | O_NONBLOCK);
    }
  }
}

// A text frame from a client: masked with `key`, as RFC 6455 requires of clients.
std::string masked_text_frame(std::string_view payload, std::uint32_t key) {
  std::string frame(1, char(0x81));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += char(0x80 | n);
  } else if (n < 65536) {
    frame += char(0x80 | 126);
    frame += char(n >> 8);
    frame += char(n & 0xff);
  } else {
    frame += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += char((n >> (8 * i)) & 0xff);
  }
  const char mask[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i % 4]);
  return frame;
}

// Writes all of `frame` to a non-blocking socket, waiting up to a second when it is full.
bool send_frame(int fd, std::string_view frame) {
  while (!frame.empty()) {
    ssize_t w = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (w > 0) {
      frame.remove_prefix(std::size_t(w));
    } else if (errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 1000) <= 0) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The filter changes of the changing subscribers: each sends one every `period`, the
// subscribers' turns spread evenly over it, so that changes arrive at a steady rate.
class FilterChanges {
 public:
  FilterChanges(const Options& o, const Corpus& corpus, std::vector<Changer>& changers)
      : o_(o), draw_(corpus, 11), changers_(changers), period_(std::chrono::duration<double>(o.change_every)) {}

  void start(Clock::time_point now) {
    for (std::size_t j = 0; j < changers_.size(); ++j)
      next_at_.push_back(now + std::chrono::duration_cast<Clock::duration>(period_ * double(j) / double(changers_.size())));
  }

  Clock::time_point due() const { return next_at_[turn_]; }

  // Sends every change that is due at `now`.
  void send_due(Clock::time_point now, std::vector<Conn>& conns, bool measuring) {
    while (next_at_[turn_] <= now) {
      Changer& ch = changers_[turn_];
      Filter next{draw_.next(o_.dids_per_subscriber), ch.prefix ? o_.prefix : std::string()};
      Conn& c = conns[ch.conn];
      if (!c.closed) {
        if (send_frame(c.fd, masked_text_frame(next.json(), std::uint32_t(mask_rng_())))) {
          ch.before = std::move(ch.now);
          ch.now = std::move(next);
          ch.has_before = true;
          if (measuring) ++sent_;
        } else {
          ++failed_;
        }
      }
      next_at_[turn_] += std::chrono::duration_cast<Clock::duration>(period_);
      turn_ = (turn_ + 1) % changers_.size();
    }
  }

  std::uint64_t sent_ = 0;    // in the measured period
  std::uint64_t failed_ = 0;  // writes that failed

 private:
  const Options& o_;
  DidDraw draw_;
  std::vector<Changer>& changers_;
  std::chrono::duration<double> period_;
  std::vector<Clock::time_point> next_at_;
  std::size_t turn_ = 0;
  std::mt19937 mask_rng_{std::random_device{}()};
};

// Reads every subscriber until `stop`: one epoll, level-triggered, one large read per
// ready socket per round. Totals are published once per round. Filter changes, when there
// are any, are sent from here between two rounds.
void run_subscribers(std::vector<Conn>& conns, Reader& reader, Shared& sh, FilterChanges* changes) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::vector<epoll_event> ready(1024);
  std::vector<std::uint8_t> buf(1 << 20);
  if (changes) changes->start(Clock::now());
  while (!sh.stop.load(std::memory_order_relaxed)) {
    int timeout_ms = 100;
    if (changes) {
      const auto now = Clock::now();
      changes->send_due(now, conns, sh.measuring.load(std::memory_order_relaxed));
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(changes->due() - now).count();
      timeout_ms = int(std::clamp<std::int64_t>(wait, 0, 100));
    }
    int n = epoll_wait(ep, ready.data(), int(ready.size()), timeout_ms);
    if (n <= 0) continue;
    std::uint64_t msgs = 0, payload = 0;
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[ready[k].data.u64];
      ssize_t got = ::read(c.fd, buf.data(), buf.size());
      if (got > 0) {
        reader.feed(c, buf.data(), std::size_t(got), now_realtime_us(), msgs, payload);
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        c.closed = true;
        sh.closed_conns.fetch_add(1, std::memory_order_relaxed);
      }
    }
    sh.messages.fetch_add(msgs, std::memory_order_relaxed);
    sh.bytes.fetch_add(payload, std::memory_order_relaxed);
  }
  ::close(ep);
}

std::int64_t percentile(std::vector<std::int64_t>& v, double q) {
  if (v.empty()) return -1;
  std::size_t idx = std::min(v.size() - 1, std::size_t(std::ceil(q * double(v.size()))) - (q > 0 ? 1 : 0));
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(idx), v.end());
  return v[idx];
}

// Percentiles of one group's latency samples, in µs (-1 when there are none).
struct LatencyStats {
  std::size_t samples = 0;
  std::int64_t p50 = -1, p99 = -1, p999 = -1, max = -1;

  std::string json(const std::string& prefix) const {
    return "\"" + prefix + "_samples\":" + std::to_string(samples) + ",\"" + prefix + "_p50_us\":" +
           std::to_string(p50) + ",\"" + prefix + "_p99_us\":" + std::to_string(p99) + ",\"" + prefix +
           "_p999_us\":" + std::to_string(p999) + ",\"" + prefix + "_max_us\":" + std::to_string(max);
  }
  std::string text() const {
    return "p50 " + std::to_string(p50) + " us  p99 " + std::to_string(p99) + " us  p99.9 " + std::to_string(p999) +
           " us  max " + std::to_string(max) + " us  (" + std::to_string(samples) + " samples)";
  }
};

LatencyStats latency_stats(std::vector<std::int64_t>& v) {
  LatencyStats s;
  s.samples = v.size();
  if (v.empty()) return s;
  s.p50 = percentile(v, 0.50);
  s.p99 = percentile(v, 0.99);
  s.p999 = percentile(v, 0.999);
  s.max = *std::max_element(v.begin(), v.end());
  return s;
}

void raise_fd_limit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}



// ---- calibration: the machine's price of a message written to a socket ----

void pin_to(unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double thread_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU microseconds the writing thread spends per message, writing `per_write` framed
// 300-byte messages per send() to a loopback TCP connection for about `seconds`, while
// another thread (on another CPU where there is one) reads everything.
double calibrate_writes(std::size_t per_write, double seconds) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    die(std::string("calibration listener: ") + std::strerror(errno));
  const int wfd = tcp_connect("127.0.0.1", ntohs(sa.sin_port));
  const int rfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (wfd < 0 || rfd < 0) die(std::string("calibration connection: ") + std::strerror(errno));
  ::close(lfd);
  const int one = 1;
  (void)::setsockopt(wfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::thread reader([rfd, cpus] {
    pin_to(0);
    (void)cpus;
    std::vector<char> buf(256 * 1024);
    while (::read(rfd, buf.data(), buf.size()) > 0) {
    }
  });
  pin_to(cpus - 1);
  // Server frames as a session writes them: 4-byte header (126, 16-bit length), payload.
  constexpr std::size_t PAYLOAD = 300;
  std::string frames;
  for (std::size_t i = 0; i < per_write; ++i) {
    frames += char(0x81);
    frames += char(126);
    frames += char(PAYLOAD >> 8);
    frames += char(PAYLOAD & 0xff);
    frames.append(PAYLOAD, char('a' + i % 26));
  }
  std::uint64_t messages = 0;
  const double c0 = thread_cpu_s();
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    for (int k = 0; k < 64; ++k) {
      if (!write_all(wfd, frames.data(), frames.size())) die(std::string("calibration write: ") + std::strerror(errno));
      messages += per_write;
    }
  }
  const double cpu = thread_cpu_s() - c0;
  ::shutdown(wfd, SHUT_WR);
  reader.join();
  ::close(wfd);
  ::close(rfd);
  return cpu / double(messages) * 1e6;
}

int run_calibration() {
  // The best of three short runs each: other work on the machine only ever adds cost.
  double batched = 1e9, single = 1e9;
  for (int i = 0; i < 3; ++i) {
    batched = std::min(batched, calibrate_writes(64, 0.3));
    single = std::min(single, calibrate_writes(1, 0.3));
  }
  std::printf("{\"calibration_batched_us_per_message\":%.4f,\"calibration_single_us_per_message\":%.4f}\n", batched,
              single);
  std::fprintf(stderr, "calibration: %.3f µs per message 64 per send(), %.3f µs one per send()\n", batched, single);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  if (o.calibrate) return run_calibration();
  raise_fd_limit();
  Shared sh;
  Reader reader(o, sh);

  Corpus corpus;
  int listen_fd = -1;
  std::thread translator;
  if (o.traffic) {
    corpus = build_corpus(8192);
    listen_fd = listen_unix(o.socket_path);
    translator = std::thread([&] { run_translator(listen_fd, o, corpus, sh); });
    // The server connects on its own schedule (its reconnect back-off); wait for it.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!sh.translator_connected.load() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!sh.translator_connected.load()) die("the server did not connect to " + o.socket_path);
  }

  std::vector<std::string> queries(o.subscribers, o.query);
  std::vector<std::vector<std::string>> did_sets;
  if (o.dids_per_subscriber > 0) {
    if (corpus.starts.empty()) die("--dids-per-subscriber needs traffic");
    did_sets = draw_did_sets(corpus, o.subscribers, o.dids_per_subscriber);
    for (std::size_t i = 0; i < o.subscribers; ++i) {
      std::string q;
      for (const std::string& did : did_sets[i]) q += (q.empty() ? "" : "&") + std::string("wantedDids=") + did;
      queries[i] += (queries[i].empty() ? "" : "&") + q;
    }
  }
  queries.resize(o.subscribers + o.plain_subscribers);

  // The changing subscribers, spread evenly over the first group; every few of them (by
  // --prefix-fraction) also want the collection prefix.
  const std::size_t changing = std::size_t(std::llround(o.change_fraction * double(o.subscribers)));
  std::size_t prefixed = 0;
  if (changing > 0 && !o.query.empty()) die("--change-filters-fraction takes no --query (its filter would be unknown)");
  for (std::size_t j = 0; j < changing; ++j) {
    Changer ch;
    ch.conn = j * o.subscribers / changing;
    ch.prefix = std::floor(double(j + 1) * o.prefix_fraction) > std::floor(double(j) * o.prefix_fraction);
    ch.now.dids = did_sets[ch.conn];
    prefixed += ch.prefix;
    reader.changers.push_back(std::move(ch));
  }
  std::optional<FilterChanges> changes;
  if (changing > 0) changes.emplace(o, corpus, reader.changers);

  const ProcSample before_connect = sample_process(o.server_pid);
  std::vector<Conn> conns;
  connect_subscribers(o, queries, conns, reader);
  for (std::size_t j = 0; j < reader.changers.size(); ++j) conns[reader.changers[j].conn].changer = int(j);
  std::thread subscribers([&] { run_subscribers(conns, reader, sh, changes ? &*changes : nullptr); });
  sh.go = true;

  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  const std::string metrics_before = scrape(o);
  const ProcSample p0 = sample_process(o.server_pid);
  const std::uint64_t pub0 = sh.published.load(), msg0 = sh.messages.load(), byte0 = sh.bytes.load();
  const auto t0 = Clock::now();
  sh.measuring = true;

  std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));

  sh.measuring = false;
  const auto t1 = Clock::now();
  const std::uint64_t pub1 = sh.published.load(), msg1 = sh.messages.load(), byte1 = sh.bytes.load();
  const ProcSample p1 = sample_process(o.server_pid);
  const std::string metrics_after = scrape(o);

  sh.stop = true;
  subscribers.join();
  if (translator.joinable()) {
    // The translator may be blocked in a write to a server that stopped reading.
    ::shutdown(listen_fd, SHUT_RDWR);
    translator.detach();
  }

  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double cpu = p1.cpu_s - p0.cpu_s;
  const double messages = double(msg1 - msg0);
  const LatencyStats lat = latency_stats(reader.latencies(0));
  const LatencyStats plain = latency_stats(reader.latencies(1));
  std::optional<double> lag;
  // A counter that was never incremented is absent from the exposition: it reads 0.
  if (!metrics_after.empty()) {
    constexpr std::string_view lagged = "tarnwheel_server_subscriber_events_lagged_total";
    lag = metric_sum(metrics_after, lagged).value_or(0) - metric_sum(metrics_before, lagged).value_or(0);
  }
  // Only the changing subscribers send anything, and only filter messages.
  std::string changed_json, changed_text;
  if (changes) {
    auto counter = [&](std::string_view name) -> std::string {
      if (metrics_after.empty()) return "null";
      return std::to_string(std::llround(metric_sum(metrics_after, name).value_or(0) -
                                         metric_sum(metrics_before, name).value_or(0)));
    };
    const std::string read = counter("tarnwheel_server_subscriber_messages_total");
    const std::string refused = counter("tarnwheel_server_subscriber_limit_refusals_total");
    changed_json = ",\"changing_subscribers\":" + std::to_string(changing) + ",\"prefix_subscribers\":" +
                   std::to_string(prefixed) + ",\"prefix\":" + json_string(o.prefix) + ",\"change_every_s\":" +
                   std::to_string(o.change_every) + ",\"filter_changes_sent\":" + std::to_string(changes->sent_) +
                   ",\"filter_messages_read\":" + read + ",\"subscriber_refusals\":" + refused +
                   ",\"filter_send_failures\":" + std::to_string(changes->failed_) +
                   ",\"checked_messages\":" + std::to_string(reader.checked_) +
                   ",\"stale_messages\":" + std::to_string(reader.stale_) +
                   ",\"unexpected_messages\":" + std::to_string(reader.unexpected_);
    changed_text = "  changes    " + std::to_string(changes->sent_) + " sent (" + std::to_string(changing) +
                   " subscribers, " + std::to_string(prefixed) + " with " + o.prefix + "), " + read +
                   " read by the server, " + refused + " refused, " + std::to_string(changes->failed_) +
                   " failed writes; of " + std::to_string(reader.checked_) + " messages to them " +
                   std::to_string(reader.stale_) + " stale, " + std::to_string(reader.unexpected_) +
                   " unexpected\n";
  }
  const std::size_t connections = conns.size();
  const double per_sub_bytes =
      connections ? double(p1.rss_kib - before_connect.rss_kib) * 1024.0 / double(connections) : 0;

  std::printf(
      "{\"label\":%s,\"subscribers\":%zu,\"plain_subscribers\":%zu,\"dids_per_subscriber\":%zu,\"query\":%s,"
      "\"rate\":%s,\"seconds\":%.3f,\"events_published\":%llu,"
      "\"events_per_s\":%.1f,\"messages\":%.0f,\"messages_per_s\":%.1f,\"bytes_per_s\":%.1f,"
      "\"server_cpu_s\":%.3f,\"server_minor_faults\":%lu,\"messages_per_cpu_s\":%.1f,%s,%s,\"lagged_events\":%s,"
      "\"rss_before_kib\":%ld,\"rss_after_kib\":%ld,\"rss_hwm_kib\":%ld,\"rss_per_subscriber_bytes\":%.0f,"
      "\"closed_connections\":%llu,\"bad_samples\":%llu%s}\n",
      json_string(o.label).c_str(), o.subscribers, o.plain_subscribers, o.dids_per_subscriber,
      json_string(o.query).c_str(), o.rate > 0 ? std::to_string(o.rate).c_str() : "\"max\"", secs,
      (unsigned long long)(pub1 - pub0), double(pub1 - pub0) / secs, messages, messages / secs,
      double(byte1 - byte0) / secs, cpu, p1.minor_faults - p0.minor_faults, cpu > 0 ? messages / cpu : 0.0, lat.json("latency").c_str(),
      plain.json("plain_latency").c_str(), lag ? std::to_string(std::llround(*lag)).c_str() : "null",
      before_connect.rss_kib, p1.rss_kib, p1.hwm_kib, per_sub_bytes, (unsigned long long)sh.closed_conns.load(),
      (unsigned long long)reader.bad_samples_, changed_json.c_str());
  std::fflush(stdout);

  std::fprintf(stderr,
               "%s: %zu subscribers%s%s, %zu plain, %.1f s measured\n"
               "  published  %12.0f events/s\n"
               "  delivered  %12.0f messages/s  %8.1f MB/s\n"
               "  server CPU %12.2f s  -> %.0f messages per CPU-second\n"
               "  latency    %s\n"
               "  plain      %s\n"
               "  lag        %s events   RSS %ld KiB (peak %ld, %.0f bytes per subscriber)\n%s",
               o.label.c_str(), o.subscribers, o.query.empty() ? "" : " ?", o.query.c_str(), o.plain_subscribers,
               secs, double(pub1 - pub0) / secs, messages / secs, double(byte1 - byte0) / secs / 1e6, cpu,
               cpu > 0 ? messages / cpu : 0.0, lat.text().c_str(), plain.text().c_str(),
               lag ? std::to_string(std::llround(*lag)).c_str() : "n/a", p1.rss_kib, p1.hwm_kib, per_sub_bytes,
               changed_text.c_str());
  for (auto& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  std::_Exit(0);
}
