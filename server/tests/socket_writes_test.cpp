// socket_writes_test.cpp -- writes to many sockets handed to the kernel together: each
// write's own outcome in order, short and refused writes, and the way back to one send()
// each when io_uring does not take a whole submission.
#include "ws_server/socket_writes.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace tarnwheel {
namespace {

// A connected pair of Unix stream sockets: the writes go to `fds[0]`, the test reads `fds[1]`.
struct Pair {
  int fds[2] = {-1, -1};
  explicit Pair(int send_buffer = 0) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (send_buffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  ~Pair() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

// Both ways of writing, where the kernel allows io_uring.
class SocketWritesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    writes_ = std::make_unique<SocketWrites>(GetParam());
    if (GetParam() && !writes_->uses_io_uring()) GTEST_SKIP() << "io_uring refused here";
  }
  std::unique_ptr<SocketWrites> writes_;
};

// Every write's outcome, in the order queued: whole, short (the socket filled up), none
// (already full), and refused (peer gone, bad descriptor). The queue is empty afterwards.
TEST_P(SocketWritesTest, EachWriteReportsItsOwnOutcome) {
  Pair whole;
  Pair small(4096);
  Pair full(4096);
  const std::string big(1 << 20, 'x');
  while (send_now(full.fds[0], big) > 0) {
  }
  Pair gone;
  ::close(gone.fds[1]);
  gone.fds[1] = -1;
  const std::string hello = "hello";
  writes_->add(whole.fds[0], hello);
  writes_->add(small.fds[0], big);
  writes_->add(full.fds[0], hello);
  writes_->add(gone.fds[0], hello);
  writes_->add(-1, hello);
  const std::span<const long> flushed = writes_->flush();
  const std::vector<long> results(flushed.begin(), flushed.end());
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0], 5);
  EXPECT_GT(results[1], 0);
  EXPECT_LT(results[1], static_cast<long>(big.size())) << "a short write";
  EXPECT_EQ(results[2], 0) << "nothing fits in a full socket";
  EXPECT_EQ(results[3], -EPIPE);
  EXPECT_EQ(results[4], -EBADF);
  EXPECT_TRUE(writes_->empty());
  EXPECT_EQ(whole.drain(), hello);
  EXPECT_EQ(small.drain(), big.substr(0, static_cast<std::size_t>(results[1])));
}

// A ring that reports only part of a submission is given up: the writes it did not
// report go one send() each, in order and only once, and so does every later flush.
TEST_P(SocketWritesTest, ShortSubmissionFallsBackToOneSendEach) {
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(std::make_unique<Pair>());
  const std::string bytes[] = {"zero", "one", "two", "three"};
  writes_->shorten_next_submission(2);
  for (int i = 0; i < 4; ++i) writes_->add(pairs[i]->fds[0], bytes[i]);
  const std::span<const long> results = writes_->flush();
  ASSERT_EQ(results.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], static_cast<long>(bytes[i].size()));
    EXPECT_EQ(pairs[i]->drain(), bytes[i]) << "written once";
  }
  EXPECT_FALSE(writes_->uses_io_uring());
  writes_->add(pairs[0]->fds[0], bytes[3]);
  ASSERT_EQ(writes_->flush().size(), 1u);
  EXPECT_EQ(pairs[0]->drain(), bytes[3]);
}

INSTANTIATE_TEST_SUITE_P(Ways, SocketWritesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "io_uring" : "send"; });

// The single write a session makes itself.
TEST(SendNow, WholeShortFullAndRefused) {
  Pair p(4096);
  EXPECT_EQ(send_now(p.fds[0], "abc"), 3);
  const std::string big(1 << 20, 'y');
  const long n = send_now(p.fds[0], big);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<long>(big.size()));
  while (send_now(p.fds[0], big) > 0) {
  }
  EXPECT_EQ(send_now(p.fds[0], "more"), 0);
  EXPECT_EQ(send_now(-1, "x"), -EBADF);
}

}  // namespace
}  // namespace tarnwheel
