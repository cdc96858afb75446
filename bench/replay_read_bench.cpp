// replay_read_bench.cpp -- what a replay costs the event log per entry read: a log of the
// generated corpus (JSON only, the daemon's default) is filled, opened again, and read from
// its oldest entry to its newest in chunks of 256, as a replaying session reads.
//
// usage: replay_read_bench [EVENTS] [DIR]    (default 50000 events, a folder under /tmp)
//
// Wall-clock figures move with the machine's load; instruction counts do not. The reads all
// happen inside read_all(), so under callgrind
//   valgrind --tool=callgrind --toggle-collect='(anonymous namespace)::read_all*'
//            build/bench/replay_read_bench 50000   (one command line)
// (Ir of the run) / EVENTS = instructions per event read, the checksum and the value's
// decode included.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "replay/entry.hpp"
#include "replay/event_log.hpp"
#include "tarnwheel/event.hpp"

namespace {

using namespace tarnwheel;
namespace fs = std::filesystem;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<replay::EventLog> open_log(const fs::path& dir) {
  auto log = replay::EventLog::open({dir.string(), 86400, std::uint64_t{64} << 30});
  if (!log) {
    std::fprintf(stderr, "open: %s\n", log.error().message.c_str());
    std::exit(1);
  }
  return std::move(log).value();
}

void fill(const fs::path& dir, std::size_t count) {
  auto log = open_log(dir);
  corpus::Generator gen(1);
  std::vector<replay::PendingEntry> batch;
  std::int64_t run_max = INT64_MIN;
  for (std::size_t i = 0; i < count; ++i) {
    auto ev = decode_event(gen.next(1'700'000'000'000'000 + std::int64_t(i) * 500));
    if (!ev) std::exit(1);
    const std::string json = encode_event(*ev);
    run_max = std::max(run_max, ev->time_us);
    batch.push_back({replay::encode_key(run_max, i), replay::encode_value({*ev, json, {}})});
    if (batch.size() == 256 || i + 1 == count) {
      if (!log->append(batch)) std::exit(1);
      batch.clear();
    }
  }
  if (!log->sync()) std::exit(1);
}

// Reads the whole log; returns the entries read and adds their JSON bytes to `bytes`.
__attribute__((noinline)) std::size_t read_all(const replay::EventLog& log, std::size_t& bytes) {
  std::size_t got = 0;
  replay::ReadPosition from(replay::Key{INT64_MIN, 0});
  for (;;) {
    auto end = log.read(from, 256, SIZE_MAX, [&](const replay::Key&, std::string_view value) {
      auto v = replay::decode_value(value);
      if (!v) std::abort();
      bytes += v->json.size();
    });
    if (!end) {
      std::fprintf(stderr, "read: %s\n", end.error().message.c_str());
      std::exit(1);
    }
    if (end->visited == 0) return got;
    got += end->visited;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  char tmpl[] = "/tmp/tarnwheel-read-bench-XXXXXX";
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(::mkdtemp(tmpl));
  const fs::path dir = base / "log";
  fs::remove_all(dir);
  fill(dir, count);

  auto log = open_log(dir);
  std::size_t bytes = 0;
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t got = read_all(*log, bytes);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  log.reset();
  if (argc <= 2) fs::remove_all(base);
  if (got != count || bytes == 0) {
    std::fprintf(stderr, "read %zu of %zu events\n", got, count);
    return 1;
  }
  std::printf("%zu events read: %.0f events/s, CPU %.3f µs/event\n", got, double(got) / secs, cpu / double(got) * 1e6);
  return 0;
}
