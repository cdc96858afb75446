// cli.cpp -- tarnwheel-tail's command line.
#include "cli.hpp"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace tarnwheel::tail {
namespace {

constexpr std::string_view kUsageLine = "Usage: tarnwheel-tail [URL] [OPTIONS]\n";
// Printed by help_text; every option it lists has a branch in parse_args below, so adding an
// option means changing both.
constexpr std::string_view kHelp =
    "Prints the events a tarnwheel-server sends, one JSON object per line on standard output\n"
    "\n"
    "Usage: tarnwheel-tail [URL] [OPTIONS]\n"
    "\n"
    "Arguments:\n"
    "  [URL]  the daemon's subscriber listener (default ws://127.0.0.1:9001), or wss:// for\n"
    "         one behind TLS; /subscribe is added when the URL has no path\n"
    "\n"
    "Options:\n"
    "      --collection <C>  only commits to collection C (repeatable; any of them)\n"
    "      --did <D>         only events about account D (repeatable; any of them)\n"
    "      --compress        ask for zstd-compressed messages and decompress them with the\n"
    "                        daemon's dictionary: fetched from it (GET /dictionary), or,\n"
    "                        when it does not serve one, the one built into this program\n"
    "      --dictionary <FILE>\n"
    "                        decompress with the zstd dictionary in FILE instead\n"
    "      --pretty          one short line per event for people instead of JSON\n"
    "      --quiet           no rate summary or connection notes on standard error\n"
    "      --count <N>       exit after N events\n"
    "      --reconnect       when the connection fails or ends, or the daemon is full, try\n"
    "                        again after 0.5 s, doubling to 10 s\n"
    "      --cursor <T>      first the events the daemon logged from time_us T on (a daemon\n"
    "                        with [replay]), then live ones; a reconnection resumes after\n"
    "                        the last event printed\n"
    "      --resume <FILE>   keep the last time_us printed in FILE and start from it when\n"
    "                        FILE exists (before --cursor); repeats at the hand-over are\n"
    "                        dropped\n"
    "      --insecure        wss:// without checking the daemon's certificate (by default\n"
    "                        it must be valid for the URL's host, by the system's store)\n"
    "      --filters         read filter messages from standard input, one JSON object a\n"
    "                        line (e.g. {\"wantedDids\":[\"did:plc:abc\"]}), and send each to\n"
    "                        the daemon at once, changing the filter without reconnecting\n"
    "                        (a daemon with subscriber_messages on); a reconnection keeps\n"
    "                        the last one\n"
    "      --hello           ask the daemon to wait for a hello (requireHello=true) and send\n"
    "                        the filter of --collection and --did (or the last --filters\n"
    "                        line) as the hello on every connection\n"
    "  -h, --help            Print help\n"
    "  -V, --version         Print version\n"
    "\n"
    "Exit status: 0 after Ctrl-C or --count events, 1 when the daemon refuses, cannot be\n"
    "reached or closes the connection, or the resume file can no longer be written, 2 for\n"
    "a usage error or a resume file that cannot be read or written at the start.\n";
// TARNWHEEL_VERSION is pasted in by literal concatenation, so it must be a string literal macro.
constexpr std::string_view kVersion = "tarnwheel-tail " TARNWHEEL_VERSION "\n";

}  // namespace

std::string_view help_text() { return kHelp; }
std::string_view version_text() { return kVersion; }

// The prefix gives every diagnostic a fixed start, and the newline added here means callers pass
// text without one.
void say(const std::string& text) { std::fprintf(stderr, "tarnwheel-tail: %s\n", text.c_str()); }

void usage_error(const std::string& message) {
  // The usage line is printed with %.*s and an explicit length because a string_view need not end
  // in a NUL; its own trailing newline plus the format's newline leave a blank line before the
  // hint.
  std::fprintf(stderr, "error: %s\n\n%.*s\nFor more information, try '--help'.\n", message.c_str(),
               static_cast<int>(kUsageLine.size()), kUsageLine.data());
}

// Reads argv left to right, so an error met before --help wins over it, while anything after
// --help or --version is never looked at.
std::optional<Options> parse_args(int argc, char** argv, Request& request) {
  Options o;
  bool have_url = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Consumes the next argument whatever it looks like, so "--did --pretty" takes "--pretty" as
    // the DID; nullptr only when argv has run out.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V") {
      // Whichever of the two comes first decides, for example "-V -h" asks for the version.
      request = arg == "--help" || arg == "-h" ? Request::help : Request::version;
      return o;
    } else if (arg == "--collection" || arg == "--did") {
      const char* v = value();
      if (v == nullptr) {
        usage_error("a value is required for '" + std::string(arg) + "' but none was supplied");
        return std::nullopt;
      }
      (arg == "--did" ? o.wanted.dids : o.wanted.collections).emplace_back(v);
    } else if (arg == "--compress") {
      o.wanted.compress = true;
    } else if (arg == "--pretty") {
      o.pretty = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--reconnect") {
      o.reconnect = true;
    } else if (arg == "--insecure") {
      o.insecure = true;
    } else if (arg == "--filters") {
      o.filters = true;
    } else if (arg == "--hello") {
      o.hello = true;
    } else if (arg == "--cursor") {
      const char* v = value();
      // A missing value becomes an empty text, so one check below rejects both the missing and the
      // empty case.
      const std::string_view text = v ? v : "";
      std::int64_t cursor = 0;
      // from_chars on a signed type accepts a leading '-' but not '+' or spaces; the end check
      // rejects trailing text such as "12x", and overflow shows up as a nonzero ec.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cursor);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        usage_error("--cursor needs a time_us (a whole number of microseconds)");
        return std::nullopt;
      }
      // A later --cursor replaces an earlier one, and the same holds for --dictionary, --resume
      // and --count.
      o.cursor = cursor;
    } else if (arg == "--dictionary") {
      const char* v = value();
      if (v == nullptr || *v == '\0') {
        usage_error("a value is required for '--dictionary' but none was supplied");
        return std::nullopt;
      }
      o.dictionary_file = v;
    } else if (arg == "--resume") {
      const char* v = value();
      if (v == nullptr || *v == '\0') {
        usage_error("a value is required for '--resume' but none was supplied");
        return std::nullopt;
      }
      o.resume_file = v;
    } else if (arg == "--count") {
      const char* v = value();
      const std::string_view text = v ? v : "";
      // Parsing straight into the unsigned count rejects any '-'.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), o.count);
      // Zero is refused because a count of 0 in Options means no limit, so "--count 0" would
      // silently run forever.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || o.count == 0) {
        usage_error("--count needs a positive whole number");
        return std::nullopt;
      }
    } else if (arg.starts_with("-")) {
      usage_error("unexpected argument '" + std::string(arg) + "' found");
      return std::nullopt;
    } else if (!have_url) {
      o.url = std::string(arg);
      have_url = true;
    } else {
      usage_error("more than one URL given: '" + std::string(arg) + "'");
      return std::nullopt;
    }
  }
  // Request is written only for --help and --version, so on this path it keeps whatever value the
  // caller passed in.
  return o;
}

}  // namespace tarnwheel::tail
