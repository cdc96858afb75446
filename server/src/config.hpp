// config.hpp -- the command line and the configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "replay/options.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel {

struct Args {
  std::string config;  // path of the configuration file
};

struct Logging {
  std::string level = "info";
  std::string format = "pretty";
};

struct Metrics {
  std::string bind = "127.0.0.1:9002";
};

struct Server {
  std::string ipc_socket_path;
  std::string ws_bind;
  std::uint64_t max_subscribers = 100;
  std::uint64_t per_subscriber_buffer = 4096;
  Metrics metrics;
};

struct Config {
  Logging logging;
  Server server;
  std::optional<replay::ReplayOptions> replay;  // present exactly when the file has [replay]
};

// Reads argv and TARNWHEEL_CONFIG. Ends the process for --help/--version (status 0) and
// usage errors (status 2).
Args parse_args(int argc, char** argv);

// Loads and maps the TOML file. The error's message is "load config from {path}" and its
// cause the read or parse error.
Result<Config> load_config(const std::string& path);

// The same mapping on a document already in memory; `path` only names it in the error
// ("load config from {path}"). Fails like load_config on text that is not valid UTF-8.
Result<Config> load_config(const std::string& path, std::string_view document);

// What the command line asks for, without ending the process: either `args` to start
// with, or a text to print (help, version or a usage error) and the exit status.
struct CommandLine {
  std::optional<Args> args;
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

// The decision behind parse_args. `argv` includes the program path; `env_config` is the
// value of TARNWHEEL_CONFIG or null; the two flags say whether standard output and
// standard error are terminals (styling is used only on a terminal).
CommandLine parse_command_line(std::span<const char* const> argv, const char* env_config, bool stdout_tty,
                               bool stderr_tty);

// The start-up failure report: "Error: {message}", an empty line, "Caused by:" and the
// causes indented by four spaces (numbered when there are several). Ends with a line feed.
std::string error_report(const Error& error);

}  // namespace tarnwheel
