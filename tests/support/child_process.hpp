// child_process.hpp -- programs started by tests: the daemon, the feed, tools and examples.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnwheel::testing {

// How to start a child process. Standard input is /dev/null unless `in_fd` is given.
struct Launch {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless `program` is set
  std::string out_path;           // standard output goes to this file; inherited when empty
  std::string err_path;           // standard error likewise
  std::string cwd;                // the child's working folder; this process's when empty
  std::optional<std::vector<std::string>> env;  // the whole environment; this process's when absent
  std::string program;            // the file to run, when it is not argv[0]
  int out_fd = -1;                // standard output goes to this descriptor (a pipe, say) when >= 0
  int in_fd = -1;                 // standard input comes from this descriptor when >= 0
};

// A child process; killed (SIGKILL) and reaped on destruction if still running.
class Child {
 public:
  explicit Child(Launch launch);
  Child(std::vector<std::string> argv, const std::string& out_path, const std::string& err_path,
        const std::string& cwd = "")
      : Child(Launch{std::move(argv), out_path, err_path, cwd, std::nullopt, ""}) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const Launch& launch() const { return launch_; }
  bool running() { return started() && !wait(std::chrono::milliseconds(0)).has_value(); }
  // Sends `sig` unless the child has not started or has been reaped.
  void signal(int sig);
  // The wait status (waitpid's) once the child has ended within `limit`; nullopt while it
  // runs or when it never started.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // The exit status once the child has exited within `limit`; nullopt while it runs, or
  // when it was ended by a signal or never started.
  std::optional<int> exit_code(std::chrono::milliseconds limit);

 private:
  Launch launch_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// What a finished program left behind. `exit_code` is -1 when it had to be killed after
// the time limit, or died by a signal.
struct Finished {
  int exit_code = -1;
  bool overran = false;  // still running at the time limit, so interrupted
  std::string out;
  std::string err;
};

// Waits for `child` to end, at most `limit`; SIGINT when it overruns and SIGKILL 5 s
// later. Then reads the files its output went to.
Finished finish(Child& child, std::chrono::milliseconds limit);

// Runs `argv` in `cwd` (when given) to its end, at most `limit` (see finish), with its
// output in files in `scratch_dir`.
Finished run(std::vector<std::string> argv, const std::string& scratch_dir, std::chrono::milliseconds limit,
             const std::string& cwd = "");

}  // namespace tarnwheel::testing
