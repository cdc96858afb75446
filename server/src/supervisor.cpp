// supervisor.cpp -- task completion tracking, the stop-signal handlers and the supervision wait.
#include "supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "log_writer.hpp"
#include "logging.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel {
namespace {

// Identifiers shown in descriptions of abnormal ends; unique within the process.
std::atomic<std::uint64_t> next_task_id{1};

// A stop signal (SIGINT, SIGTERM) is turned into a byte holding its number on this pipe:
// the handler only writes (async-signal-safe), the supervisor polls the read end. Both
// ends stay open for the life of the process so that a late signal is harmless.
int signal_pipe[2] = {-1, -1};
std::once_flag pipe_once;
std::once_flag handler_once;

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const auto r = ::write(signal_pipe[1], &byte, 1);  // full pipe: already pending
  errno = saved;
}

void open_signal_pipe() {
  std::call_once(pipe_once, [] {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "signal pipe");
  });
}

// SIGTERM gets the same handler as SIGINT. With its default action it would end the
// process at once: no record, no flush of the log's queue, and the event log writer's
// last batch lost. Both stay the default until the wait begins, so a signal during
// start-up still ends the process at once.
void install_stop_handlers() {
  std::call_once(handler_once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM}) {
      if (::sigaction(sig, &sa, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), sig == SIGINT ? "SIGINT handler" : "SIGTERM handler");
    }
  });
}

// The signal whose byte is first in the pipe (SIGINT if none can be read).
int first_signal(int fd) {
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 && byte == SIGTERM ? SIGTERM : SIGINT;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

enum class End { ok, error, abnormal };

struct Outcome {
  End end;
  std::string err;
};

// Turns an exception that escaped a task into the description of its abnormal end, and
// reports a fault (not a cancellation) on standard error.
Outcome abnormal_end(std::exception_ptr ep, std::uint64_t id, const std::string& name) {
  std::optional<std::string> message;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return {End::abnormal, fmt::format("task {} was cancelled", id)};
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  if (message && message->empty()) message.reset();
  // Written without waiting: this runs on a worker thread, and standard error may be a
  // pipe nobody reads.
  log::notice(fmt::format("tarnwheel-server: task {} ({}) panicked{}{}\n", id, name, message ? ": " : "",
                          message ? *message : ""));
  if (!message) return {End::abnormal, fmt::format("task {} panicked", id)};
  std::string quoted;
  append_debug_quoted(quoted, *message);
  return {End::abnormal, fmt::format("task {} panicked with message {}", id, quoted)};
}

// The standard-error line for a task's end. The error of a listener says only what the
// system said ("Address already in use"); with the task's subject in front it names the
// address too.
std::string task_end_line(const std::string& name, const std::string& subject, const Outcome& outcome) {
  std::string line = "tarnwheel-server: stopping: task ";
  append_debug_quoted(line, name);
  switch (outcome.end) {
    case End::ok: line += " returned Ok"; break;
    case End::error:
      line += " exited with error: ";
      if (!subject.empty()) {
        append_display_escaped(line, subject);
        line += ": ";
      }
      append_display_escaped(line, outcome.err);
      break;
    case End::abnormal:
      line += " panicked or was cancelled: ";
      append_display_escaped(line, outcome.err);
      break;
  }
  line += '\n';
  return line;
}

}  // namespace

struct Supervisor::State {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::string> subjects;
  std::vector<std::optional<Outcome>> outcomes;
  int wake_fd = -1;  // eventfd signalled by every task completion

  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

std::size_t first_ready(const std::vector<bool>& ready, std::size_t start) {
  const std::size_t n = ready.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (ready[i]) return i;
  }
  return n;
}

Supervisor::Supervisor(boost::asio::io_context& ioc) : state_(std::make_shared<State>()), ioc_(ioc) {
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Supervisor::~Supervisor() = default;

void Supervisor::spawn(std::string name, boost::asio::awaitable<Result<void>> body, std::string subject) {
  std::size_t index;
  {
    std::lock_guard lock(state_->mu);
    index = state_->names.size();
    state_->names.push_back(name);
    state_->subjects.push_back(std::move(subject));
    state_->outcomes.emplace_back();
  }
  const std::uint64_t id = next_task_id.fetch_add(1);
  // The completion handler owns a reference to the state, so a task that ends after the
  // supervisor has gone touches nothing freed.
  boost::asio::co_spawn(ioc_, std::move(body),
                        [state = state_, index, id, name = std::move(name)](std::exception_ptr ep, Result<void> r) {
                          Outcome outcome = ep ? abnormal_end(ep, id, name)
                                          : r.ok() ? Outcome{End::ok, {}}
                                                   : Outcome{End::error, r.error().message};
                          {
                            std::lock_guard lock(state->mu);
                            state->outcomes[index] = std::move(outcome);
                          }
                          const std::uint64_t one = 1;
                          [[maybe_unused]] const auto w = ::write(state->wake_fd, &one, sizeof one);
                        });
}

StopReport Supervisor::wait() {
  open_signal_pipe();
  drain(signal_pipe[0]);  // a byte left by an earlier wait in this process is stale
  install_stop_handlers();
  std::minstd_rand rng{std::random_device{}()};

  for (;;) {
    pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {state_->wake_fd, POLLIN, 0}};
    // Woken by the pipe or a task's end; the timeout only bounds how late a handler that
    // runs after the wait has begun can be seen. ThreadSanitizer defers a signal that
    // arrives just before a blocking call until that call returns, so an endless wait
    // could miss a signal for good under it; a timed one sees it at the next turn.
    const int polled = ::poll(fds, 2, 200);
    if (polled == 0) continue;
    if (polled < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    std::uint64_t count;
    [[maybe_unused]] const auto r = ::read(state_->wake_fd, &count, sizeof count);

    std::lock_guard lock(state_->mu);
    const std::size_t tasks = state_->outcomes.size();
    std::vector<bool> ready(tasks + 1);
    for (std::size_t i = 0; i < tasks; ++i) ready[i] = state_->outcomes[i].has_value();
    ready[tasks] = (fds[0].revents & POLLIN) != 0;
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, tasks)(rng);
    const std::size_t winner = first_ready(ready, start);
    if (winner == tasks + 1) continue;

    if (winner == tasks) {
      if (first_signal(signal_pipe[0]) == SIGTERM) {
        log::write_last(log::Level::info, log::target::server, "SIGTERM received, shutting down");
        return {StopCause::sigterm, {}, {}};
      }
      log::write_last(log::Level::info, log::target::server, "SIGINT received, shutting down");
      return {StopCause::sigint, {}, {}};
    }
    const std::string& name = state_->names[winner];
    const Outcome& outcome = *state_->outcomes[winner];
    log::notice(task_end_line(name, state_->subjects[winner], outcome));
    switch (outcome.end) {
      case End::ok:
        log::write_last(log::Level::info, log::target::server, "task returned Ok", {{"task", log::Str{name}}});
        return {StopCause::task_ok, name, {}};
      case End::error:
        log::write_last(log::Level::error, log::target::server, "task exited with error",
                   {{"task", log::Str{name}}, {"err", log::Disp{outcome.err}}});
        return {StopCause::task_error, name, outcome.err};
      case End::abnormal:
        log::write_last(log::Level::error, log::target::server, "task panicked or was cancelled",
                   {{"task", log::Str{name}}, {"err", log::Disp{outcome.err}}});
        return {StopCause::task_abnormal, name, outcome.err};
    }
  }
}

}  // namespace tarnwheel
