// config.cpp -- the command line (parse_args) and the configuration file (load_config).
#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "text.hpp"

namespace tarnwheel {

// ---------------------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------------------
namespace {

constexpr std::string_view kVersionText = "tarnwheel-server 0.1.0\n";
constexpr std::string_view kConfigEnv = "TARNWHEEL_CONFIG";

// Terminal styling for help and usage texts; every helper is the identity when off.
struct Style {
  bool on;
  std::string wrap(std::string_view codes, std::string_view s) const {
    if (!on) return std::string(s);
    return fmt::format("\x1b[{}m{}\x1b[0m", codes, s);
  }
  std::string header(std::string_view s) const { return wrap("1;4", s); }
  std::string literal(std::string_view s) const { return wrap("1", s); }
  std::string error(std::string_view s) const { return wrap("1;31", s); }
  std::string invalid(std::string_view s) const { return wrap("33", s); }
};

std::string program_name(std::span<const char* const> argv) {
  if (argv.empty() || argv[0] == nullptr || argv[0][0] == '\0') return "tarnwheel-server";
  std::string_view path = argv[0];
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return lossy_utf8(path.empty() ? std::string_view("tarnwheel-server") : path);
}

std::string usage_line(const Style& st, const std::string& prog) {
  return fmt::format("{} {}", st.header("Usage:"), st.literal(prog + " --config <CONFIG>"));
}

std::string help_text(const Style& st, const std::string& prog, const char* env_config) {
  std::string env_note = fmt::format("[env: {}={}]", kConfigEnv, env_config ? lossy_utf8(env_config) : "");
  return fmt::format(
      "tarnwheel server\n"
      "\n"
      "{}\n"
      "\n"
      "{}\n"
      "      {}  Path of the configuration file {}\n"
      "  {}             Print help\n"
      "  {}          Print version\n",
      usage_line(st, prog), st.header("Options:"), st.literal("--config <CONFIG>"), env_note,
      st.literal("-h") + ", " + st.literal("--help"), st.literal("-V") + ", " + st.literal("--version"));
}

CommandLine usage_error(const Style& st, const std::string& prog, const std::string& message) {
  CommandLine out;
  out.to_stderr = true;
  out.status = 2;
  out.text = fmt::format("{} {}\n\n{}\n\nFor more information, try '{}'.\n", st.error("error:"), message,
                         usage_line(st, prog), st.literal("--help"));
  return out;
}

}  // namespace

CommandLine parse_command_line(std::span<const char* const> argv, const char* env_config, bool stdout_tty,
                               bool stderr_tty) {
  const Style out_style{stdout_tty};
  const Style err_style{stderr_tty};
  const std::string prog = program_name(argv);
  const std::string config_arg = err_style.literal("--config <CONFIG>");

  auto unexpected = [&](std::string_view arg) {
    return usage_error(err_style, prog,
                       fmt::format("unexpected argument '{}' found", err_style.invalid(lossy_utf8(arg))));
  };
  auto value_missing = [&] {
    return usage_error(err_style, prog, fmt::format("a value is required for '{}' but none was supplied", config_arg));
  };
  auto flag_with_value = [&](std::string_view flag, std::string_view value) {
    return usage_error(err_style, prog,
                       fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   err_style.invalid(lossy_utf8(value)), err_style.literal(flag)));
  };
  auto help = [&] { return CommandLine{std::nullopt, help_text(out_style, prog, env_config), false, 0}; };
  auto version = [&] { return CommandLine{std::nullopt, std::string(kVersionText), false, 0}; };

  std::optional<std::string> config;
  bool only_positionals = false;  // after "--" every argument is positional
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (only_positionals || arg.empty() || arg == "-" || arg[0] != '-') return unexpected(arg);
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    if (arg.starts_with("--")) {
      const auto eq = arg.find('=');
      const std::string_view name = arg.substr(0, eq);
      const std::optional<std::string_view> inline_value =
          eq == std::string_view::npos ? std::nullopt : std::optional(arg.substr(eq + 1));
      if (name == "--help" || name == "--version") {
        if (inline_value) return flag_with_value(name, *inline_value);
        return name == "--help" ? help() : version();
      }
      if (name != "--config") return unexpected(arg);
      std::string_view value;
      if (inline_value) {
        value = *inline_value;
      } else {
        // A following argument that looks like an option is not taken as the value.
        if (i + 1 >= argv.size() || argv[i + 1] == nullptr) return value_missing();
        const std::string_view next = argv[i + 1];
        if (next.size() > 1 && next[0] == '-') return value_missing();
        value = next;
        ++i;
      }
      if (value.empty()) return value_missing();
      if (config) {
        return usage_error(err_style, prog, fmt::format("the argument '{}' cannot be used multiple times", config_arg));
      }
      config = std::string(value);
      continue;
    }
    // A cluster of short flags: the first one decides.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      if (arg[k] == 'h') return help();
      if (arg[k] == 'V') return version();
      return unexpected(fmt::format("-{}", arg.substr(k, 1)));
    }
  }
  // The environment is consulted only when the option is absent; an empty value counts
  // as unset.
  if (!config && env_config != nullptr && env_config[0] != '\0') config = std::string(env_config);
  if (!config) {
    return usage_error(err_style, prog,
                       fmt::format("the following required arguments were not provided:\n  {}", config_arg));
  }
  return CommandLine{Args{std::move(*config)}, {}, false, 0};
}

