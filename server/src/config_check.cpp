// config_check.cpp -- judging a configuration without starting the daemon.
#include "config_check.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "file_kind.hpp"
#include "http_listen.hpp"
#include "log_sink.hpp"
#include "logging.hpp"
#include "replay/event_log.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel {

// Only bad_alloc and length_error become the error; any other exception from create_hub reaches
// the caller. The receiver in `ends` is destroyed on return, so the sender is the only end left.
Result<HubSender> create_configured_hub(const Server& server) {
  try {
    HubEnds ends = create_hub(requested_hub_capacity(server.per_subscriber_buffer), server.hub_max_bytes);
    return std::move(ends.sender);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Error(fmt::format("per_subscriber_buffer = {} is too large: the event hub cannot be allocated",
                           server.per_subscriber_buffer));
}

// A field whose call fails keeps its default: descriptor_limit stays 0 when getrlimit fails,
// memory_bytes stays 0 when sysconf reports -1 or 0, and resolve_names stays true.
CheckEnvironment current_environment() {
  CheckEnvironment env;
  env.log_filter = std::getenv(log::kFilterEnv);
  rlimit nofile{};
  // rlim_cur is the soft limit, the one an open call is refused at.
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) env.descriptor_limit = nofile.rlim_cur;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Multiplied in 64 bits so the product cannot overflow a long; 4194304 pages of 4096 bytes give
  // 17179869184 bytes (16.0 GiB).
  if (pages > 0 && page > 0) env.memory_bytes = std::uint64_t(pages) * std::uint64_t(page);
  return env;
}

namespace {

// Wraps append_debug_quoted so a format argument can take the quoted text as a value.
std::string quote_text(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

// Divides by 2^30 and keeps one decimal: 1610612736 bytes prints as "1.5 GiB".
std::string gib(std::uint64_t bytes) { return fmt::format("{:.1f} GiB", double(bytes) / double(1ull << 30)); }

// The translator's socket as it stands now. Its absence is only a warning: the translator
// creates it when it starts, and the daemon waits for it. Something else in its place can
// never be connected to.
void check_translator_socket(const std::string& path, CheckReport& r) {
  // An empty path is passed over as well, with no message.
  if (path.empty() || path.front() == '\0') return;  // an abstract name has no file to look at
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved at once because formatting the message allocates and may change it.
    const int err = errno;
    if (err == ENOENT) {
      r.warnings.push_back(fmt::format("`ipc_socket_path` {} does not exist: no translator listens there now (the "
                                       "daemon retries until one does)",
                                       quote_text(path)));
    } else {
      r.warnings.push_back(fmt::format("`ipc_socket_path` {}: {}", quote_text(path), std::strerror(err)));
    }
    return;
  }
  if (!S_ISSOCK(st.st_mode)) {
    r.errors.push_back(fmt::format("`ipc_socket_path` {} is {}, not a socket: no translator can listen there", quote_text(path),
                                   file_kind(st.st_mode)));
    return;
  }
  // Connecting takes write permission on the socket file.
  if (::access(path.c_str(), W_OK) != 0) {
    r.warnings.push_back(fmt::format("`ipc_socket_path` {} cannot be connected to by this user: {}", quote_text(path),
                                     std::strerror(errno)));
  }
}

// The first address a listen address's host name resolves to, as the listener resolves it
// (numeric port, any family); an error text when it does not resolve.
Result<ListenAddress> resolve(const ListenAddress& a, const std::string& text) {
  // Literal addresses come back unchanged; only host names are looked up.
  if (a.kind != ListenAddress::Kind::name) return a;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // The host is everything before the last colon, so "localhost:9001" gives "localhost"; an empty
  // host goes to getaddrinfo as null, which without AI_PASSIVE gives a loopback address.
  const std::string host = text.substr(0, text.rfind(':'));
  const std::string port = std::to_string(a.port);
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Error(::gai_strerror(rc));
  if (found == nullptr) return Error("could not resolve to any address");
  ListenAddress out = a;
  char text_form[INET6_ADDRSTRLEN] = {};
  if (found->ai_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text_form, sizeof text_form);
    out = *parse_listen_address(fmt::format("[{}]:{}", text_form, a.port));
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::inet_ntop(AF_INET, &in4->sin_addr, text_form, sizeof text_form);
    out = *parse_listen_address(fmt::format("{}:{}", text_form, a.port));
  }
  ::freeaddrinfo(found);
  return out;
}

