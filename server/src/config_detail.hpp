// config_detail.hpp -- what the files of the configuration loader share: a fault at a
// place in the document and its rendering, the schema's tables and keys by name, the notes
// on unknown keys and the reading of a key defined twice. Not for use outside config_*.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "config.hpp"

namespace tarnwheel::config_detail {

// ---- faults and their report (config_report.cpp) -----------------------------------------

// A problem in the document: where it is (1-based line and code-point column, and how
// many code points to underline) and why.
struct Fault {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t width = 1;
  std::string reason;
};

// Line `line` (1-based) of `doc`, without its line end; "" past the end.
std::string_view line_text(std::string_view doc, std::size_t line);

// The cause text of a TOML error: position, the offending line with a marker under the
// position, and the reason.
std::string render_fault(std::string_view doc, const Fault& f);

// ---- the schema's tables and keys (config_keys.cpp) ----------------------------------------

// The keys of one table of the schema, and the table's path from the root.
struct TableKeys {
  std::vector<std::string_view> path;
  std::vector<std::string_view> keys;
};

// Every table of the schema with its keys, the root first.
const std::vector<TableKeys>& schema_tables();

// The schema's table at `path`, or null when the schema has none there.
const TableKeys* schema_table(const std::vector<std::string_view>& path);

// Whether `name` is one of our fields in the table at `parent` (the path of dotted keys
// from the root). Without a known parent, whether it is a field of any of our tables.
bool known_field(const std::optional<std::vector<std::string>>& parent, std::string_view name);

// The header of the table at `path`: "[server.metrics]".
std::string table_header(const std::vector<std::string_view>& path);

// ---- keys the schema does not know (config_notes.cpp) --------------------------------------

// Notes every key of `table` (at `path`) that the schema does not know, and walks on into
// the known sub-tables. A value is never looked at: an unknown key is ignored whatever it
// holds.
void note_unknown_keys(const toml::table& table, std::vector<std::string_view>& path, std::vector<ConfigNote>& notes);

// ---- a key defined twice (config_duplicates.cpp) ---------------------------------------------

// The reader refuses a key defined twice as a syntax error. When the key is one of our
// fields the user is told "duplicate field `key`" with the key of the second definition
// underlined, as for any other field error; other redefinitions keep the reader's own
// message (nullopt).
std::optional<Fault> duplicate_field(std::string_view doc, const toml::parse_error& err);

}  // namespace tarnwheel::config_detail
