// socket_writes.hpp -- writes to many sockets handed to the kernel together: through
// io_uring, one system call for the whole set; where the kernel refuses io_uring (or the
// build has no liburing), one send() each.
//
// Why: a dispatcher's pass writes to every session that wants its events, and system
// calls are expensive on these hosts. Measured on loopback TCP with one 300-byte message
// per socket per round (build/bench/socket_writes_bench, docs/benchmarks.md): the writing
// thread spends 5.9 µs of CPU per message with a send() each and 3.1 µs with one
// io_uring submission, for 100 sockets; 7.1 and 4.4 µs for 10; the same for one.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwheel {

// One non-blocking write of `bytes` on `fd` (no SIGPIPE): returns what the socket took,
// 0 when it was full, or -errno.
long send_now(int fd, std::string_view bytes) noexcept;

class SocketWrites {
 public:
  // Entries queued at most before flush; io_uring is tried unless `use_io_uring` is false.
  static constexpr std::size_t CAPACITY = 256;
  explicit SocketWrites(bool use_io_uring = true);
  ~SocketWrites();
  SocketWrites(const SocketWrites&) = delete;
  SocketWrites& operator=(const SocketWrites&) = delete;

  bool uses_io_uring() const noexcept { return ring_ != nullptr; }
  bool full() const noexcept { return queued_.size() == CAPACITY; }
  bool empty() const noexcept { return queued_.empty(); }

  // Queues one non-blocking write of `bytes` on `fd`; `bytes` must stay put until flush
  // returns. Only while not full.
  void add(int fd, std::string_view bytes);
  // Writes everything queued, without waiting, and empties the queue. Returns, for each
  // entry in order, the bytes written (fewer than asked when the socket filled up, 0 when
  // it was full) or -errno; valid until the next call.
  std::span<const long> flush();
  // Drops what is queued, unwritten.
  void discard() noexcept { queued_.clear(); }

  // For tests of the way back to send(): the next io_uring submission carries only the
  // first `entries` writes, as a ring that takes part of a submission would.
  void shorten_next_submission(std::size_t entries) noexcept { submit_limit_ = entries; }

 private:
  struct Ring;
  struct Entry {
    int fd;
    std::string_view bytes;
  };
  std::unique_ptr<Ring> ring_;  // null: one send() each
  std::vector<Entry> queued_;
  std::vector<long> results_;
  std::size_t submit_limit_ = CAPACITY;  // writes the next submission carries at most
};

}  // namespace tarnwheel
