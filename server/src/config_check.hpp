// config_check.hpp -- `tarnwheel-server --check-config`: everything about a configuration
// that can be judged without starting the daemon, and the event hub it asks for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config.hpp"
#include "hub.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel {

// Creates the event hub the configuration asks for (max(per_subscriber_buffer,
// HUB_MIN_CAPACITY) events, hub_max_bytes), its first receiver dropped. Fails with
// "per_subscriber_buffer = N is too large: the event hub cannot be allocated" when its
// storage cannot be had.
Result<HubSender> create_configured_hub(const Server& server);

// What the check reads from its surroundings; given by the caller so that tests choose.
struct CheckEnvironment {
  const char* log_filter = nullptr;       // the log-filter variable (TARNWHEEL_LOG), null when unset
  std::uint64_t descriptor_limit = 0;     // open files this process may have (RLIMIT_NOFILE)
  std::uint64_t memory_bytes = 0;         // the host's physical memory; 0 when unknown
  bool resolve_names = true;              // look listen-address host names up
};

// The surroundings of this process.
CheckEnvironment current_environment();

// What checking a configuration file found.
struct CheckReport {
  std::string load_error;             // the report of a file that does not load; then nothing else is set
  std::string effective;              // the configuration in effect, as TOML
  std::vector<std::string> errors;    // what would stop the daemon, or keep it from ever working
  std::vector<std::string> warnings;  // what it would run with, but likely not as meant
};

// Loads `path` as a start would, then judges it: unknown keys and keyword values outside
// their words (from loading), a log filter that hides the daemon's errors or has invalid
// directives, the translator's socket path as it stands now, listen-address names that do
// not resolve or resolve to one address, the hub's storage, and limits beyond what this
// host or process has, and the event log as a start would find it (a `[replay] path` that
// cannot be made, a log a start would refuse, damage it would set aside; a log in use by
// a running daemon is not judged). Starts nothing, binds nothing, creates no file.
CheckReport check_config(const std::string& path, const CheckEnvironment& env);

// Prints `report` for a person: the configuration in effect on `out`; each warning and
// error, then the verdict, on `err`. Returns the exit status: 0 when the file is valid
// (warnings or not, unless `strict`), 1 otherwise. With `strict` (--strict) a valid file
// with warnings gets status 1, so that "check && restart" stops on them.
int print_check_report(const std::string& path, const CheckReport& report, std::FILE* out, std::FILE* err,
                       bool strict = false);

}  // namespace tarnwheel
