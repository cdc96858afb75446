// config.cpp -- loading the configuration file: reading it, mapping the TOML document onto
// the records by their schema, and the error reports with position and reason.
#include "config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tarnwheel/text.hpp"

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

namespace {

// ---------------------------------------------------------------------------------------
// Mapping
// ---------------------------------------------------------------------------------------

// A problem in the document: where it is (1-based line and code-point column, and how
// many code points to underline) and why.
struct Fault {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t width = 1;
  std::string reason;
};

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

// The cause text of a TOML error: position, the offending line with a marker under the
// position, and the reason.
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

// A fault covering the source region of `node` (clamped to its first line).
Fault fault_at(std::string_view doc, const toml::source_region& src, std::string reason) {
  Fault f;
  f.line = std::max<std::size_t>(src.begin.line, 1);
  f.column = std::max<std::size_t>(src.begin.column, 1);
  if (src.end.line == src.begin.line && src.end.column > src.begin.column) {
    f.width = src.end.column - src.begin.column;
  } else {
    const std::size_t len = count_code_points(line_text(doc, f.line));
    f.width = len >= f.column ? len - f.column + 1 : 1;
  }
  f.reason = std::move(reason);
  return f;
}

// How an unexpected value is named in "invalid type" reasons.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string out = "string ";
      append_debug_quoted(out, node.as_string()->get());
      return out;
    }
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: {
      const double d = node.as_floating_point()->get();
      if (std::isnan(d)) return "floating point `NaN`";
      if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
      return fmt::format("floating point `{}`", format_double(d));
    }
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

// One key of a record, bound to the member it fills.
struct BoundKey {
  std::string_view name;
  Need need;
  std::function<std::optional<Fault>(const toml::node&)> map;
};

// A size for people: "32 TiB", "1.5 GiB", "512 bytes".
std::string byte_size(std::uint64_t n) {
  static constexpr std::string_view units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t u = 0;
  double v = static_cast<double>(n);
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return fmt::format("{} bytes", n);
  return v == std::floor(v) ? fmt::format("{:.0f} {}", v, units[u]) : fmt::format("{:.1f} {}", v, units[u]);
}

// A listen address met while mapping, for the check that no two listeners share one.
struct SeenAddress {
  std::string_view key;
  std::string text;
  ListenAddress address;
  const toml::node* node;
};

// Maps TOML tables onto the configuration records by their schema (config.hpp).
class Mapper {
 public:
  Mapper(std::string_view doc, std::vector<ConfigNote>* notes) : doc_(doc), notes_(notes) {}

  // Maps `table` onto `out`: the keys of `out`'s schema in document order, each converted
  // into its member; unknown keys are skipped unchecked. A key seen twice, a conversion
  // failure or a required key absent is a fault. `is_root`: `table` is the document.
  template <class R>
  std::optional<Fault> record(const toml::table& table, R& out, bool is_root);

  // A key's value as a table, mapped onto `out`; `name` is the record's name.
  template <class R>
  std::optional<Fault> table(const toml::node& node, R& out, std::string_view name) {
    const auto* t = node.as_table();
    if (!t) return invalid_type(node, fmt::format("struct {}", name));
    return record(*t, out, false);
  }

  std::optional<Fault> text(const toml::node& node, std::string& out, std::string_view expected) const {
    if (const auto* s = node.as_string()) {
      out = s->get();
      return std::nullopt;
    }
    return invalid_type(node, expected);
  }

  // Any string is taken (the key's meaning for other values is part of the schema); one
  // outside `words` is noted for a check of the file.
  std::optional<Fault> keyword(const toml::node& node, std::string& out, std::string_view key,
                               std::span<const std::string_view> words, std::string_view otherwise) {
    if (auto f = text(node, out, "a string")) return f;
    if (notes_ == nullptr || std::find(words.begin(), words.end(), out) != words.end()) return std::nullopt;
    std::string value, listed;
    append_debug_quoted(value, out);
    for (const std::string_view w : words) {
      if (!listed.empty()) listed += ", ";
      append_debug_quoted(listed, w);
    }
    notes_->push_back({node.source().begin.line,
                       fmt::format("`{}` = {} is none of {} (compared exactly), so it means {}", key, value, listed,
                                   otherwise)});
    return std::nullopt;
  }