// Host names are looked up, and the addresses they give compared as loading compares
// literals ("localhost:9001" and "127.0.0.1:9001" are one address).
void check_listen_addresses(const Config& c, bool resolve_names, CheckReport& r) {
  // `address` stays empty when the text does not parse, is a name while resolving is off, or fails
  // to resolve; such a listener is left out of the clash test.
  struct Listener {
    std::string_view key;
    const std::string* text;
    std::optional<ListenAddress> address;
  };
  // The order matters: index 0 is ws_bind and index 1 the metrics bind, as the clash test below
  // reads them.
  Listener listeners[] = {{"ws_bind", &c.server.ws_bind, {}}, {"bind", &c.server.metrics.bind, {}}};
  for (Listener& l : listeners) {
    auto parsed = parse_listen_address(*l.text);
    if (!parsed) continue;  // loading refused it already
    // With resolve_names off, no lookup is made at all and a named listener simply drops out.
    if (parsed->kind == ListenAddress::Kind::name && !resolve_names) continue;
    auto resolved = resolve(*parsed, *l.text);
    if (!resolved) {
      r.errors.push_back(fmt::format("`{}` = {}: {}", l.key, quote_text(*l.text), resolved.error().message));
      continue;
    }
    l.address = *resolved;
  }
  // Both sides must have an address; whether two addresses count as one is left to
  // listen_addresses_clash.
  if (listeners[0].address && listeners[1].address &&
      listen_addresses_clash(*listeners[0].address, *listeners[1].address)) {
    r.errors.push_back(fmt::format("`ws_bind` = {} and `bind` = {} resolve to one listen address; each listener "
                                   "needs its own",
                                   quote_text(*listeners[0].text), quote_text(*listeners[1].text)));
  }
}

// The log filter as the daemon would build it with this process's log-filter variable.
void check_log_filter(const Logging& logging, const char* env, CheckReport& r) {
  std::vector<std::string> ignored;
  // choose_filter_source decides whether the variable or [logging] level supplies the filter, and
  // fills `ignored` with lines that are reported one by one as warnings under "[logging] level".
  const log::ChosenFilter chosen = log::choose_filter_source(env, logging.level, ignored);
  // A variable that is set but not chosen was refused as a filter.
  if (env != nullptr && !chosen.from_env) {
    r.warnings.push_back(fmt::format("{}={} is not a valid log filter and is ignored; [logging] level applies",
                                     log::kFilterEnv, quote_text(env)));
  }
  for (const std::string& line : ignored) r.warnings.push_back("[logging] level: " + line);
  // An empty text from silent_filter_warning means there is nothing to warn about.
  if (std::string silent = log::silent_filter_warning(logging.level, env); !silent.empty())
    r.warnings.push_back(std::move(silent));
}

void check_limits(const Config& c, const CheckEnvironment& env, CheckReport& r) {
  const Server& s = c.server;
  if (s.max_subscribers == 0) r.warnings.push_back("`max_subscribers` = 0: every subscriber is refused (503)");
  // The guard keeps the subtraction from wrapping when the limit is unknown (0) or no larger than
  // the reserve. Each session is counted as two descriptors: with a limit L and reserve R, room is
  // (L - R) / 2.
  if (env.descriptor_limit > http::RESERVED_DESCRIPTORS) {
    const std::uint64_t sessions = (env.descriptor_limit - http::RESERVED_DESCRIPTORS) / 2;
    if (s.max_subscribers > sessions) {
      r.warnings.push_back(fmt::format(
          "`max_subscribers` = {} is more than the {} sessions this process's limit of {} open files leaves room "
          "for; the systemd unit sets LimitNOFILE=65536 (room for 32752)",
          s.max_subscribers, sessions, env.descriptor_limit));
    }
  }
  // The hub is really allocated, then dropped at the end of this statement; only whether
  // allocation succeeds is kept.
  if (auto hub = create_configured_hub(s); !hub) r.errors.push_back(hub.error().message);
  if (s.hub_max_bytes == 0) {
    r.warnings.push_back("`hub_max_bytes` = 0: the hub keeps only the newest event, so every subscriber that is not "
                         "exactly up to date loses events");
  } else if (env.memory_bytes != 0 && s.hub_max_bytes > env.memory_bytes) {
    r.warnings.push_back(fmt::format("`hub_max_bytes` = {} ({}) is more than this host's memory ({})", s.hub_max_bytes,
                                     gib(s.hub_max_bytes), gib(env.memory_bytes)));
  }
  // Without a [replay] table the remaining checks have nothing to look at.
  if (!c.replay) return;
  // The log as a start would find it, judged without writing: a path that cannot be made,
  // a log that would be refused, and what a start would set aside.
  auto judged = replay::EventLog::inspect(*c.replay);
  if (!judged) {
    std::string text = judged.error().message;
    // Causes follow the message in order, so a message "a" with causes "b" and "c" reads "a: b:
    // c".
    for (const std::string& cause : judged.error().causes) text += ": " + cause;
    r.errors.push_back("[replay] " + text);
    return;
  }
  for (const std::string& f : judged->findings)
    r.warnings.push_back(fmt::format("[replay] a start would set aside or cut damage in {}: {}",
                                     quote_text(c.replay->path), f));
  // The directory may not exist yet: the free space is that of its nearest ancestor.
  std::filesystem::path existing = std::filesystem::absolute(c.replay->path);
  std::error_code ec;
  while (!std::filesystem::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
  struct statvfs fs {};
  // A file system that reports no blocks (a kernel interface, or one without a size) has
  // no size to judge the cap by.
  if (::statvfs(existing.c_str(), &fs) == 0 && fs.f_blocks > 0) {
    // The whole size of the file system: 1000000 blocks of 4096 bytes give 4096000000 bytes. A
    // statvfs failure skips the comparison.
    const std::uint64_t size = std::uint64_t(fs.f_blocks) * fs.f_frsize;
    if (c.replay->max_bytes > size) {
      r.warnings.push_back(fmt::format("[replay] `max_bytes` = {} ({}) is more than the whole file system under {} "
                                       "({}): the disk fills before the log reaches its cap",
                                       c.replay->max_bytes, gib(c.replay->max_bytes), quote_text(c.replay->path),
                                       gib(size)));
    }
  }
}

}  // namespace

