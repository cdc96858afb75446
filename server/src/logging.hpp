// logging.hpp -- structured log records: level, target, message and ordered fields,
// filtered by the installed filter and written to standard output as text or JSON lines.
//
// Use:  log::info(log::target::ws_server, "subscriber connected", {{"compress", true}});
// A record that the filter rejects costs one lookup; nothing is formatted for it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

namespace tarnwheel::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

namespace target {
inline constexpr std::string_view server = "tarnwheel_server";
inline constexpr std::string_view ipc_client = "tarnwheel_server::ipc_client";
inline constexpr std::string_view ws_server = "tarnwheel_server::ws_server";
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

// True when a record of this level and target would pass the installed filter.
// Before install_logging, nothing passes.
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one record (the caller has checked `enabled`).
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void record(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields = {}) {
  if (enabled(level, target)) write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::error, t, m, f); }

}  // namespace tarnwheel::log