Args parse_args(int argc, char** argv) {
  std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  CommandLine cl = parse_command_line(args, std::getenv(std::string(kConfigEnv).c_str()), isatty(STDOUT_FILENO) == 1,
                                      isatty(STDERR_FILENO) == 1);
  if (cl.args) return std::move(*cl.args);
  std::FILE* stream = cl.to_stderr ? stderr : stdout;
  std::fwrite(cl.text.data(), 1, cl.text.size(), stream);
  std::fflush(stream);
  std::exit(cl.status);
}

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

// ---------------------------------------------------------------------------------------
// Configuration file
// ---------------------------------------------------------------------------------------
namespace {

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
      std::string s = fmt::format("{}", d);
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

class Mapper {
 public:
  explicit Mapper(std::string_view doc) : doc_(doc) {}

  std::optional<Fault> text(const toml::node& node, std::string& out, std::string_view expected) const {
    if (const auto* s = node.as_string()) {
      out = s->get();
      return std::nullopt;
    }
    return invalid_type(node, expected);
  }

  std::optional<Fault> u64(const toml::node& node, std::uint64_t& out) const {
    const auto* i = node.as_integer();
    if (!i) return invalid_type(node, "u64");
    if (i->get() < 0) return fault_at(doc_, node.source(), fmt::format("invalid value: integer `{}`, expected u64", i->get()));
    out = static_cast<std::uint64_t>(i->get());
    return std::nullopt;
  }

  // Maps `table` onto a record: known keys in document order, each converted by
  // `convert(index, node)`; a key seen twice or a required key absent is a fault.
  // `names` lists the record's keys; `required` flags those without a default.
  template <std::size_t N, class Convert>
  std::optional<Fault> record(const toml::table& table, bool is_root, const std::array<std::string_view, N>& names,
                              const std::array<bool, N>& required, Convert&& convert) const {
    struct Entry {
      std::size_t index;
      const toml::key* key;
      const toml::node* node;
    };
    std::vector<Entry> entries;
    for (const auto& [key, node] : table) {
      const auto it = std::find(names.begin(), names.end(), key.str());
      if (it != names.end()) entries.push_back({static_cast<std::size_t>(it - names.begin()), &key, &node});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      const auto& pa = a.key->source().begin;
      const auto& pb = b.key->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    std::array<bool, N> present{};
    for (const Entry& e : entries) {
      if (present[e.index]) return fault_at(doc_, e.key->source(), fmt::format("duplicate field `{}`", names[e.index]));
      if (auto f = convert(e.index, *e.node)) return f;
      present[e.index] = true;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!required[i] || present[i]) continue;
      std::string reason = fmt::format("missing field `{}`", names[i]);
      if (is_root) return Fault{1, 1, 1, std::move(reason)};
      return fault_at(doc_, table.source(), std::move(reason));
    }
    return std::nullopt;
  }

  std::optional<Fault> metrics(const toml::node& node, Metrics& out) const {
    const auto* t = node.as_table();
    if (!t) return invalid_type(node, "struct Metrics");
    return record<1>(*t, false, {"bind"}, {false},
                     [&](std::size_t, const toml::node& n) { return text(n, out.bind, "a string"); });
  }

  std::optional<Fault> logging(const toml::node& node, Logging& out) const {
    const auto* t = node.as_table();
    if (!t) return invalid_type(node, "struct Logging");
    return record<2>(*t, false, {"level", "format"}, {false, false}, [&](std::size_t i, const toml::node& n) {
      return text(n, i == 0 ? out.level : out.format, "a string");
    });
  }

  std::optional<Fault> server(const toml::node& node, Server& out) const {
    const auto* t = node.as_table();
    if (!t) return invalid_type(node, "struct Server");
    return record<5>(*t, false, {"ipc_socket_path", "ws_bind", "max_subscribers", "per_subscriber_buffer", "metrics"},
                     {true, true, false, false, false}, [&](std::size_t i, const toml::node& n) -> std::optional<Fault> {
                       switch (i) {
                         case 0: return text(n, out.ipc_socket_path, "a path string");
                         case 1: return text(n, out.ws_bind, "a string");
                         case 2: return u64(n, out.max_subscribers);
                         case 3: return u64(n, out.per_subscriber_buffer);
                         default: return metrics(n, out.metrics);
                       }
                     });
  }

