// config_keys.cpp -- the schema's tables and their keys, listed once by walking the schema
// (config.hpp), for the notes on unknown keys, the duplicate-key reports and the printer.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_detail.hpp"

namespace tarnwheel::config_detail {
namespace {

// The known-field check's schema visitor: lists the keys of every table of the schema.
class KeyLister {
 public:
  // The new table gets the current path and the next index; current_ points at it while schema()
  // visits the record, so add() files each key there, then the parent's index comes back. Tables
  // thus appear in visiting order, the root at index 0.
  template <class R>
  void list(R& record) {
    const std::size_t parent = current_;
    current_ = tables.size();
    tables.push_back({path_, {}});
    schema(record, *this);
    current_ = parent;
  }

  // Every kind of value but a table is one key and nothing more.
  template <class M, class... Rest>
  void text(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void keyword(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void path(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void socket_path(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void listen_address(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void flag(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void u64(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void positive_u64(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void directory(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void one_of(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void name(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void redis_address(std::string_view key, M&, Need, Rest&&...) { add(key); }
  template <class M, class... Rest>
  void address_list(std::string_view key, M&, Need, Rest&&...) { add(key); }
  // The sub-table's name is first added to its parent's keys, then the sub-table gets its own
  // entry under the longer path.
  template <class R>
  void table(std::string_view key, R& record, std::string_view, Need) {
    add(key);
    path_.push_back(key);
    list(record);
    path_.pop_back();
  }
  // A default-constructed record stands in for an absent optional table, so its keys are listed
  // all the same.
  template <class R>
  void table(std::string_view key, std::optional<R>&, std::string_view name, Need need) {
    R record;
    table(key, record, name, need);
  }

  std::vector<TableKeys> tables;

 private:
  void add(std::string_view key) { tables[current_].keys.push_back(key); }

  std::vector<std::string_view> path_;
  std::size_t current_ = 0;
};

}  // namespace

// Built once, on the first call, by walking a default Config; C++ makes the static's
// initialisation happen only once even with concurrent callers.
const std::vector<TableKeys>& schema_tables() {
  static const std::vector<TableKeys> tables = [] {
    Config config;
    KeyLister lister;
    lister.list(config);
    return std::move(lister.tables);
  }();
  return tables;
}

const TableKeys* schema_table(const std::vector<std::string_view>& path) {
  for (const TableKeys& t : schema_tables()) {
    // The four-iterator std::equal needs equal lengths, so only the exact path matches; a path the
    // schema lacks gives null.
    if (std::equal(path.begin(), path.end(), t.path.begin(), t.path.end())) return &t;
  }
  return nullptr;
}

// With no parent every table is searched: a null parent and "bind" is true if any table has a key
// "bind". With parent {"server"} only the table at exactly that path counts.
bool known_field(const std::optional<std::vector<std::string>>& parent, std::string_view name) {
  for (const auto& [path, keys] : schema_tables()) {
    if (parent && !std::equal(parent->begin(), parent->end(), path.begin(), path.end())) continue;
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) return true;
  }
  return false;
}

// {"server", "metrics"} gives "[server.metrics]"; an empty path gives "[]".
std::string table_header(const std::vector<std::string_view>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + std::string(path[i]);
  return out + "]";
}

}  // namespace tarnwheel::config_detail
