// ticker.cpp -- flushing, saving the resume point and the rate summary.
#include "ticker.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "resume_file.hpp"

namespace tarnwheel::tail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// Makes the timer wait hand back its error code instead of throwing, so the error from a failed or
// cancelled wait is ignored and the loop just goes round again.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<int> ticker(const Run& run) {
  const Options& o = run.options;
  Stats& stats = run.stats;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_report = std::chrono::steady_clock::now();
  // A copy of the counters taken at each report, so the next report shows only what changed since
  // then.
  Stats at_last_report = stats;
  for (;;) {
    timer.expires_after(100ms);
    co_await timer.async_wait(use_tuple);
    if (stats.dirty) {
      stats.dirty = false;
      // A failed flush means standard output is gone, so the loop ends quietly with 0.
      if (std::fflush(stdout) != 0) co_return 0;
      // Only what reached standard output counts as seen.
      if (!o.resume_file.empty() && !save_resume_point(o.resume_file, run.follow)) {
        say("cannot write " + o.resume_file + ": " + std::strerror(errno));
        // Marks the follow position as not saved before giving up with 1.
        run.follow.unsaved = true;
        co_return 1;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked on every 100 ms tick, so a summary comes out at the first tick at least 5 s after
    // the last one.
    if (o.quiet || now - last_report < 5s) continue;
    const double seconds = std::chrono::duration<double>(now - last_report).count();
    const double events = double(stats.events - at_last_report.events);
    const double wire = double(stats.wire_bytes - at_last_report.wire_bytes);
    const double json = double(stats.json_bytes - at_last_report.json_bytes);
    char line[256];
    // For example, 500 new events over 5.0 s prints "100 events/s".
    std::snprintf(line, sizeof line, "%.0f events/s, %.1f KiB/s received; %llu events in all", events / seconds,
                  wire / seconds / 1024, static_cast<unsigned long long>(stats.events));
    std::string text = line;
    // The wire > 0 check keeps the ratio from dividing by zero.
    if (o.wanted.compress && wire > 0) {
      std::snprintf(line, sizeof line, " (compression ratio %.2f)", json / wire);
      text += line;
    }
    if (stats.undecodable != at_last_report.undecodable)
      text += "; " + std::to_string(stats.undecodable - at_last_report.undecodable) + " undecodable";
    say(text);
    last_report = now;
    at_last_report = stats;
  }
}

}  // namespace tarnwheel::tail
