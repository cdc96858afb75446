// socket_writes_bench.cpp -- what handing a dispatcher's writes to the kernel costs: one
// 300-byte message to each of N loopback TCP sockets per round, through one io_uring
// submission per round or one send() per socket. A thread of its own drains the other
// ends. CPU time is the writing thread's: system call entry and exit, TCP transmit and,
// on loopback, the receiving side's TCP processing, which the sender pays.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ws_server/socket_writes.hpp"

using namespace tarnwheel;

namespace {

// N connected loopback pairs; a thread reads the client ends until the object goes.
class LoopbackPairs {
 public:
  explicit LoopbackPairs(int n) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    ::listen(listener, 1024);
    for (int i = 0; i < n; ++i) {
      clients_.push_back(::socket(AF_INET, SOCK_STREAM, 0));
      ::connect(clients_.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      servers_.push_back(::accept(listener, nullptr, nullptr));
      const int one = 1;
      ::setsockopt(servers_.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ::close(listener);
    reader_ = std::thread([this] { drain(); });
  }
  ~LoopbackPairs() {
    stop_ = true;
    reader_.join();
    for (int fd : clients_) ::close(fd);
    for (int fd : servers_) ::close(fd);
  }
  const std::vector<int>& servers() const { return servers_; }

 private:
  void drain() {
    const int ep = ::epoll_create1(0);
    for (int fd : clients_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<char> buf(1 << 16);
    epoll_event ready[256];
    while (!stop_) {
      const int n = ::epoll_wait(ep, ready, 256, 20);
      for (int i = 0; i < n; ++i) (void)!::read(ready[i].data.fd, buf.data(), buf.size());
    }
    ::close(ep);
  }

  std::vector<int> clients_, servers_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

void BM_SocketWrites(benchmark::State& state) {
  const bool io_uring = state.range(0) != 0;
  const auto sockets = static_cast<int>(state.range(1));
  LoopbackPairs pairs(sockets);
  SocketWrites writes(io_uring);
  if (io_uring && !writes.uses_io_uring()) {
    state.SkipWithError("io_uring refused here");
    return;
  }
  const std::string message(300, 'x');
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int fd : pairs.servers()) writes.add(fd, message);
    for (long r : writes.flush()) sent += r == static_cast<long>(message.size());
    // About the pace of a dispatcher at 2,000 events/s: the socket buffers drain between rounds.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(sent);
  state.counters["us/message"] = benchmark::Counter(static_cast<double>(sent) / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SocketWrites)
    ->ArgNames({"io_uring", "sockets"})
    ->ArgsProduct({{0, 1}, {1, 10, 100}})
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
