// runtime.cpp -- the worker pool behind the process's single io_context.
#include "runtime.hpp"

namespace tarnwheel {

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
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
