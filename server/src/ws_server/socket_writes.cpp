// socket_writes.cpp -- a set of socket writes through one io_uring submission, or one
// send() each.
#include "ws_server/socket_writes.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#if TARNWHEEL_WITH_IO_URING
#include <liburing.h>
#endif

namespace tarnwheel {
namespace {
constexpr int SEND_FLAGS = MSG_NOSIGNAL | MSG_DONTWAIT;
}  // namespace

long send_now(int fd, std::string_view bytes) noexcept {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), SEND_FLAGS);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

#if TARNWHEEL_WITH_IO_URING

// MSG_DONTWAIT makes io_uring complete each send during the submission, as send() would:
// what the socket takes, or -EAGAIN, never a wait for room (the session waits for that
// itself). So the submission's completions are all there when it returns.
struct SocketWrites::Ring {
  io_uring ring;
};

SocketWrites::SocketWrites(bool use_io_uring) {
  queued_.reserve(CAPACITY);
  results_.reserve(CAPACITY);
  if (!use_io_uring) return;
  auto r = std::make_unique<Ring>();
  // Refused by kernels without io_uring or with it switched off (sysctl, seccomp): the
  // writes then go one send() each.
  if (io_uring_queue_init(CAPACITY, &r->ring, 0) == 0) ring_ = std::move(r);
}

SocketWrites::~SocketWrites() {
  if (ring_) io_uring_queue_exit(&ring_->ring);
}

void SocketWrites::add(int fd, std::string_view bytes) { queued_.push_back({fd, bytes}); }

std::span<const long> SocketWrites::flush() {
  constexpr long NOT_DONE = -1 - 4096;  // no errno is this large
  results_.assign(queued_.size(), NOT_DONE);
  if (ring_ && !queued_.empty()) {
    io_uring& ring = ring_->ring;
    const std::size_t submitted = std::min(queued_.size(), std::exchange(submit_limit_, CAPACITY));
    for (std::size_t i = 0; i < submitted; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);  // never null: at most CAPACITY queued
      io_uring_prep_send(sqe, queued_[i].fd, queued_[i].bytes.data(), queued_[i].bytes.size(), SEND_FLAGS);
      io_uring_sqe_set_data64(sqe, i);
    }
    int rc = 0;
    do {
      rc = io_uring_submit_and_wait(&ring, static_cast<unsigned>(submitted));
    } while (rc == -EINTR);
    // On success every completion is there already; take them without waiting.
    for (int taken = 0; taken < rc; ++taken) {
      io_uring_cqe* cqe = nullptr;
      if (io_uring_peek_cqe(&ring, &cqe) != 0) break;
      const auto i = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
      const int res = cqe->res;
      results_[i] = res == -EAGAIN || res == -EWOULDBLOCK ? 0 : res;
      io_uring_cqe_seen(&ring, cqe);
    }
    // A ring that did not take and complete the whole submission (not known to happen) is
    // not used again; closing it drops what it still holds, and the writes it did not
    // report go one send() each, below and from now on.
    if (rc != static_cast<int>(queued_.size()) ||
        std::find(results_.begin(), results_.end(), NOT_DONE) != results_.end()) {
      io_uring_queue_exit(&ring);
      ring_.reset();
    }
  }
  for (std::size_t i = 0; i < queued_.size(); ++i)
    if (results_[i] == NOT_DONE) results_[i] = send_now(queued_[i].fd, queued_[i].bytes);
  queued_.clear();
  return results_;
}

#else

struct SocketWrites::Ring {};

SocketWrites::SocketWrites(bool) {
  queued_.reserve(CAPACITY);
  results_.reserve(CAPACITY);
}
SocketWrites::~SocketWrites() = default;

void SocketWrites::add(int fd, std::string_view bytes) { queued_.push_back({fd, bytes}); }

std::span<const long> SocketWrites::flush() {
  results_.assign(queued_.size(), 0);
  for (std::size_t i = 0; i < queued_.size(); ++i) results_[i] = send_now(queued_[i].fd, queued_[i].bytes);
  queued_.clear();
  return results_;
}

#endif

}  // namespace tarnwheel
