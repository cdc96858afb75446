// log_record.hpp -- what one log record is made of: its level, its target and its named
// fields. Shared by the logging front (logging.hpp) and the sink behind it (log_sink.hpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace tarnwheel::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

namespace target {
inline constexpr std::string_view server = "tarnwheel_server";
inline constexpr std::string_view ipc_client = "tarnwheel_server::ipc_client";
inline constexpr std::string_view ws_server = "tarnwheel_server::ws_server";
inline constexpr std::string_view replay = "tarnwheel_server::replay";
inline constexpr std::string_view fleet = "tarnwheel_server::fleet";
// Every target the daemon's own records carry.
inline constexpr std::string_view all[] = {server, ipc_client, ws_server, replay, fleet};
}  // namespace target

// A string value: written quoted and escaped in text lines ("ipc_client").
struct Str {
  std::string_view v;
};
// A display value (paths, addresses, error messages): written as it is.
struct Disp {
  std::string_view v;
};

struct Field {
  using Value = std::variant<Str, Disp, bool, std::int64_t, std::uint64_t>;
  std::string_view name;
  Value value;

  Field(std::string_view n, Str s) : name(n), value(s) {}
  Field(std::string_view n, Disp d) : name(n), value(d) {}
  Field(std::string_view n, bool b) : name(n), value(b) {}
  Field(std::string_view n, std::int64_t i) : name(n), value(i) {}
  Field(std::string_view n, std::uint64_t u) : name(n), value(u) {}
  Field(std::string_view n, int i) : name(n), value(std::int64_t{i}) {}
  Field(std::string_view n, unsigned u) : name(n), value(std::uint64_t{u}) {}
};

}  // namespace tarnwheel::log
