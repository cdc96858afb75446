// config_report.cpp -- how a configuration that does not load is reported: the start-up
// failure report, and a fault shown on its line of the document with a marker under it.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config_detail.hpp"

namespace tarnwheel {

std::string error_report(const Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message);
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  const bool numbered = error.causes.size() > 1;
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    std::string_view cause = error.causes[i];
    bool first = true;
    // Every line of a cause is indented; numbered causes keep their continuation lines
    // aligned under the text.
    while (true) {
      const auto nl = cause.find('\n');
      const std::string_view line = cause.substr(0, nl);
      if (numbered) {
        out += first ? fmt::format("    {}: ", i) : std::string("       ");
      } else {
        out += "    ";
      }
      out += line;
      out += '\n';
      first = false;
      if (nl == std::string_view::npos) break;
      cause.remove_prefix(nl + 1);
    }
  }
  return out;
}

namespace config_detail {

std::string_view line_text(std::string_view doc, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const auto nl = doc.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view text = doc.substr(start);
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

namespace {

// The code points of one line, each as its bytes.
std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string render_fault(std::string_view doc, const Fault& f) {
  const std::string_view text = line_text(doc, f.line);
  const std::string number = std::to_string(f.line);
  const std::string gutter(number.size(), ' ');
  std::string marker;
  // Keep tabs in the indentation so the marker lines up with the text above it.
  const auto cps = code_points(text);
  for (std::size_t k = 0; k + 1 < f.column; ++k) marker += (k < cps.size() && cps[k] == "\t") ? '\t' : ' ';
  marker.append(std::max<std::size_t>(f.width, 1), '^');
  const std::string source_line = text.empty() ? number + " |" : fmt::format("{} | {}", number, text);
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{}\n{} | {}\n{}", f.line, f.column, gutter,
                     source_line, gutter, marker, f.reason);
}

}  // namespace config_detail
}  // namespace tarnwheel
