// options.hpp -- the `[replay]` table of the configuration: where the event log lives and
// how much of it is kept.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwheel::replay {

// The largest `max_bytes` the configuration accepts. The event log maps its file into the
// process's address space at twice `max_bytes` (event_log.cpp). User space on x86-64 is
// 2^47 bytes (128 TiB), and the largest free stretch in it is the one below the program's
// image, which Linux loads at two thirds of the way up: a fresh process maps at most about
// 86 TiB in one piece. Measured on this platform (Debian 12, x86-64): the daemon starts
// with `max_bytes` of 43 TiB and fails with ENOMEM from 44 TiB on (2^46 = 64 TiB included).
// 2^45 (32 TiB, a map of 64 TiB) leaves room for ASLR's spread and for what the process
// maps before the log. A storage engine that maps less per byte kept may raise it.
inline constexpr std::uint64_t MAX_LOG_BYTES = std::uint64_t{1} << 45;

struct ReplayOptions {
  std::string path;                                   // directory of the log, created if missing
  std::uint64_t retention_seconds = 86400;            // events older than this (by time_us) go
  std::uint64_t max_bytes = std::uint64_t{10} << 30;  // the oldest events go beyond this
};

}  // namespace tarnwheel::replay
