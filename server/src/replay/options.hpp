// options.hpp -- the `[replay]` table of the configuration: where the event log lives and
// how much of it is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwheel::replay {

// The largest `max_bytes` the configuration accepts. The event log keeps an index of its
// segments in memory, 32 bytes per 64 KiB of log (1/2048 of it), and reads every segment's
// summary at start: 2^42 (4 TiB, a month at 2,000 events/s) keeps that index at 2 GiB and
// the start-up reads to tens of thousands of files.
inline constexpr std::uint64_t MAX_LOG_BYTES = std::uint64_t{1} << 42;

// What a start does with a log that is not whole: "set_aside" keeps the longest whole
// stretch, moves the rest into damaged/<time>/ and starts; "refuse" stops the start. Any
// other value means "set_aside" (--check-config names it).
inline constexpr std::string_view ON_DAMAGE_WORDS[] = {"set_aside", "refuse"};

struct ReplayOptions {
  std::string path;                                   // directory of the log, created if missing
  std::uint64_t retention_seconds = 86400;            // events older than this (by time_us) go
  std::uint64_t max_bytes = std::uint64_t{10} << 30;  // the oldest events go beyond this
  std::string on_damage = "set_aside";                // one of ON_DAMAGE_WORDS
  bool refuses_damage() const noexcept { return on_damage == "refuse"; }
};

}  // namespace tarnwheel::replay