// A file that does not load fills only load_error. Otherwise loading's notes come first as
// warnings, then the log filter, socket, listen-address and limit checks append in that order, and
// the effective configuration is rendered last.
CheckReport check_config(const std::string& path, const CheckEnvironment& env) {
  CheckReport r;
  std::vector<ConfigNote> notes;
  auto loaded = load_config(path, &notes);
  if (!loaded) {
    r.load_error = error_report(loaded.error());
    return r;
  }
  const Config& c = *loaded;
  for (const ConfigNote& n : notes) r.warnings.push_back(fmt::format("{} line {}: {}", lossy_utf8(path), n.line, n.text));
  check_log_filter(c.logging, env.log_filter, r);
  // A fleet reader has no translator.
  if (!c.fleet || !c.fleet->reader()) check_translator_socket(c.server.ipc_socket_path, r);
  check_listen_addresses(c, env.resolve_names, r);
  check_limits(c, env, r);
  r.effective = effective_config(c);
  return r;
}

int print_check_report(const std::string& path, const CheckReport& report, std::FILE* out, std::FILE* err,
                       bool strict) {
  const std::string name = lossy_utf8(path);
  // A load error prints the loader's report and the verdict on `err`, and nothing on `out`.
  if (!report.load_error.empty()) {
    std::fputs(report.load_error.c_str(), err);
    std::fprintf(err, "tarnwheel-server: configuration %s is not valid\n", name.c_str());
    return 1;
  }
  std::fprintf(out, "# tarnwheel-server: the configuration in effect, from %s (defaults filled in)\n%s", name.c_str(),
               report.effective.c_str());
  // Flushed before anything goes to `err`, so on a shared terminal the configuration appears ahead
  // of the diagnostics.
  std::fflush(out);
  for (const std::string& w : report.warnings) std::fprintf(err, "tarnwheel-server: warning: %s\n", w.c_str());
  for (const std::string& e : report.errors) std::fprintf(err, "tarnwheel-server: error: %s\n", e.c_str());
  // Adds an "s" for any count but one: "1 error", "3 warnings".
  const auto count = [](std::size_t n, const char* what) {
    return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
  };
  if (!report.errors.empty()) {
    std::fprintf(err, "tarnwheel-server: configuration %s is not valid (%s)\n", name.c_str(),
                 count(report.errors.size(), "error").c_str());
    return 1;
  }
  // Errors decide first; warnings fail the file only with `strict`.
  if (strict && !report.warnings.empty()) {
    std::fprintf(err, "tarnwheel-server: configuration %s is valid, but --strict fails it on its %s\n", name.c_str(),
                 count(report.warnings.size(), "warning").c_str());
    return 1;
  }
  std::fprintf(err, "tarnwheel-server: configuration %s is valid%s\n", name.c_str(),
               report.warnings.empty() ? "" : (" (" + count(report.warnings.size(), "warning") + ")").c_str());
  return 0;
}

}  // namespace tarnwheel
