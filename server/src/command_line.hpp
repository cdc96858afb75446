// command_line.hpp -- the command line: which configuration file to load, or what to
// print instead (help, version, a usage error) and the exit status.
#pragma once

#include <optional>
#include <string>

namespace tarnwheel {

struct Args {
  std::string config;         // path of the configuration file
  bool check_config = false;  // --check-config: judge the file and exit instead of starting
  bool strict = false;        // --strict (with --check-config): warnings fail the check too
};

// What the command line asks for: either `args` to start with, or `text` to print (to
// standard error when `to_stderr`) and the process's exit `status`: 0 after --help or
// --version, 2 after a usage error.
struct CommandLine {
  std::optional<Args> args;
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

// Reads the process arguments (`argv` starts with the program path) and TARNWHEEL_CONFIG,
// which names the file when --config is absent; --check-config needs a file the same way,
// and --strict needs --check-config.
// Help, usage and error texts are styled only for a stream that is a terminal. Never ends
// the process: the caller prints `text` and exits.
CommandLine parse_args(int argc, char** argv);

}  // namespace tarnwheel
