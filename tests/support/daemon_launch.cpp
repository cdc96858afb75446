// daemon_launch.cpp -- free ports, the daemon's configuration, and the wait until it serves.
#include "daemon_launch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tarnwheel::testing {

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

// Binds port 0, reads back the port the kernel chose, then closes the socket, so the port is free
// only until another socket takes it.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Connection: close makes the server end the connection after its response, so the recv loop stops
// at EOF (recv returns 0). It also stops on an error or when the 5 s receive timeout expires. A
// failed connect or a short send gives "".
std::string http_get(unsigned short port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string response;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, std::size_t(n));
    }
  }
  ::close(fd);
  return response;
}

std::string daemon_config(const DaemonConfig& c) {
  return "[logging]\n" + c.logging + "\n[server]\nipc_socket_path = \"" + c.socket_path + "\"\nws_bind = \"127.0.0.1:" +
         std::to_string(c.ws_port) + "\"\n" + c.server + "\n[server.metrics]\nbind = \"" + c.metrics_bind + "\"\n" +
         c.tables;
}

bool start_in_attempts(const std::function<bool()>& start) {
  for (int attempt = 0; attempt < 3; ++attempt)
    if (start()) return true;
  return false;
}

// Each round, about 20 ms apart, returns false once the process has ended. Through
// short-circuiting, `ready` is checked before the GET, so a foreign listener answering 200 cannot
// pass alone.
bool wait_serving(unsigned short port, const std::function<bool()>& running, const std::function<bool()>& ready,
                  std::chrono::milliseconds patience) {
  for (auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;) {
    if (!running()) return false;
    if ((!ready || ready()) && http_get(port, "/health").starts_with("HTTP/1.1 200")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tarnwheel::testing
