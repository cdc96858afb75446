// config.hpp -- the command line and the configuration file.
#pragma once

#include <cstdint>
#include <string>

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
};

// Reads argv and TARNWHEEL_CONFIG. Ends the process for --help/--version (status 0) and
// usage errors (status 2).
Args parse_args(int argc, char** argv);

// Loads and maps the TOML file. The error's message is "load config from {path}" and its
// cause the read or parse error.
Result<Config> load_config(const std::string& path);

}  // namespace tarnwheel