  // Zero is refused as well as negative values: a log kept for no time or in no space is
  // a mistake, not a choice.
  std::optional<Fault> positive_u64(const toml::node& node, std::uint64_t& out) const {
    if (auto f = u64(node, out)) return f;
    if (out == 0) return fault_at(doc_, node.source(), "invalid value: integer `0`, expected a positive integer");
    return std::nullopt;
  }

  // The event log's directory, created (with its parents) when missing; it must end up a
  // directory this process can write in.
  std::optional<Fault> log_directory(const toml::node& node, std::string& out) const {
    if (auto f = text(node, out, "a path string")) return f;
    std::error_code ec;
    if (!out.empty()) std::filesystem::create_directories(out, ec);
    std::string why;
    if (out.empty()) why = "empty path";
    else if (ec) why = ec.message();
    else if (!std::filesystem::is_directory(out, ec)) why = "not a directory";
    else if (::access(out.c_str(), W_OK | X_OK) != 0) why = std::strerror(errno);
    if (why.empty()) return std::nullopt;
    std::string quoted;
    append_debug_quoted(quoted, out);
    return fault_at(doc_, node.source(), fmt::format("invalid value: {} is not a writable directory ({})", quoted, why));
  }

  std::optional<Fault> replay(const toml::node& node, std::optional<replay::ReplayOptions>& out) const {
    const auto* t = node.as_table();
    if (!t) return invalid_type(node, "struct Replay");
    out.emplace();
    return record<3>(*t, false, {"path", "retention_seconds", "max_bytes"}, {true, false, false},
                     [&](std::size_t i, const toml::node& n) -> std::optional<Fault> {
                       switch (i) {
                         case 0: return log_directory(n, out->path);
                         case 1: return positive_u64(n, out->retention_seconds);
                         default: return positive_u64(n, out->max_bytes);
                       }
                     });
  }

  std::optional<Fault> config(const toml::table& root, Config& out) const {
    return record<3>(root, true, {"logging", "server", "replay"}, {false, true, false},
                     [&](std::size_t i, const toml::node& n) {
                       if (i == 0) return logging(n, out.logging);
                       if (i == 1) return server(n, out.server);
                       return replay(n, out.replay);
                     });
  }

 private:
  Fault invalid_type(const toml::node& node, std::string_view expected) const {
    return fault_at(doc_, node.source(), fmt::format("invalid type: {}, expected {}", describe(node), expected));
  }

  std::string_view doc_;
};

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

// Whether `name` is one of our fields in the table at `parent` (the path of dotted keys
// from the root). Without a known parent, whether it is a field of any of our tables.
bool known_field(const std::optional<std::vector<std::string>>& parent, std::string_view name) {
  using Names = std::vector<std::string_view>;
  static const std::array<std::pair<Names, Names>, 5> fields = {{
      {{}, {"logging", "server", "replay"}},
      {{"replay"}, {"path", "retention_seconds", "max_bytes"}},
      {{"logging"}, {"level", "format"}},
      {{"server"}, {"ipc_socket_path", "ws_bind", "max_subscribers", "per_subscriber_buffer", "metrics"}},
      {{"server", "metrics"}, {"bind"}},
  }};
  for (const auto& [path, names] : fields) {
    if (parent && !std::equal(parent->begin(), parent->end(), path.begin(), path.end())) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  }
  return false;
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

// The reader refuses a key defined twice as a syntax error. When the key is one of our
// fields the user is told "duplicate field `key`" with the key of the second definition
// underlined, as for any other field error; other redefinitions keep the reader's own
// message. The key is read from the document, not from the reader's message, which
// mangles quoted keys.
std::optional<Fault> duplicate_field(std::string_view doc, const toml::parse_error& err) {
  const std::string_view desc = err.description();
  const bool in_header = desc.starts_with("Error while parsing table header: cannot redefine existing");
  const bool in_pair = desc.starts_with("Error while parsing key-value pair: cannot redefine existing");
  if (!in_header && !in_pair) return std::nullopt;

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

// Reads the whole file; the error is the operating system's text.
Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e(std::strerror(errno));
      ::close(fd);
      return e;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<Config> load_config(const std::string& path) {
  const std::string outer = fmt::format("load config from {}", lossy_utf8(path));
  auto data = read_file(path);
  if (!data) return Error::wrap(outer, std::move(data).error());
  return load_config(path, *data);
}

Result<Config> load_config(const std::string& path, std::string_view doc) {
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
  if (auto fault = Mapper(doc).config(root, config)) return Error::wrap(outer, Error(render_fault(doc, *fault)));
  return config;
}

}  // namespace tarnwheel
