// runtime.cpp -- the worker pool behind the process's single io_context.
#include "runtime.hpp"

#include <sched.h>

namespace tarnwheel {

// hardware_concurrency counts every core of the host, so a daemon confined to fewer
// (taskset, a container's cpuset) would run more workers than cores and pay for their
// switching and hand-overs.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = usable_cores();
  ioc_ = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
  work_.emplace(ioc_->get_executor());
  try {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([ctx = ioc_.get()] { ctx->run(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!ioc_) return;
  work_.reset();
  ioc_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  ioc_.reset();  // destroys every pending handler, and with it every suspended coroutine
}

}  // namespace tarnwheel