  std::optional<Fault> flag(const toml::node& node, bool& out) const {
    if (const auto* b = node.as_boolean()) {
      out = b->get();
      return std::nullopt;
    }
    return invalid_type(node, "a boolean");
  }

  // A socket path that can never be connected to is refused here, naming the key, rather
  // than retried for ever by the translator client with a misleading complaint.
  std::optional<Fault> socket_path(const toml::node& node, std::string& out, std::string_view key) const {
    if (auto f = text(node, out, "a path string")) return f;
    // A file-system path needs room for its terminating NUL; an abstract name (first byte
    // NUL) does not.
    constexpr std::size_t room = sizeof(sockaddr_un{}.sun_path);
    const bool abstract = !out.empty() && out.front() == '\0';
    std::string why;
    if (out.empty()) {
      why = "is empty; it names the Unix-domain socket the translator listens on";
    } else if (out.find('\0', 1) != std::string::npos) {
      why = "holds a NUL byte, which a socket path cannot hold (only a Linux abstract name starts with one)";
    } else if (out.size() > room - (abstract ? 0 : 1)) {
      why = fmt::format("is {} bytes long; a Unix-domain socket path holds at most {}", out.size(),
                        room - (abstract ? 0 : 1));
    }
    if (why.empty()) return std::nullopt;
    return fault_at(doc_, node.source(), fmt::format("invalid value: `{}` {}", key, why));
  }

  // A listen address: parsed as the listener will parse it, and not shared with a listener
  // met before (the second one is the fault).
  std::optional<Fault> listen_address(const toml::node& node, std::string& out, std::string_view key) {
    if (auto f = text(node, out, "a string")) return f;
    std::string quoted;
    append_debug_quoted(quoted, out);
    auto parsed = parse_listen_address(out);
    if (!parsed) {
      return fault_at(doc_, node.source(),
                      fmt::format("invalid value: `{}` = {} is not a listen address ({}); write host:port, for "
                                  "instance \"127.0.0.1:9001\", with a port from 0 to 65535",
                                  key, quoted, parsed.error().message));
    }
    for (const SeenAddress& seen : addresses_) {
      if (!listen_addresses_clash(seen.address, *parsed)) continue;
      std::string other;
      append_debug_quoted(other, seen.text);
      return fault_at(doc_, node.source(),
                      fmt::format("invalid value: `{}` = {} and `{}` = {} are one listen address; each listener "
                                  "needs its own",
                                  key, quoted, seen.key, other));
    }
    addresses_.push_back({key, out, *std::move(parsed), &node});
    return std::nullopt;
  }

  std::optional<Fault> u64(const toml::node& node, std::uint64_t& out) const {
    const auto* i = node.as_integer();
    if (!i) return invalid_type(node, "u64");
    if (i->get() < 0) return fault_at(doc_, node.source(), fmt::format("invalid value: integer `{}`, expected u64", i->get()));
    out = static_cast<std::uint64_t>(i->get());
    return std::nullopt;
  }

  // Zero is refused as well as negative values: a log kept for no time or in no space is
  // a mistake, not a choice. A ceiling names the key, its limit and why.
  std::optional<Fault> positive_u64(const toml::node& node, std::uint64_t& out, std::string_view key,
                                    const std::optional<Ceiling>& ceiling) const {
    if (auto f = u64(node, out)) return f;
    if (out == 0) return fault_at(doc_, node.source(), "invalid value: integer `0`, expected a positive integer");
    if (ceiling && out > ceiling->max) {
      return fault_at(doc_, node.source(),
                      fmt::format("invalid value: `{}` = {} is above {} ({}), {}", key, out, ceiling->max,
                                  byte_size(ceiling->max), ceiling->why));
    }
    return std::nullopt;
  }

