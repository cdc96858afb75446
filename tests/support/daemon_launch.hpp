// daemon_launch.hpp -- what a test that runs the daemon binary needs to start it: a free
// loopback port, the configuration text, the wait until it serves, and a plain HTTP GET.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarnwheel::testing {

// A loopback port that was free a moment ago (the kernel picks it). Another process may
// take it before the daemon binds it; the daemon then ends, and the test starts it again
// on another port (see start_in_attempts).
unsigned short free_port();

// One HTTP GET to 127.0.0.1:port; the whole response, or "" when nothing answered (each
// read gives up after 5 s).
std::string http_get(unsigned short port, const std::string& path);

// What a test's daemon is configured with. `logging`, `server` and `tables` are TOML
// lines added to the [logging] table, to the [server] table and after everything.
struct DaemonConfig {
  std::string socket_path;  // the translator's socket
  unsigned short ws_port = 0;
  std::string metrics_bind = "127.0.0.1:0";
  std::string logging;
  std::string server;
  std::string tables;
};
std::string daemon_config(const DaemonConfig& config);

// Calls `start` until it returns true, three times at most: a port picked free may have
// been taken before the daemon bound it. Returns whether a start succeeded.
bool start_in_attempts(const std::function<bool()>& start);

// Waits until the daemon on `port` serves: GET /health answers 200 and `ready` (when set)
// holds. Gives up after `patience`, or as soon as `running` says the daemon has ended.
bool wait_serving(unsigned short port, const std::function<bool()>& running, const std::function<bool()>& ready,
                  std::chrono::milliseconds patience);

}  // namespace tarnwheel::testing
