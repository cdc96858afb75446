// live_daemon.hpp -- a real tarnwheel-server on free loopback ports, fed by tarnwheel-feed,
// in a temporary folder of its own. For tests that drive subscriber programs
// (tarnwheel-tail, the client examples, the live page) exactly as a user would.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "daemon_launch.hpp"
#include "temp_dir.hpp"

namespace tarnwheel::live {

using namespace std::chrono_literals;

inline const std::string kServer = TARNWHEEL_BINARY_DIR "/server/tarnwheel-server";
inline const std::string kFeed = TARNWHEEL_BINARY_DIR "/tools/feed/tarnwheel-feed";
inline const std::string kTail = TARNWHEEL_BINARY_DIR "/tools/tarnwheel-tail";
inline const std::string kDictionary = TARNWHEEL_SOURCE_DIR "/server/data/tarnwheel.dict";

using testing::Child;
using testing::Finished;
using testing::read_file;
using testing::run;
using testing::TempDir;

using testing::free_port;
using testing::http_get;

// tarnwheel-server with a configuration of its own, fed `rate` generated events per
// second by tarnwheel-feed. Ready once /health says the translator is connected.
class Daemon {
 public:
  // With `replay`, the daemon keeps an event log in its folder ([replay]); with
  // `serve_dictionary`, it answers GET /dictionary; with `subscriber_messages`, it reads
  // what subscribers send.
  explicit Daemon(unsigned max_subscribers = 100, unsigned rate = 200, bool replay = false,
                  bool serve_dictionary = false, bool subscriber_messages = false)
      : replay_(replay), serve_dictionary_(serve_dictionary), subscriber_messages_(subscriber_messages) {
    testing::start_in_attempts([&] { return start(max_subscribers, rate); });
  }
  ~Daemon() { stop(); }

  bool ready() const { return ready_; }
  unsigned short port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_.path; }
  // The daemon's log so far, for failure messages.
  std::string log() const { return read_file(dir_.path + "/server.out") + read_file(dir_.path + "/server.err"); }
  // Stops the daemon (SIGINT) and starts it again on the same configuration, ports and
  // event log, while the feed goes on; true once it serves again.
  bool restart_server() {
    server_->signal(SIGINT);
    server_->wait(10000ms);
    ++runs_;
    ready_ = false;
    launch_server();
    return wait_ready();
  }

  // Ends the daemon (SIGINT, as an operator would) while its subscribers are connected.
  void stop() {
    if (server_) {
      server_->signal(SIGINT);
      server_->wait(10000ms);
      server_.reset();
    }
    if (feed_) {
      feed_->signal(SIGTERM);
      feed_->wait(10000ms);
      feed_.reset();
    }
  }

 private:
  bool start(unsigned max_subscribers, unsigned rate) {
    stop();
    port_ = free_port();
    const std::string socket_path = dir_.path + "/translator.sock";
    std::ofstream(dir_.path + "/tarnwheel.toml") << testing::daemon_config(
        {.socket_path = socket_path,
         .ws_port = port_,
         .metrics_bind = "127.0.0.1:" + std::to_string(free_port()),
         .logging = "level = \"info\"\nformat = \"json\"\n",
         .server = "max_subscribers = " + std::to_string(max_subscribers) + "\nper_subscriber_buffer = 4096\n" +
                   (serve_dictionary_ ? "serve_dictionary = true\n" : "") +
                   (subscriber_messages_ ? "subscriber_messages = true\n" : ""),
         .tables = replay_ ? "\n[replay]\npath = \"" + dir_.path + "/replay\"\n" : ""});
    feed_.emplace(std::vector<std::string>{kFeed, "--socket", socket_path, "--rate", std::to_string(rate),
                                           "--stamp", "--quiet"},
                  dir_.path + "/feed.out", dir_.path + "/feed.err");
    launch_server();
    return wait_ready();
  }

  void launch_server() {
    const std::string run = runs_ == 0 ? "" : "." + std::to_string(runs_);
    server_.emplace(std::vector<std::string>{kServer, "--config", dir_.path + "/tarnwheel.toml"},
                    dir_.path + "/server.out" + run, dir_.path + "/server.err" + run);
  }

  bool wait_ready() {
    const std::string out = dir_.path + "/server.out" + (runs_ == 0 ? "" : "." + std::to_string(runs_));
    // Both listeners must be this daemon's: a port found free may have been taken by
    // another process since, and then that one would answer the health check.
    ready_ = testing::wait_serving(
        port_, [&] { return server_->running(); },
        [&] {
          const std::string log = read_file(out);
          return log.find("WS server listening") != std::string::npos &&
                 log.find("metrics endpoint listening") != std::string::npos;
        },
        30s);
    return ready_;
  }

  TempDir dir_;
  bool replay_ = false;
  bool serve_dictionary_ = false;
  bool subscriber_messages_ = false;
  int runs_ = 0;  // restarts so far; each run logs to files of its own
  unsigned short port_ = 0;
  std::optional<Child> feed_;
  std::optional<Child> server_;
  bool ready_ = false;
};

// The base of a test suite whose tests share one daemon (100 subscribers, 500 events/s,
// serving its dictionary):
// started before the suite's first test and stopped after its last; each test begins
// only once the daemon serves.
class SharedDaemonSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = std::make_unique<Daemon>(100, 500, false, true); }
  static void TearDownTestSuite() { daemon_.reset(); }
  void SetUp() override { ASSERT_TRUE(daemon_->ready()) << daemon_->log(); }

  static inline std::unique_ptr<Daemon> daemon_;
};

// The non-empty lines of `text`.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace tarnwheel::live