  // A directory for the daemon's own files: one this process can write in, or, when it is
  // missing, one it can create (its nearest existing ancestor is such a directory).
  // Loading creates nothing; the user of the directory does.
  std::optional<Fault> directory(const toml::node& node, std::string& out) const {
    if (auto f = text(node, out, "a path string")) return f;
    std::string why;
    if (out.empty()) {
      why = "empty path";
    } else {
      std::filesystem::path existing = std::filesystem::absolute(out);
      std::error_code ec;
      while (!std::filesystem::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
      if (!std::filesystem::is_directory(existing, ec)) why = "Not a directory";
      else if (::access(existing.c_str(), W_OK | X_OK) != 0) why = std::strerror(errno);
    }
    if (why.empty()) return std::nullopt;
    std::string quoted;
    append_debug_quoted(quoted, out);
    return fault_at(doc_, node.source(), fmt::format("invalid value: {} is not a writable directory ({})", quoted, why));
  }

  std::optional<Fault> one_of(const toml::node& node, std::string& out, std::string_view key,
                              std::span<const std::string_view> words) const {
    if (auto f = text(node, out, "a string")) return f;
    if (std::find(words.begin(), words.end(), out) != words.end()) return std::nullopt;
    std::string value, listed;
    append_debug_quoted(value, out);
    for (const std::string_view w : words) {
      if (!listed.empty()) listed += " or ";
      append_debug_quoted(listed, w);
    }
    return fault_at(doc_, node.source(), fmt::format("invalid value: `{}` = {}, expected {}", key, value, listed));
  }

  std::optional<Fault> name(const toml::node& node, std::string& out, std::string_view key) const {
    if (auto f = text(node, out, "a string")) return f;
    if (!out.empty()) return std::nullopt;
    return fault_at(doc_, node.source(), fmt::format("invalid value: `{}` is empty", key));
  }

  std::optional<Fault> redis_address(const toml::node& node, std::string& out, std::string_view key) const {
    if (auto f = text(node, out, "a string")) return f;
    return redis_address_value(node, out, key);
  }

  // An array of Redis "host:port" addresses (Sentinels listen on TCP only).
  std::optional<Fault> address_list(const toml::node& node, std::vector<std::string>& out, std::string_view key) const {
    const auto* array = node.as_array();
    if (!array) return invalid_type(node, "a sequence");
    out.clear();
    for (const toml::node& item : *array) {
      std::string one;
      if (auto f = text(item, one, "a string")) return f;
      if (auto f = redis_address_value(item, one, key)) return f;
      if (one.starts_with("unix:"))
        return fault_at(doc_, item.source(), fmt::format("invalid value: `{}` lists \"{}\"; a Sentinel is reached "
                                                         "over TCP, as host:port", key, one));
      out.push_back(std::move(one));
    }
    return std::nullopt;
  }

  // Whether the document makes this daemon a fleet reader (set before mapping: it decides
  // whether `ipc_socket_path` is required).
  void set_fleet_reader(bool reader) noexcept { fleet_reader_ = reader; }

 private:
  std::optional<Fault> keys(const toml::table& table, const std::vector<BoundKey>& keys, bool is_root) const;

  std::optional<Fault> redis_address_value(const toml::node& node, const std::string& value, std::string_view key) const {
    auto parsed = parse_redis_address(value);
    if (parsed) return std::nullopt;
    std::string quoted;
    append_debug_quoted(quoted, value);
    return fault_at(doc_, node.source(),
                    fmt::format("invalid value: `{}` = {} is not a Redis address ({}); write host:port, for instance "
                                "\"127.0.0.1:6379\", or unix:/path/to/redis.sock",
                                key, quoted, parsed.error().message));
  }

  Fault invalid_type(const toml::node& node, std::string_view expected) const {
    return fault_at(doc_, node.source(), fmt::format("invalid type: {}, expected {}", describe(node), expected));
  }

  std::string_view doc_;
  std::vector<ConfigNote>* notes_;
  std::vector<SeenAddress> addresses_;
  bool fleet_reader_ = false;
};

// The mapper's schema visitor: binds each key of a record to the conversion into its member.
struct Binder {
  Mapper* mapper;
  std::vector<BoundKey> keys;

