// options.hpp -- the `[replay]` table of the configuration: where the event log lives and
// how much of it is kept.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwheel::replay {

struct ReplayOptions {
  std::string path;                                   // directory of the log, created if missing
  std::uint64_t retention_seconds = 86400;            // events older than this (by time_us) go
  std::uint64_t max_bytes = std::uint64_t{10} << 30;  // the oldest events go beyond this
};

}  // namespace tarnwheel::replay
