// translator_peer.cpp -- a test's translator: a listening Unix socket and one connection.
#include "translator_peer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnwheel::testing {

// Copies at most sizeof sun_path bytes of `path`. Because addr{} zeroed the rest, a filesystem
// path keeps its terminating NUL, which the length counts; an abstract name counts exactly its
// bytes. Example: "/tmp/a.sock" (11 bytes) gives offsetof(sun_path) + 12.
sockaddr_un unix_address(const std::string& path, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path));
  const bool abstract = !path.empty() && path[0] == '\0';
  len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  return addr;
}

// The connection is closed before the listener, and the listener's socket file is unlinked last.
TranslatorPeer::~TranslatorPeer() {
  close_connection();
  stop_listening();
}

bool TranslatorPeer::listen(int backlog) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  socklen_t len;
  const sockaddr_un addr = unix_address(path_, len);
  return ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(listener_, backlog) == 0;
}

// An abstract name (leading NUL) has no file to unlink.
void TranslatorPeer::stop_listening() {
  if (listener_ < 0) return;
  ::close(listener_);
  listener_ = -1;
  if (!path_.empty() && path_[0] != '\0') ::unlink(path_.c_str());
}

// poll returns 1 when the listener is readable, meaning a connection is waiting; a timeout (0) or
// an error gives false before accept4 is tried.
bool TranslatorPeer::accept(std::chrono::milliseconds patience) {
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, int(patience.count())) != 1) return false;
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_ < 0) return false;
  // The 20 s send timeout makes a blocked send fail, which write_raw reports as false.
  timeval tv{20, 0};
  ::setsockopt(conn_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

// Loops because send may accept only part of the bytes. A return of 0 or an error, including the
// send timeout, stops with false.
bool TranslatorPeer::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// Little-endian length prefix: a 300-byte payload gets the bytes 2C 01 00 00, followed by the
// payload.
std::string TranslatorPeer::frame(std::string_view payload) {
  const auto n = std::uint32_t(payload.size());
  std::string f{char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(n >> 24 & 0xff)};
  f += payload;
  return f;
}

void TranslatorPeer::close_connection() {
  if (conn_ < 0) return;
  ::close(conn_);
  conn_ = -1;
}

}  // namespace tarnwheel::testing