  void text(std::string_view key, std::string& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out](const toml::node& n) { return m->text(n, out, "a string"); }});
  }
  void keyword(std::string_view key, std::string& out, Need need, std::span<const std::string_view> words,
               std::string_view otherwise) {
    keys.push_back({key, need, [m = mapper, &out, key, words, otherwise](const toml::node& n) {
                      return m->keyword(n, out, key, words, otherwise);
                    }});
  }
  void path(std::string_view key, std::string& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out](const toml::node& n) { return m->text(n, out, "a path string"); }});
  }
  void socket_path(std::string_view key, std::string& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out, key](const toml::node& n) { return m->socket_path(n, out, key); }});
  }
  void listen_address(std::string_view key, std::string& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out, key](const toml::node& n) { return m->listen_address(n, out, key); }});
  }
  void flag(std::string_view key, bool& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out](const toml::node& n) { return m->flag(n, out); }});
  }
  void u64(std::string_view key, std::uint64_t& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out](const toml::node& n) { return m->u64(n, out); }});
  }
  void positive_u64(std::string_view key, std::uint64_t& out, Need need, std::optional<Ceiling> ceiling = {}) {
    keys.push_back({key, need, [m = mapper, &out, key, ceiling](const toml::node& n) {
                      return m->positive_u64(n, out, key, ceiling);
                    }});
  }
  void directory(std::string_view key, std::string& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out](const toml::node& n) { return m->directory(n, out); }});
  }
  void one_of(std::string_view key, std::string& out, Need need, std::span<const std::string_view> words) {
    keys.push_back({key, need, [m = mapper, &out, key, words](const toml::node& n) { return m->one_of(n, out, key, words); }});
  }
  void name(std::string_view key, std::string& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out, key](const toml::node& n) { return m->name(n, out, key); }});
  }
  void redis_address(std::string_view key, std::string& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out, key](const toml::node& n) { return m->redis_address(n, out, key); }});
  }
  void address_list(std::string_view key, std::vector<std::string>& out, Need need) {
    keys.push_back({key, need, [m = mapper, &out, key](const toml::node& n) { return m->address_list(n, out, key); }});
  }
  template <class R>
  void table(std::string_view key, R& out, std::string_view name, Need need) {
    keys.push_back({key, need, [m = mapper, &out, name](const toml::node& n) { return m->table(n, out, name); }});
  }
  template <class R>
  void table(std::string_view key, std::optional<R>& out, std::string_view name, Need need) {
    keys.push_back({key, need, [m = mapper, &out, name](const toml::node& n) { return m->table(n, out.emplace(), name); }});
  }
};

template <class R>
std::optional<Fault> Mapper::record(const toml::table& table, R& out, bool is_root) {
  Binder binder{this, {}};
  schema(out, binder);
  return keys(table, binder.keys, is_root);
}

