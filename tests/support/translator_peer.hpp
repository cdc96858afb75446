// translator_peer.hpp -- the translator's side of the daemon's socket, played by a test with
// plain blocking calls: listen, accept, write frames or raw bytes, close.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwheel::testing {

// The address of the Unix socket `path` and its length in `len`; a path starting with NUL
// is an abstract name (no terminating NUL counted).
sockaddr_un unix_address(const std::string& path, socklen_t& len);

class TranslatorPeer {
 public:
  explicit TranslatorPeer(std::string path) : path_(std::move(path)) {}
  ~TranslatorPeer();
  TranslatorPeer(const TranslatorPeer&) = delete;
  TranslatorPeer& operator=(const TranslatorPeer&) = delete;

  const std::string& path() const { return path_; }
  // Binds the path and listens; false (errno set) when either fails.
  bool listen(int backlog = 8);
  // Closes the listener and removes the socket file.
  void stop_listening();
  // Accepts the daemon's next connection; false when none came within `patience`. Sends
  // on it give up after 20 s, so a daemon that stops reading fails a send instead of
  // hanging the test.
  bool accept(std::chrono::milliseconds patience);
  // Writes all of `bytes`; false when the connection failed or took nothing for 20 s.
  bool write_raw(std::string_view bytes);
  // Writes `payload` as one frame (4-byte little-endian length, then the payload).
  bool send_frame(std::string_view payload) { return write_raw(frame(payload)); }
  static std::string frame(std::string_view payload);
  void close_connection();

 private:
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
};

}  // namespace tarnwheel::testing
