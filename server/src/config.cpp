// config.cpp -- loading the configuration file: reading it, mapping the TOML document onto
// the records by their schema, and listen addresses. The reports of what does not load,
// the notes on unknown keys, the reading of duplicate keys and the printer of the
// configuration in effect are in config_report, config_notes, config_duplicates and
// config_print.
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

#include "config_detail.hpp"
#include "file_kind.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel {
namespace {

using config_detail::Fault;
using config_detail::line_text;
using config_detail::render_fault;

// ---------------------------------------------------------------------------------------
// Mapping
// ---------------------------------------------------------------------------------------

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
// Loading
// ---------------------------------------------------------------------------------------

// What a configuration file may hold at most. Far above any real configuration; it keeps
// a path such as /dev/zero or a huge file from taking the daemon's memory at start-up.
constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;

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
    if (auto dup = config_detail::duplicate_field(doc, err)) {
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
    config_detail::note_unknown_keys(root, path, found);
    std::stable_sort(found.begin(), found.end(), [](const ConfigNote& a, const ConfigNote& b) { return a.line < b.line; });
    notes->insert(notes->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return config;
}

// ---------------------------------------------------------------------------------------
// Listen addresses
// ---------------------------------------------------------------------------------------

namespace {

// A port as written after the last ':' of an address: one to five decimal digits, at most
// 65535; nullopt otherwise.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<ListenAddress> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  const std::optional<std::uint16_t> port = port_number(text.substr(colon + 1));
  if (!port) return Error("invalid port value");

  ListenAddress a;
  a.port = *port;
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
  const std::optional<std::uint16_t> port = port_number(text.substr(colon + 1));
  if (!port || *port == 0) return Error("invalid port value");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error("no host");
  a.host = std::string(host);
  a.port = *port;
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