std::optional<Fault> Mapper::keys(const toml::table& table, const std::vector<BoundKey>& keys, bool is_root) const {
  struct Entry {
    const BoundKey* bound;
    const toml::key* key;
    const toml::node* node;
  };
  std::vector<Entry> entries;
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    const auto it = std::find_if(keys.begin(), keys.end(), [name](const BoundKey& b) { return b.name == name; });
    if (it != keys.end()) entries.push_back({&*it, &key, &node});
  }
  // The reader keeps a table's keys sorted by name; the rules go by document order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& pa = a.key->source().begin;
    const auto& pb = b.key->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  std::vector<bool> present(keys.size());
  for (const Entry& e : entries) {
    const std::size_t index = static_cast<std::size_t>(e.bound - keys.data());
    if (present[index]) return fault_at(doc_, e.key->source(), fmt::format("duplicate field `{}`", e.bound->name));
    if (auto f = e.bound->map(*e.node)) return f;
    present[index] = true;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (present[i] || keys[i].need == Need::defaulted) continue;
    if (keys[i].need == Need::translator && fleet_reader_) continue;
    std::string reason = fmt::format("missing field `{}`", keys[i].name);
    if (is_root) return Fault{1, 1, 1, std::move(reason)};
    return fault_at(doc_, table.source(), std::move(reason));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Duplicate keys
// ---------------------------------------------------------------------------------------

// The keys of one table of the schema, and the table's path from the root.
struct TableKeys {
  std::vector<std::string_view> path;
  std::vector<std::string_view> keys;
};

// The known-field check's schema visitor: lists the keys of every table of the schema.
class KeyLister {
 public:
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
  template <class R>
  void table(std::string_view key, R& record, std::string_view, Need) {
    add(key);
    path_.push_back(key);
    list(record);
    path_.pop_back();
  }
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

// Every table of the schema with its keys, the root first.
const std::vector<TableKeys>& schema_tables() {
  static const std::vector<TableKeys> tables = [] {
    Config config;
    KeyLister lister;
    lister.list(config);
    return std::move(lister.tables);
  }();
  return tables;
}

// The schema's table at `path`, or null when the schema has none there.
template <class Path>
const TableKeys* schema_table(const Path& path) {
  for (const TableKeys& t : schema_tables()) {
    if (std::equal(path.begin(), path.end(), t.path.begin(), t.path.end())) return &t;
  }
  return nullptr;
}

// Whether `name` is one of our fields in the table at `parent` (the path of dotted keys
// from the root). Without a known parent, whether it is a field of any of our tables.
bool known_field(const std::optional<std::vector<std::string>>& parent, std::string_view name) {
  for (const auto& [path, keys] : schema_tables()) {
    if (parent && !std::equal(parent->begin(), parent->end(), path.begin(), path.end())) continue;
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Keys the schema does not know
// ---------------------------------------------------------------------------------------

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

std::string table_header(const std::vector<std::string_view>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + std::string(path[i]);
  return out + "]";
}

// Notes every key of `table` (at `path`) that the schema does not know, and walks on into
// the known sub-tables. A value is never looked at: an unknown key is ignored whatever it
// holds.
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

// A dotted key as written in the document, with each segment's bytes in its line.
struct KeyText {
  std::vector<std::string> segments;  // quotes removed, escapes resolved
  std::size_t last_begin = 0;         // the last segment, quotes included
  std::size_t last_end = 0;
  std::size_t end = 0;  // just past the key and the blanks after it
};

// Reads the key that starts at `i` in `line` (after blanks): bare, "basic" and 'literal'
// segments joined by dots. Only used on text the reader has already accepted as a key, so
// it is lenient about what the reader would have refused.
std::optional<KeyText> read_key(std::string_view line, std::size_t i) {
  auto skip_blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  KeyText key;
  skip_blanks();
  for (;;) {
    const std::size_t begin = i;
    std::string seg;
    if (i >= line.size()) return std::nullopt;
    if (line[i] == '\'') {
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      seg = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] != '\\') {
          seg += line[i];
          continue;
        }
        if (++i >= line.size()) return std::nullopt;
        switch (line[i]) {
          case 'b': seg += '\b'; break;
          case 't': seg += '\t'; break;
          case 'n': seg += '\n'; break;
          case 'f': seg += '\f'; break;
          case 'r': seg += '\r'; break;
          case 'u':
          case 'U': {
            const std::size_t digits = line[i] == 'u' ? 4 : 8;
            if (i + digits >= line.size()) return std::nullopt;
            char32_t cp = 0;
            for (std::size_t d = 1; d <= digits; ++d) {
              const char c = line[i + d];
              if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
              cp = cp * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                                      : (c | 0x20) - 'a' + 10);
            }
            append_utf8(seg, cp);
            i += digits;
            break;
          }
          default: seg += line[i]; break;  // \" and \\ .
        }
      }
      ++i;
    } else {
      auto bare = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
      while (i < line.size() && bare(line[i])) ++i;
      if (i == begin) return std::nullopt;
      seg = line.substr(begin, i - begin);
    }
    key.segments.push_back(std::move(seg));
    key.last_begin = begin;
    key.last_end = i;
    skip_blanks();
    if (i >= line.size() || line[i] != '.') break;
    ++i;
    skip_blanks();
  }
  key.end = i;
  return key;
}

// The path of the table whose header is the last one before `line`; empty for the root,
// nullopt when that header is not one of plain tables ("[[...]]").
std::optional<std::vector<std::string>> table_before(std::string_view doc, std::size_t line) {
  for (std::size_t n = line; n-- > 1;) {
    const std::string_view text = line_text(doc, n);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos || text[first] != '[') continue;
    if (first + 1 < text.size() && text[first + 1] == '[') return std::nullopt;
    auto key = read_key(text, first + 1);
    if (!key) return std::nullopt;
    return std::move(key->segments);
  }
  return std::vector<std::string>{};
}

