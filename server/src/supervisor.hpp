// supervisor.hpp -- starts the long-running tasks and waits for the first of them to end
// or for SIGINT or SIGTERM, then writes the one record that says which.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwheel/error.hpp"

namespace tarnwheel {

// What ended the wait.
enum class StopCause { sigint, sigterm, task_ok, task_error, task_abnormal };

struct StopReport {
  StopCause cause;
  std::string task;  // name of the task that ended; empty for a signal
  std::string err;   // error message or description of the abnormal end
};

// The exit status of a daemon that was started and then stopped by a task's end, however
// the task ended: it never ends on purpose, so an end is a failure for whoever started
// the daemon (a service manager, a container runtime, a shell's `&&`). Distinct from 1
// (configuration), 2 (usage) and 101 (runtime).
inline constexpr int EXIT_TASK_ENDED = 3;

// 0 for a stop by SIGINT or SIGTERM (the operator or a supervisor asked for it),
// EXIT_TASK_ENDED for any other cause.
constexpr int exit_status(StopCause cause) {
  return cause == StopCause::sigint || cause == StopCause::sigterm ? 0 : EXIT_TASK_ENDED;
}

class Supervisor {
 public:
  explicit Supervisor(boost::asio::io_context& ioc);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts `body` on the runtime as task `name` without waiting for it to make progress.
  // Tasks are looked at in the order they were spawned. An exception escaping `body` is
  // its abnormal end: "task {id} was cancelled" when it is an aborted operation, else
  // "task {id} panicked with message \"...\"" (or "task {id} panicked" without text),
  // with a report of the fault on standard error. `subject` is what the task serves (a
  // listen address, a socket path), put before its error in the standard-error line.
  void spawn(std::string name, boost::asio::awaitable<Result<void>> body, std::string subject = {});

  // Installs the handlers of SIGINT and SIGTERM (they stay installed for the life of the
  // process), then blocks until either arrives or a task ends, writes exactly one record
  // for it and returns. SIGTERM is what service managers, container runtimes and `kill`
  // send to stop a process: it stops the daemon exactly as SIGINT does, under its own
  // record ("SIGTERM received, shutting down"). A task's end is also said in one line on standard error, whatever the log
  // filter lets through ("tarnwheel-server: stopping: task \"metrics\" exited
  // with error: 127.0.0.1:9002: Address already in use"): it stops the daemon, so it must be seen. When several are ready at once, the one looked at first wins; the looking
  // starts at a random one of (tasks..., SIGINT) on every wake-up. Tasks still running
  // are left alone (the runtime's shutdown ends them). Call once.
  StopReport wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
  boost::asio::io_context& ioc_;
};

// The first ready entry when looking starts at `start` and wraps around: entries
// 0..n-2 are the tasks in spawn order, n-1 is a stop signal. Returns n when none is ready.
std::size_t first_ready(const std::vector<bool>& ready, std::size_t start);

}  // namespace tarnwheel
