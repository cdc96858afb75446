// command_line.cpp -- the command line: --config (or TARNWHEEL_CONFIG), --check-config
// (with --strict), --help, --version.
//
// Written by hand rather than with a parser library: the help, usage and error texts
// follow a fixed layout byte for byte, which no packaged parser produces.
#include "command_line.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "tarnwheel/text.hpp"

namespace tarnwheel {
namespace {

constexpr std::string_view kVersionText = "tarnwheel-server " TARNWHEEL_VERSION "\n";
constexpr char kConfigEnv[] = "TARNWHEEL_CONFIG";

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

// The help text. The note on --config names the environment variable, with its value only
// when it has one (an empty value counts as unset).
std::string help_text(const Style& st, const std::string& prog, const char* env_config) {
  const bool env_set = env_config != nullptr && env_config[0] != '\0';
  std::string env_note =
      env_set ? fmt::format("[env: {}={}]", kConfigEnv, lossy_utf8(env_config)) : fmt::format("[env: {}]", kConfigEnv);
  return fmt::format(
      "tarnwheel server: fans a live stream of repository events out to WebSocket subscribers\n"
      "\n"
      "{}\n"
      "\n"
      "{}\n"
      "      {}  Path of the configuration file {}\n"
      "      {}     Check and print the configuration file, then exit\n"
      "      {}           With --check-config: fail (status 1) on warnings too\n"
      "  {}             Print help\n"
      "  {}          Print version\n",
      usage_line(st, prog), st.header("Options:"), st.literal("--config <CONFIG>"), env_note,
      st.literal("--check-config"), st.literal("--strict"), st.literal("-h") + ", " + st.literal("--help"),
      st.literal("-V") + ", " + st.literal("--version"));
}

CommandLine usage_error(const Style& st, const std::string& prog, const std::string& message) {
  CommandLine out;
  out.to_stderr = true;
  out.status = 2;
  out.text = fmt::format("{} {}\n\n{}\n\nFor more information, try '{}'.\n", st.error("error:"), message,
                         usage_line(st, prog), st.literal("--help"));
  return out;
}

// The decision on `argv` (the program path first), given the value of TARNWHEEL_CONFIG
// (or null) and whether standard output and standard error are terminals.
CommandLine decide(std::span<const char* const> argv, const char* env_config, bool stdout_tty, bool stderr_tty) {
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
  bool check_config = false;
  bool strict = false;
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
      if (name == "--check-config" || name == "--strict") {
        if (inline_value) return flag_with_value(name, *inline_value);
        bool& set = name == "--strict" ? strict : check_config;
        if (set) {
          return usage_error(err_style, prog,
                             fmt::format("the argument '{}' cannot be used multiple times", err_style.literal(name)));
        }
        set = true;
        continue;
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
  if (strict && !check_config) {
    return usage_error(err_style, prog,
                       fmt::format("the following required arguments were not provided:\n  {}",
                                   err_style.literal("--check-config")));
  }
  return CommandLine{Args{std::move(*config), check_config, strict}, {}, false, 0};
}

}  // namespace

CommandLine parse_args(int argc, char** argv) {
  return decide(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::getenv(kConfigEnv),
                isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1);
}

}  // namespace tarnwheel