// How toml++ reports a key or table defined twice, read from its error message; written
// against toml++ 3.3.0 (Debian bookworm's libtomlplusplus3), which refuses a redefined
// table header with "Error while parsing table header: cannot redefine existing ..." and
// a redefined key with "Error while parsing key-value pair: cannot redefine existing ...".
// toml++ gives no error code, so the message is all there is; if another version words it
// differently, the reader's own message is shown instead (the config tests say so).
enum class Redefinition { none, table_header, key };

Redefinition toml_redefinition(const toml::parse_error& err) {
  const std::string_view desc = err.description();
  if (desc.starts_with("Error while parsing table header: cannot redefine existing")) return Redefinition::table_header;
  if (desc.starts_with("Error while parsing key-value pair: cannot redefine existing")) return Redefinition::key;
  return Redefinition::none;
}

// The reader refuses a key defined twice as a syntax error. When the key is one of our
// fields the user is told "duplicate field `key`" with the key of the second definition
// underlined, as for any other field error; other redefinitions keep the reader's own
// message. The key is read from the document, not from the reader's message, which
// mangles quoted keys.
std::optional<Fault> duplicate_field(std::string_view doc, const toml::parse_error& err) {
  const Redefinition redefinition = toml_redefinition(err);
  if (redefinition == Redefinition::none) return std::nullopt;
  const bool in_header = redefinition == Redefinition::table_header;

  Fault f;
  f.line = std::max<std::size_t>(err.source().begin.line, 1);
  const std::string_view text = line_text(doc, f.line);
  // The reader's column (in code points) as a byte offset into the line.
  std::size_t at = 0;
  for (std::size_t col = 1; col < err.source().begin.column && at < text.size(); ++col) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }

  std::optional<KeyText> key;
  std::optional<std::vector<std::string>> parent;
  if (in_header) {
    // The reader points at the header's "[".
    const auto open = text.find('[', at);
    if (open == std::string_view::npos) return std::nullopt;
    key = read_key(text, open + 1);
    if (!key) return std::nullopt;
    parent = std::vector<std::string>(key->segments.begin(), key->segments.end() - 1);
  } else {
    // The reader points at the value. The key before its "=" starts at the beginning of
    // the line, or after a "{" or "," of an inline table (whose path is not worked out
    // here: any of our fields counts).
    std::size_t eq = at;
    while (eq > 0 && (text[eq - 1] == ' ' || text[eq - 1] == '\t')) --eq;
    if (eq == 0 || text[eq - 1] != '=') return std::nullopt;
    --eq;
    for (std::size_t start = 0; start < eq && !key; ++start) {
      if (start > 0 && text[start - 1] != '{' && text[start - 1] != ',') continue;
      auto candidate = read_key(text, start);
      if (!candidate || candidate->end != eq) continue;
      key = std::move(candidate);
      if (start == 0) {
        parent = table_before(doc, f.line);
        if (parent) parent->insert(parent->end(), key->segments.begin(), key->segments.end() - 1);
      }
    }
    if (!key) return std::nullopt;
  }
  const std::string& name = key->segments.back();
  if (!known_field(parent, name)) return std::nullopt;

  f.reason = fmt::format("duplicate field `{}`", name);
  if (in_header) {
    // Underline the whole header, "[" to "]".
    const auto open = text.find('[', at);
    const auto close = text.find(']', key->end);
    f.column = count_code_points(text.substr(0, open)) + 1;
    f.width = close == std::string_view::npos ? 1 : count_code_points(text.substr(open, close - open + 1));
  } else {
    f.column = count_code_points(text.substr(0, key->last_begin)) + 1;
    f.width = count_code_points(text.substr(key->last_begin, key->last_end - key->last_begin));
  }
  return f;
}

// ---------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------

// What a configuration file may hold at most. Far above any real configuration; it keeps
// a path such as /dev/zero or a huge file from taking the daemon's memory at start-up.
constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;

