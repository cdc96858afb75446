// config_entry.cpp -- the configuration mapping on arbitrary TOML text, with the notes a
// check of the file takes, and the configuration in effect printed and loaded back.
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "entries.hpp"

namespace tarnwheel::fuzz {

void config_entry(Input data) {
  const std::string_view doc(reinterpret_cast<const char*>(data.data()), data.size());
  std::vector<ConfigNote> notes;
  auto config = load_config("fuzz.toml", doc, &notes);
  if (config) {
    for (const ConfigNote& n : notes) FUZZ_CHECK(n.line >= 1 && !n.text.empty());
    // What --check-config prints is a file that loads to the same configuration.
    const std::string effective = effective_config(*config);
    auto again = load_config("effective.toml", effective);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(effective_config(*again) == effective);
    return;
  }
  // Every failure is reported as the file's, with the reason below it.
  FUZZ_CHECK(config.error().message == "load config from fuzz.toml");
  FUZZ_CHECK(!config.error().causes.empty() && !config.error().causes.front().empty());
  const std::string report = error_report(config.error());
  FUZZ_CHECK(report.starts_with("Error: load config from fuzz.toml\n\nCaused by:\n"));
}

}  // namespace tarnwheel::fuzz
