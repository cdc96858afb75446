// config_entry.cpp -- the configuration mapping on arbitrary TOML text.
#include <string>
#include <string_view>

#include "config.hpp"
#include "entries.hpp"

namespace tarnwheel::fuzz {

void config_entry(Input data) {
  const std::string_view doc(reinterpret_cast<const char*>(data.data()), data.size());
  auto config = load_config("fuzz.toml", doc);
  if (config) return;
  // Every failure is reported as the file's, with the reason below it.
  FUZZ_CHECK(config.error().message == "load config from fuzz.toml");
  FUZZ_CHECK(!config.error().causes.empty() && !config.error().causes.front().empty());
  const std::string report = error_report(config.error());
  FUZZ_CHECK(report.starts_with("Error: load config from fuzz.toml\n\nCaused by:\n"));
}

}  // namespace tarnwheel::fuzz
