// config.hpp -- the configuration: its records, the schema that maps TOML onto them, and
// loading the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/options.hpp"
#include "replay/options.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel {

// Each member's initial value is the default its key takes when absent.
struct Logging {
  std::string level = "info";
  std::string format = "pretty";
  // The subscriber log: peer, filters, length and events of each session in its start and
  // end records, and a record for each refused request of the subscriber listener.
  bool subscribers = false;
  // One WARN record at start for each note the file's loading made (an unknown key or
  // table, a keyword value outside its words), in --check-config's words. Off, a start
  // ignores them silently.
  bool config_warnings = false;
};

struct Metrics {
  std::string bind = "127.0.0.1:9002";
  // Metrics beyond the seven: events received from the translator, the hub's fill, build
  // information and the start time.
  bool extended = false;
};

struct Server {
  std::string ipc_socket_path;
  std::string ws_bind;
  std::uint64_t max_subscribers = 100;
  std::uint64_t per_subscriber_buffer = 4096;
  std::uint64_t hub_max_bytes = std::uint64_t{1} << 30;  // what the hub's events may hold
  bool serve_dictionary = false;  // GET /dictionary on ws_bind: the built-in zstd dictionary
  // Whether sessions read what subscribers send (filter changes, the hello, pings, Close).
  bool subscriber_messages = false;
  // How long a subscriber that asked to say hello first may take to send it.
  std::uint64_t hello_timeout_seconds = 10;
  Metrics metrics;
};

struct Config {
  Logging logging;
  Server server;
  std::optional<replay::ReplayOptions> replay;  // present exactly when the file has [replay]
  std::optional<fleet::FleetOptions> fleet;     // present exactly when the file has [fleet]
};

// Whether loading fails when a key is absent; an absent defaulted key keeps its member's
// initial value. `translator`: required unless the daemon is a fleet reader, which has no
// translator (then it is not used, and stays empty when absent).
enum class Need { defaulted, required, translator };

// The most an integer key may hold, and why (said when a value is above it).
struct Ceiling {
  std::uint64_t max;
  std::string_view why;
};

// The values of `[logging] format` that mean something; any other value is accepted and
// means the text format, which --check-config points out.
inline constexpr std::string_view LOG_FORMATS[] = {"pretty", "json"};

// THE LIST OF KEYS. Every record's keys in declaration order, one line per key, each
// naming the member it fills and the kind of value it takes. Everything that knows the
// keys walks this list: the mapper that loads the file, the duplicate-key reports, and
// --check-config (which warns about keys not in it and prints every key with the value in
// effect). Adding a key is one line here plus its member; adding a table is one line in
// its parent's schema plus a schema function for its record. The visitor `v` has one
// call per kind of value:
//   v.text(key, member, need)          a TOML string
//   v.keyword(key, member, need, words, otherwise)
//                                      a TOML string of which only `words` mean something;
//                                      any other is accepted and means `otherwise`
//   v.path(key, member, need)          a TOML string naming a file-system path
//   v.socket_path(key, member, need)   a path a Unix-domain socket can have: not empty, no
//                                      NUL byte but a leading one (a Linux abstract name),
//                                      short enough for the socket address
//   v.listen_address(key, member, need) "host:port" for a listener: a port of 0 to 65535
//                                      after the last ":"; no two listeners on one address
//   v.flag(key, member, need)          a TOML boolean
//   v.u64(key, member, need)           a TOML integer from 0 to 2^63-1
//   v.positive_u64(key, member, need[, ceiling])
//                                      the same, 0 refused, and at most ceiling.max
//   v.directory(key, member, need)     a path string naming a directory this process can
//                                      write in, or create
//   v.one_of(key, member, need, words) a TOML string that must be one of `words`
//   v.name(key, member, need)          a TOML string that is not empty
//   v.redis_address(key, member, need) "host:port" (port 1 to 65535) or "unix:/path" of a
//                                      Redis server
//   v.address_list(key, member, need)  an array of "host:port" strings
//   v.table(key, member, name, need)   a table mapped onto the record `member` by its own
//                                      schema; `name` is the record's name in "invalid type"
//                                      reasons. A std::optional<Record> member stays empty
//                                      when the table is absent.
template <class V>
void schema(Logging& r, V& v) {
  v.text("level", r.level, Need::defaulted);
  v.keyword("format", r.format, Need::defaulted, LOG_FORMATS, "the text format");
  v.flag("subscribers", r.subscribers, Need::defaulted);
  v.flag("config_warnings", r.config_warnings, Need::defaulted);
}

template <class V>
void schema(Metrics& r, V& v) {
  v.listen_address("bind", r.bind, Need::defaulted);
  v.flag("extended", r.extended, Need::defaulted);
}

