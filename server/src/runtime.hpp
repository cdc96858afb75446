// runtime.hpp -- the asynchronous runtime: one io_context run by a pool of worker threads.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwheel {

// The cores this process may run on (its CPU affinity), which is how many workers a
// default Runtime starts.
unsigned usable_cores();

class Runtime {
 public:
  // Starts `threads` workers (0: one per CPU core this process may run on). Throws (std::system_error and the
  // like) when the context or a thread cannot be created; nothing is left running then.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return *ioc_; }

  // Stops the workers, waits for every one of them, then destroys every task still
  // pending: each coroutine is destroyed at its suspension point, closing its sockets
  // without any further I/O. Idempotent.
  void shutdown();

 private:
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwheel
