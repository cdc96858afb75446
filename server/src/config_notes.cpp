// config_notes.cpp -- the notes on keys the schema does not know ("unknown key ...,
// ignored"), with the known name it is most likely a slip of ("did you mean ...?").
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config_detail.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel::config_detail {
namespace {

// Edit distance between two short names (insertions, deletions, substitutions).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name `name` is most likely a slip of: within two edits (one for short names).
std::optional<std::string_view> closest(std::string_view name, const std::vector<std::string_view>& known) {
  std::optional<std::string_view> best;
  std::size_t best_distance = name.size() <= 4 ? 2 : 3;
  for (const std::string_view k : known) {
    if (const std::size_t d = edit_distance(name, k); d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

void note_unknown_keys(const toml::table& table, std::vector<std::string_view>& path, std::vector<ConfigNote>& notes) {
  const TableKeys* known = schema_table(path);
  if (known == nullptr) return;
  std::vector<std::string_view> sub_tables;  // the known keys that are tables here
  for (const std::string_view k : known->keys) {
    path.push_back(k);
    if (schema_table(path) != nullptr) sub_tables.push_back(k);
    path.pop_back();
  }
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    const bool is_table = node.is_table() || node.is_array_of_tables();
    if (std::find(known->keys.begin(), known->keys.end(), name) != known->keys.end()) {
      if (const auto* t = node.as_table()) {
        path.push_back(name);
        note_unknown_keys(*t, path, notes);
        path.pop_back();
      }
      continue;
    }
    std::string quoted_name;
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    if (bare) {
      quoted_name = name;
    } else {
      append_debug_quoted(quoted_name, name);
    }
    std::string text;
    if (is_table) {
      path.push_back(quoted_name);
      text = fmt::format("unknown table {}, ignored", table_header(path));
      path.pop_back();
      if (auto guess = closest(name, sub_tables)) {
        path.push_back(*guess);
        text += fmt::format(" (did you mean {}?)", table_header(path));
        path.pop_back();
      }
    } else {
      text = fmt::format("unknown key `{}` {}, ignored", quoted_name,
                         path.empty() ? std::string("at the top level") : "in " + table_header(path));
      if (auto guess = closest(name, known->keys)) text += fmt::format(" (did you mean `{}`?)", *guess);
    }
    notes.push_back({std::max<std::size_t>(key.source().begin.line, 1), std::move(text)});
  }
}

}  // namespace tarnwheel::config_detail