template <class V>
void schema(Server& r, V& v) {
  v.socket_path("ipc_socket_path", r.ipc_socket_path, Need::translator);
  v.listen_address("ws_bind", r.ws_bind, Need::required);
  v.u64("max_subscribers", r.max_subscribers, Need::defaulted);
  v.u64("per_subscriber_buffer", r.per_subscriber_buffer, Need::defaulted);
  v.u64("hub_max_bytes", r.hub_max_bytes, Need::defaulted);
  v.flag("serve_dictionary", r.serve_dictionary, Need::defaulted);
  v.flag("subscriber_messages", r.subscriber_messages, Need::defaulted);
  v.positive_u64("hello_timeout_seconds", r.hello_timeout_seconds, Need::defaulted);
  v.table("metrics", r.metrics, "Metrics", Need::defaulted);
}

template <class V>
void schema(replay::ReplayOptions& r, V& v) {
  v.directory("path", r.path, Need::required);
  v.positive_u64("retention_seconds", r.retention_seconds, Need::defaulted);
  v.positive_u64("max_bytes", r.max_bytes, Need::defaulted,
                 Ceiling{replay::MAX_LOG_BYTES, "the most the event log indexes in memory"});
  v.keyword("on_damage", r.on_damage, Need::defaulted, replay::ON_DAMAGE_WORDS, "\"set_aside\"");
}

template <class V>
void schema(fleet::FleetOptions& r, V& v) {
  v.one_of("role", r.role, Need::required, fleet::ROLES);
  v.redis_address("redis", r.redis, Need::defaulted);
  v.address_list("sentinels", r.sentinels, Need::defaulted);
  v.name("master_name", r.master_name, Need::defaulted);
  v.name("stream", r.stream, Need::defaulted);
  v.positive_u64("max_len", r.max_len, Need::defaulted);
  v.positive_u64("stale_after_ms", r.stale_after_ms, Need::defaulted);
}

template <class V>
void schema(Config& r, V& v) {
  v.table("logging", r.logging, "Logging", Need::defaulted);
  v.table("server", r.server, "Server", Need::required);
  v.table("replay", r.replay, "Replay", Need::defaulted);
  v.table("fleet", r.fleet, "Fleet", Need::defaulted);
}

// Something loading let pass that a person checking the file should hear about: a key the
// schema does not know (ignored), or a keyword value outside its words. `line` is 1-based.
struct ConfigNote {
  std::size_t line = 0;
  std::string text;
};

// Loads and maps the TOML file. The error's message is "load config from {path}" and its
// cause the read or parse error. When `notes` is given, what loading let pass is added to
// it in document order (a normal start ignores unknown keys without a word).
Result<Config> load_config(const std::string& path, std::vector<ConfigNote>* notes = nullptr);

// The same mapping on a document already in memory; `path` only names it in the error
// ("load config from {path}"). Fails like load_config on text that is not valid UTF-8.
Result<Config> load_config(const std::string& path, std::string_view document, std::vector<ConfigNote>* notes = nullptr);

// A listen address as the listeners read it (bind_listener, http_listen.hpp): the text is
// split at its last ":", after which comes a port of 1 to 5 decimal digits, 0 to 65535;
// before it a literal address ("1.2.3.4", "[::1]") or a host name resolved when the
// listener opens.
struct ListenAddress {
  enum class Kind { v4, v6, name };
  Kind kind = Kind::name;
  std::string host;       // the address's bytes for a literal; the lower-cased name otherwise
  bool wildcard = false;  // 0.0.0.0 or [::]: every address of the host
  std::uint16_t port = 0;
};

// Parses `text`; fails with the listener's own words, "invalid socket address" (no ":")
// or "invalid port value".
Result<ListenAddress> parse_listen_address(std::string_view text);

// A Redis server's address: "unix:/path" (a Unix-domain socket) or "host:port" (the host
// is a name or a literal address, "[::1]" for IPv6; the port 1 to 65535).
struct RedisAddress {
  std::string host;  // without brackets; empty for a Unix-domain socket
  std::uint16_t port = 0;
  std::string unix_path;  // set for a Unix-domain socket
};
// Fails with the reason the text is not such an address.
Result<RedisAddress> parse_redis_address(std::string_view text);

// Whether two listeners on `a` and `b` cannot both bind: the same port (not 0, which asks
// for any free one) on the same address, or with either on every address of its family
// ([::] takes IPv4 too, as Linux binds it by default). Two names clash only when they are
// one name; a name and a literal are not compared (names are resolved only by
// --check-config).
bool listen_addresses_clash(const ListenAddress& a, const ListenAddress& b);

// The configuration as a TOML document: every table of the schema that is in effect under
// its header, with every key and its value (the defaults filled in), in schema order.
std::string effective_config(const Config& config);

// The start-up failure report: "Error: {message}", an empty line, "Caused by:" and the
// causes indented by four spaces (numbered when there are several). Ends with a line feed.
std::string error_report(const Error& error);

}  // namespace tarnwheel
