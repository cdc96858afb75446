// live_daemon.hpp -- a real tarnwheel-server on free loopback ports, fed by tarnwheel-feed,
// in a temporary folder of its own. For tests that drive subscriber programs
// (tarnwheel-tail, the client examples, the live page) exactly as a user would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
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

// A loopback port that was free a moment ago (the kernel picks it).
inline unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One HTTP GET to 127.0.0.1:port; the whole response, or "" when nothing answered.
inline std::string http_get(unsigned short port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, std::size_t(n));
    }
  }
  ::close(fd);
  return response;
}

// tarnwheel-server with a configuration of its own, fed `rate` generated events per
// second by tarnwheel-feed. Ready once /health says the translator is connected.
class Daemon {
 public:
  // With `replay`, the daemon keeps an event log in its folder ([replay]).
  explicit Daemon(unsigned max_subscribers = 100, unsigned rate = 200, bool replay = false) : replay_(replay) {
    // A port picked free can be taken by someone else before the daemon binds it: try again.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) start(max_subscribers, rate);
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
  void start(unsigned max_subscribers, unsigned rate) {
    stop();
    port_ = free_port();
    const unsigned short metrics_port = free_port();
    const std::string socket_path = dir_.path + "/translator.sock";
    const std::string config = dir_.path + "/tarnwheel.toml";
    std::ofstream(config) << "[logging]\nlevel = \"info\"\nformat = \"json\"\n\n[server]\nipc_socket_path = \""
                          << socket_path << "\"\nws_bind = \"127.0.0.1:" << port_
                          << "\"\nmax_subscribers = " << max_subscribers
                          << "\nper_subscriber_buffer = 4096\n\n[server.metrics]\nbind = \"127.0.0.1:" << metrics_port
                          << "\"\n";
    if (replay_) std::ofstream(config, std::ios::app) << "\n[replay]\npath = \"" << dir_.path << "/replay\"\n";
    feed_.emplace(std::vector<std::string>{kFeed, "--socket", socket_path, "--rate", std::to_string(rate),
                                           "--stamp", "--quiet"},
                  dir_.path + "/feed.out", dir_.path + "/feed.err");
    launch_server();
    wait_ready();
  }

  void launch_server() {
    const std::string run = runs_ == 0 ? "" : "." + std::to_string(runs_);
    server_.emplace(std::vector<std::string>{kServer, "--config", dir_.path + "/tarnwheel.toml"},
                    dir_.path + "/server.out" + run, dir_.path + "/server.err" + run);
  }

  bool wait_ready() {
    const std::string run = runs_ == 0 ? "" : "." + std::to_string(runs_);
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (!server_->running()) return false;
      // Both listeners must be this daemon's: a port found free may have been taken by
      // another process since, and then that one would answer the health check.
      const std::string out = read_file(dir_.path + "/server.out" + run);
      const bool listening = out.find("WS server listening") != std::string::npos &&
                             out.find("metrics endpoint listening") != std::string::npos;
      if (listening && http_get(port_, "/health").starts_with("HTTP/1.1 200")) {
        ready_ = true;
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir dir_;
  bool replay_ = false;
  int runs_ = 0;  // restarts so far; each run logs to files of its own
  unsigned short port_ = 0;
  std::optional<Child> feed_;
  std::optional<Child> server_;
  bool ready_ = false;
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
