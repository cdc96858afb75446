// options.hpp -- the `[replay]` table of the configuration: where the event log lives and
// how much of it is kept.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwheel::replay {

// The largest `max_bytes` the configuration accepts. The event log keeps an index of its
// segments in memory, 32 bytes per 64 KiB of log (1/2048 of it), and reads every segment's
// summary at start: 2^42 (4 TiB, a month at 2,000 events/s) keeps that index at 2 GiB and
// the start-up reads to tens of thousands of files.
inline constexpr std::uint64_t MAX_LOG_BYTES = std::uint64_t{1} << 42;

struct ReplayOptions {
  std::string path;                                   // directory of the log, created if missing
  std::uint64_t retention_seconds = 86400;            // events older than this (by time_us) go
  std::uint64_t max_bytes = std::uint64_t{10} << 30;  // the oldest events go beyond this
};

}  // namespace tarnwheel::replay
