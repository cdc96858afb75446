// options.hpp -- the `[fleet]` table of the configuration: which role this daemon plays in a
// fleet that shares one event stream through Redis, and where that stream lives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwheel::fleet {

// The values of `role`: the writer holds the translator and appends every logged event to
// the stream; a reader has no translator and follows the stream.
inline constexpr std::string_view ROLES[] = {"writer", "reader"};

struct FleetOptions {
  std::string role;                           // "writer" or "reader"
  std::string redis = "127.0.0.1:6379";       // host:port or unix:/path; used without sentinels
  std::vector<std::string> sentinels;         // host:port of each Sentinel; empty: `redis` alone
  std::string master_name = "tarnwheel";      // the master's name at the Sentinels
  std::string stream = "tarnwheel:events";    // the stream's key
  std::uint64_t max_len = 1'000'000;          // entries kept in Redis (XADD MAXLEN ~)
  std::uint64_t stale_after_ms = 3000;        // reader: /health 503 after this long without news

  bool reader() const noexcept { return role == "reader"; }
};

}  // namespace tarnwheel::fleet
