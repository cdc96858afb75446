// cli.hpp -- tarnwheel-tail's command line: its options, help and version texts, usage
// errors, and the one way the program speaks to its user on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tail.hpp"

namespace tarnwheel::tail {

struct Options {
  std::string url = "ws://127.0.0.1:9001";
  Wanted wanted;
  bool pretty = false;
  bool quiet = false;
  bool reconnect = false;
  bool insecure = false;    // wss:// without checking the certificate
  std::uint64_t count = 0;  // 0: no limit
  std::optional<std::int64_t> cursor;
  std::string resume_file;
  std::string dictionary_file;  // --dictionary: decompress with this file, fetch nothing
  bool filters = false;  // filter messages from standard input
  bool hello = false;    // requireHello=true, and the filter sent on connecting
};

// What the command line asks for beyond the options themselves.
enum class Request { run, help, version };

// The options, or nullopt after reporting a usage error (exit status 2 follows). Sets
// `request` for --help and --version, which end the reading.
std::optional<Options> parse_args(int argc, char** argv, Request& request);

// The texts --help and --version print on standard output.
std::string_view help_text();
std::string_view version_text();

// A usage error on standard error, in the same shape as the daemon's; exit status 2 follows.
void usage_error(const std::string& message);

// One line "tarnwheel-tail: {text}" on standard error.
void say(const std::string& text);

}  // namespace tarnwheel::tail
