// config.hpp -- the configuration: its records, the schema that maps TOML onto them, and
// loading the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "replay/options.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel {

// Each member's initial value is the default its key takes when absent.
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
  std::uint64_t hub_max_bytes = std::uint64_t{1} << 30;  // what the hub's events may hold
  Metrics metrics;
};

struct Config {
  Logging logging;
  Server server;
  std::optional<replay::ReplayOptions> replay;  // present exactly when the file has [replay]
};

// Whether loading fails when a key is absent; an absent defaulted key keeps its member's
// initial value.
enum class Need { defaulted, required };

// The schema: every record's keys in declaration order, one line per key, each naming the
// member it fills. Both the mapper and the known-field check of the duplicate-key reports
// (config.cpp) walk it as a visitor `v`:
//   v.text(key, member, need)        a TOML string
//   v.path(key, member, need)        a TOML string naming a file-system path
//   v.u64(key, member, need)         a TOML integer from 0 to 2^63-1
//   v.positive_u64(key, member, need) the same, 0 refused
//   v.directory(key, member, need)   a path string naming a directory this process can
//                                    write in, or create
//   v.table(key, member, name, need) a table mapped onto the record `member` by its own
//                                    schema; `name` is the record's name in "invalid type"
//                                    reasons. A std::optional<Record> member stays empty
//                                    when the table is absent.
// Adding a key is one line here (and its member); adding a table is one line in its
// parent's schema plus a schema function for its record.
template <class V>
void schema(Logging& r, V& v) {
  v.text("level", r.level, Need::defaulted);
  v.text("format", r.format, Need::defaulted);
}

template <class V>
void schema(Metrics& r, V& v) {
  v.text("bind", r.bind, Need::defaulted);
}

template <class V>
void schema(Server& r, V& v) {
  v.path("ipc_socket_path", r.ipc_socket_path, Need::required);
  v.text("ws_bind", r.ws_bind, Need::required);
  v.u64("max_subscribers", r.max_subscribers, Need::defaulted);
  v.u64("per_subscriber_buffer", r.per_subscriber_buffer, Need::defaulted);
  v.u64("hub_max_bytes", r.hub_max_bytes, Need::defaulted);
  v.table("metrics", r.metrics, "Metrics", Need::defaulted);
}

template <class V>
void schema(replay::ReplayOptions& r, V& v) {
  v.directory("path", r.path, Need::required);
  v.positive_u64("retention_seconds", r.retention_seconds, Need::defaulted);
  v.positive_u64("max_bytes", r.max_bytes, Need::defaulted);
}

template <class V>
void schema(Config& r, V& v) {
  v.table("logging", r.logging, "Logging", Need::defaulted);
  v.table("server", r.server, "Server", Need::required);
  v.table("replay", r.replay, "Replay", Need::defaulted);
}

// Loads and maps the TOML file. The error's message is "load config from {path}" and its
// cause the read or parse error.
Result<Config> load_config(const std::string& path);

// The same mapping on a document already in memory; `path` only names it in the error
// ("load config from {path}"). Fails like load_config on text that is not valid UTF-8.
Result<Config> load_config(const std::string& path, std::string_view document);

// The start-up failure report: "Error: {message}", an empty line, "Caused by:" and the
// causes indented by four spaces (numbered when there are several). Ends with a line feed.
std::string error_report(const Error& error);

}  // namespace tarnwheel