// How a file that is not a regular file is named in the load error.
std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Reads the whole file. Only a regular file of at most MAX_CONFIG_BYTES is read: it is
// opened without blocking (a FIFO without a writer would block the open for ever) and
// judged by fstat on the opened descriptor, so what is read is what was checked. Errors:
// the operating system's text ("Is a directory" for a directory), "not a regular file
// ({kind})", or "file is larger than 1048576 bytes".
Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const Error too_large(fmt::format("file is larger than {} bytes", MAX_CONFIG_BYTES));

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Error(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("not a regular file ({})", file_kind(st.st_mode)));
  if (static_cast<std::uint64_t>(st.st_size) > MAX_CONFIG_BYTES) return too_large;

  // The size is read again as it goes: the file may grow, and some (in /proc) report 0.
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    if (data.size() + static_cast<std::size_t>(n) > MAX_CONFIG_BYTES) return too_large;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<Config> load_config(const std::string& path, std::vector<ConfigNote>* notes) {
  const std::string outer = fmt::format("load config from {}", lossy_utf8(path));
  auto data = read_file(path);
  if (!data) return Error::wrap(outer, std::move(data).error());
  return load_config(path, *data, notes);
}

Result<Config> load_config(const std::string& path, std::string_view doc, std::vector<ConfigNote>* notes) {
  const std::string outer = fmt::format("load config from {}", lossy_utf8(path));
  if (!valid_utf8(doc)) return Error::wrap(outer, Error("stream did not contain valid UTF-8"));

  toml::table root;
  try {
    root = toml::parse(std::string_view(doc), std::string_view(path));
  } catch (const toml::parse_error& err) {
    Fault f;
    if (auto dup = duplicate_field(doc, err)) {
      f = std::move(*dup);
    } else {
      f.line = std::max<std::size_t>(err.source().begin.line, 1);
      f.column = std::max<std::size_t>(err.source().begin.column, 1);
      f.reason = std::string(err.description());
    }
    return Error::wrap(outer, Error(render_fault(doc, f)));
  }

  Config config;
  std::vector<ConfigNote> found;
  Mapper mapper(doc, notes ? &found : nullptr);
  mapper.set_fleet_reader(root["fleet"]["role"].value<std::string>() == "reader");
  if (auto fault = mapper.record(root, config, true)) return Error::wrap(outer, Error(render_fault(doc, *fault)));
  // A fleet's nodes resume subscribers from their own event logs, and the writer heals the
  // stream from its log: a fleet without one is refused.
  if (config.fleet && !config.replay) {
    return Error::wrap(outer, Error(render_fault(doc, fault_at(doc, root["fleet"].node()->source(),
                                                                "[fleet] requires [replay]: every node of a fleet "
                                                                "keeps an event log (add a [replay] table with a path)"))));
  }
  if (notes) {
    std::vector<std::string_view> path;
    note_unknown_keys(root, path, found);
    std::stable_sort(found.begin(), found.end(), [](const ConfigNote& a, const ConfigNote& b) { return a.line < b.line; });
    notes->insert(notes->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return config;
}

// ---------------------------------------------------------------------------------------
// The configuration in effect, as TOML
// ---------------------------------------------------------------------------------------

namespace {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The printing schema visitor: every key of every table with its value, the tables one
// after the other under their headers, each table's own keys before its sub-tables.
class Printer {
 public:
  template <class R>
  void print(const std::vector<std::string_view>& path, R& record) {
    auto saved = std::exchange(path_, path);
    std::string lines;
    std::swap(lines, lines_);
    std::vector<std::function<void()>> later;
    std::swap(later, later_);
    schema(record, *this);
    if (!path_.empty()) out += (out.empty() ? "" : "\n") + table_header(path_) + "\n";
    out += lines_;
    for (auto& sub : later_) sub();
    path_ = std::move(saved);
    lines_ = std::move(lines);
    later_ = std::move(later);
  }

  template <class... Rest>
  void text(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void keyword(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void path(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  // A reader's translator socket, absent, is left out: it is not used.
  template <class... Rest>
  void socket_path(std::string_view key, const std::string& v, Need need, Rest&&...) {
    if (need == Need::translator && v.empty()) return;
    line(key, toml_string(v));
  }
  template <class... Rest>
  void one_of(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void name(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void redis_address(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void address_list(std::string_view key, const std::vector<std::string>& v, Need, Rest&&...) {
    std::string list = "[";
    for (const std::string& one : v) list += (list.size() > 1 ? ", " : "") + toml_string(one);
    line(key, list + "]");
  }
  template <class... Rest>
  void listen_address(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void directory(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void flag(std::string_view key, bool v, Need, Rest&&...) { line(key, v ? "true" : "false"); }
  template <class... Rest>
  void u64(std::string_view key, std::uint64_t v, Need, Rest&&...) { line(key, std::to_string(v)); }
  template <class... Rest>
  void positive_u64(std::string_view key, std::uint64_t v, Need, Rest&&...) { line(key, std::to_string(v)); }
  template <class R>
  void table(std::string_view key, R& record, std::string_view, Need) {
    later_.push_back([this, key, &record] {
      std::vector<std::string_view> sub = path_;
      sub.push_back(key);
      print(sub, record);
    });
  }
  template <class R>
  void table(std::string_view key, std::optional<R>& record, std::string_view name, Need need) {
    if (record) table(key, *record, name, need);
  }

  std::string out;

 private:
  void line(std::string_view key, const std::string& value) { lines_ += fmt::format("{} = {}\n", key, value); }

  std::vector<std::string_view> path_;
  std::string lines_;
  std::vector<std::function<void()>> later_;
};

}  // namespace

std::string effective_config(const Config& config) {
  Printer printer;
  Config copy = config;  // the schema binds members for writing
  printer.print({}, copy);
  return printer.out;
}

// ---------------------------------------------------------------------------------------
// Listen addresses
// ---------------------------------------------------------------------------------------

Result<ListenAddress> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return Error("invalid port value");
  for (const char c : port) {
    if (c < '0' || c > '9') return Error("invalid port value");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return Error("invalid port value");

  ListenAddress a;
  a.port = static_cast<std::uint16_t>(value);
  const std::string host(text.substr(0, colon));
  unsigned char bytes[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) == 1) {
    a.kind = ListenAddress::Kind::v6;
    a.host.assign(reinterpret_cast<const char*>(bytes), 16);
    a.wildcard = std::all_of(bytes, bytes + 16, [](unsigned char b) { return b == 0; });
  } else if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) {
    a.kind = ListenAddress::Kind::v4;
    a.host.assign(reinterpret_cast<const char*>(bytes), 4);
    a.wildcard = std::all_of(bytes, bytes + 4, [](unsigned char b) { return b == 0; });
  } else {
    a.kind = ListenAddress::Kind::name;
    a.host = host;
    std::transform(a.host.begin(), a.host.end(), a.host.begin(), ascii_lower);
  }
  return a;
}

Result<RedisAddress> parse_redis_address(std::string_view text) {
  RedisAddress a;
  if (text.starts_with("unix:")) {
    a.unix_path = std::string(text.substr(5));
    if (a.unix_path.empty()) return Error("no socket path after unix:");
    if (a.unix_path.find('\0') != std::string::npos) return Error("the path holds a NUL byte");
    if (a.unix_path.size() >= sizeof(sockaddr_un{}.sun_path))
      return Error(fmt::format("the path is longer than {} bytes", sizeof(sockaddr_un{}.sun_path) - 1));
    return a;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("no port");
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return Error("invalid port value");
  for (const char c : port) {
    if (c < '0' || c > '9') return Error("invalid port value");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return Error("invalid port value");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error("no host");
  a.host = std::string(host);
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

bool listen_addresses_clash(const ListenAddress& a, const ListenAddress& b) {
  using Kind = ListenAddress::Kind;
  if (a.port != b.port || a.port == 0) return false;
  if (a.kind == b.kind) return a.host == b.host || (a.kind != Kind::name && (a.wildcard || b.wildcard));
  if (a.kind == Kind::name || b.kind == Kind::name) return false;
  // One IPv4, one IPv6: the IPv6 wildcard takes every IPv4 address of the port too.
  return (a.kind == Kind::v6 && a.wildcard) || (b.kind == Kind::v6 && b.wildcard);
}

}  // namespace tarnwheel
