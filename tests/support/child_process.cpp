// child_process.cpp -- posix_spawn with files for the output streams, waits with a limit.
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "temp_dir.hpp"

// The calling process's environment, which the child gets when Launch::env is absent.
extern char** environ;

namespace tarnwheel::testing {

using namespace std::chrono_literals;

namespace {

// Returns pointers into `strings` followed by a terminating nullptr, the argv/envp form
// posix_spawn takes. The pointers stay valid only while `strings` lives unchanged, so the
// constructor keeps its copies in locals until the spawn has returned. `strings` is non-const
// because data() must yield char*.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(Launch launch) : launch_(std::move(launch)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is either a dup of the given descriptor or /dev/null opened read-only, so the
  // child never reads this process's input.
  if (launch_.in_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, launch_.in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A given descriptor wins over out_path; with neither, the child inherits this process's
  // standard output. Output files are truncated, so each run starts them empty.
  if (launch_.out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, launch_.out_fd, 1);
  else if (!launch_.out_path.empty())
    posix_spawn_file_actions_addopen(&actions, 1, launch_.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!launch_.err_path.empty())
    posix_spawn_file_actions_addopen(&actions, 2, launch_.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the chdir happens after the opens above:
  // relative out_path and err_path resolve against this process's folder, not `cwd`.
  if (!launch_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch_.cwd.c_str());
  std::vector<std::string> argv = launch_.argv;
  std::vector<char*> args = c_strings(argv);
  std::vector<std::string> env_strings = launch_.env.value_or(std::vector<std::string>{});
  std::vector<char*> env = c_strings(env_strings);
  // A present env, even an empty one, replaces the whole environment; env.data() ends in the
  // nullptr that c_strings appended.
  char** envp = launch_.env ? env.data() : environ;
  // With no `program`, posix_spawnp looks argv[0] up in PATH; otherwise `program` is run and argv
  // is passed unchanged.
  const int rc = launch_.program.empty()
                     ? ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp)
                     : ::posix_spawn(&pid_, launch_.program.c_str(), &actions, nullptr, args.data(), envp);
  // A failed spawn leaves pid_ at -1, so started() is false and signal, wait and the destructor
  // all do nothing.
  if (rc != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// Reaping after SIGKILL leaves no zombie behind.
Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int sig) {
  if (started() && !ended_) ::kill(pid_, sig);
}

// Polls waitpid with WNOHANG every 5 ms until the deadline; a zero limit makes exactly one check.
// The status is cached once the child is reaped, because waitpid cannot report the same pid a
// second time.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (ended_) return status_;
  if (!started()) return std::nullopt;
  for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = status;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// A child ended by a signal fails WIFEXITED and gives nullopt.
std::optional<int> Child::exit_code(std::chrono::milliseconds limit) {
  const std::optional<int> status = wait(limit);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

// Escalates in steps: first wait up to `limit`, then SIGINT and 5 s, then SIGKILL and 60 s.
// exit_code stays -1 unless the child exited normally. The output files are read even when the
// child never started.
Finished finish(Child& child, std::chrono::milliseconds limit) {
  Finished r;
  if (child.started()) {
    std::optional<int> status = child.wait(limit);
    if (!status) {
      r.overran = true;
      child.signal(SIGINT);
      status = child.wait(5000ms);
    }
    if (!status) {
      child.signal(SIGKILL);
      status = child.wait(60000ms);
    }
    if (status && WIFEXITED(*status)) r.exit_code = WEXITSTATUS(*status);
  }
  if (!child.launch().out_path.empty()) r.out = read_file(child.launch().out_path);
  if (!child.launch().err_path.empty()) r.err = read_file(child.launch().err_path);
  return r;
}

Finished run(std::vector<std::string> argv, const std::string& scratch_dir, std::chrono::milliseconds limit,
             const std::string& cwd) {
  // The counter is atomic so concurrent runs sharing scratch_dir get distinct files: run1.out,
  // run2.out and so on.
  static std::atomic<int> serial = 0;
  const std::string base = scratch_dir + "/run" + std::to_string(++serial);
  Child child(std::move(argv), base + ".out", base + ".err", cwd);
  return finish(child, limit);
}

}  // namespace tarnwheel::testing
