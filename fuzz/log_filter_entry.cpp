// log_filter_entry.cpp -- the log filter parsers on arbitrary expressions, each decision
// compared with a direct reading of the filter rules.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entries.hpp"
#include "log_sink.hpp"

namespace tarnwheel::fuzz {
namespace {

using log::Filter;
using log::Level;

struct ModelDirective {
  std::string target;  // "" for a bare level
  // Index in level_of's list: 0 for trace up to 5 for off; a record passes when its level is at
  // least this.
  int lowest;          // 5 = off
};

// Strips ASCII whitespace from both ends, so " a = info " compares as "a = info".
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Case-insensitive, so "WARN" gives 3; any other spelling gives nullopt.
std::optional<int> level_of(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char* names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i)
    if (lower == names[i]) return i;
  return std::nullopt;
}

// A target is non-empty and holds no whitespace and none of = [ ] { } " or a comma.
bool target_ok(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (std::isspace(static_cast<unsigned char>(c)) || std::string_view("=[]{}\",").find(c) != std::string_view::npos)
      return false;
  return true;
}

// nullopt for an invalid directive.
std::optional<ModelDirective> model_directive(std::string_view d) {
  const auto eq = d.find('=');
  // Without '=', a level name wins over a target: "info" is level 2 for every target, while "foo"
  // lets all levels of foo through.
  if (eq == std::string_view::npos) {
    if (auto l = level_of(d)) return ModelDirective{"", *l};
    if (target_ok(d)) return ModelDirective{std::string(d), 0};
    return std::nullopt;
  }
  // Both sides are trimmed, so "a = warn" gives target "a" at 3, while "=info" fails on its empty
  // target.
  const auto target = trim(d.substr(0, eq));
  auto l = level_of(trim(d.substr(eq + 1)));
  if (!target_ok(target) || !l) return std::nullopt;
  return ModelDirective{std::string(target), *l};
}

// The rule itself: of the directives whose target begins the record's target, the one with
// the longest target decides (the later one among equals); none applies: dropped.
bool model_allows(const std::vector<ModelDirective>& ds, int level, std::string_view target) {
  const ModelDirective* best = nullptr;
  for (const auto& d : ds)
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  // No matching directive drops the record.
  return best && level >= best->lowest;
}

}  // namespace

void log_filter_entry(Input data) {
  const std::string_view expr(reinterpret_cast<const char*>(data.data()), data.size());

  std::vector<ModelDirective> valid;
  bool all_valid = true;
  std::vector<std::string> probes = {"tarnwheel_server", "tarnwheel_server::ipc_client", "tarnwheel_server::ws_server",
                                     "boost", ""};
  for (std::string_view rest = expr;;) {
    const auto comma = rest.find(',');
    const auto item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      auto d = model_directive(item);
      if (d) valid.push_back(*d);
      all_valid = all_valid && d.has_value();
      // Each item's target is probed as written, as a child ("::x") and one character short, which
      // its own directive must not match.
      const auto t = std::string(trim(item.substr(0, item.find('='))));
      probes.push_back(t);
      probes.push_back(t + "::x");
      if (!t.empty()) probes.push_back(t.substr(0, t.size() - 1));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  std::vector<std::string> ignored;
  const Filter lenient = Filter::parse_lenient(expr, ignored);
  const std::optional<Filter> strict = Filter::parse_strict(expr);
  // Strict parsing fails, and lenient parsing reports ignored items, exactly when some non-empty
  // item is invalid.
  FUZZ_CHECK(strict.has_value() == all_valid);
  FUZZ_CHECK(ignored.empty() == all_valid);
  for (const auto& line : ignored) FUZZ_CHECK(line.starts_with("ignoring `"));

  std::vector<ModelDirective> lenient_model = valid;
  // With nothing valid, the lenient filter acts as a bare "error" directive.
  if (lenient_model.empty()) lenient_model.push_back({"", static_cast<int>(Level::error)});
  for (const auto& target : probes) {
    for (int l = 0; l <= static_cast<int>(Level::error); ++l) {
      const auto level = static_cast<Level>(l);
      FUZZ_CHECK(lenient.allows(level, target) == model_allows(lenient_model, l, target));
      if (strict) FUZZ_CHECK(strict->allows(level, target) == model_allows(valid, l, target));
    }
  }
}

}  // namespace tarnwheel::fuzz
