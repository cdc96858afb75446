// main.cpp -- tarnwheel-tail: subscribes to a tarnwheel-server and prints its events, one
// JSON line each (or a short line for people), with a rate summary on standard error.
// wss:// goes through OpenSSL (Boost.Asio's ssl), certificates checked against the
// system's store unless --insecure. Compressed messages are decompressed with the
// daemon's own dictionary, fetched from it (GET /dictionary) before each connection,
// unless a file is given.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "dictionary.hpp"
#include "tail.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kUsageLine = "Usage: tarnwheel-tail [URL] [OPTIONS]\n";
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
constexpr std::string_view kVersion = "tarnwheel-tail " TARNWHEEL_VERSION "\n";

struct Options {
  std::string url = "ws://127.0.0.1:9001";
  tarnwheel::tail::Wanted wanted;
  bool pretty = false;
  bool quiet = false;
  bool reconnect = false;
  bool insecure = false;    // wss:// without checking the certificate
  std::uint64_t count = 0;  // 0: no limit
  std::optional<std::int64_t> cursor;
  std::string resume_file;
  std::string dictionary_file;  // --dictionary: decompress with this file, fetch nothing
  bool filters = false;  // filter messages from standard input
  bool hello = false;    // requireHello=true, and the filter sent on connecting
};

// JSON string literal of `text` (quotes, backslashes and control characters escaped).
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The filter message that states what --collection and --did ask for.
std::string filter_message(const tarnwheel::tail::Wanted& wanted) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + json_string(item);
    return out + "]";
  };
  return "{\"wantedCollections\":" + list(wanted.collections) + ",\"wantedDids\":" + list(wanted.dids) + "}";
}

// The filter this program asks for now, and how a connection learns that it changed: the
// lines read from standard input (--filters) replace it one after the other.
struct FilterFeed {
  std::string current;          // the filter message to send
  std::uint64_t version = 0;    // bumped by every line
  bool replaced = false;        // a line has replaced the command line's filter
  asio::steady_timer* wake = nullptr;  // the connection's writer, while one waits
};

void say(const std::string& text) { std::fprintf(stderr, "tarnwheel-tail: %s\n", text.c_str()); }

// A usage error on standard error, in the same shape as the daemon's; exit status 2 follows.
void usage_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n\n%.*s\nFor more information, try '--help'.\n", message.c_str(),
               static_cast<int>(kUsageLine.size()), kUsageLine.data());
}

// What the command line asks for beyond the options themselves.
enum class Request { run, help, version };

// The options, or nullopt after reporting a usage error (exit status 2 follows).
std::optional<Options> parse_args(int argc, char** argv, Request& request) {
  Options o;
  bool have_url = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V") {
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
      const std::string_view text = v ? v : "";
      std::int64_t cursor = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cursor);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        usage_error("--cursor needs a time_us (a whole number of microseconds)");
        return std::nullopt;
      }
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
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), o.count);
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
  return o;
}

// Where the followed stream stands; saved in the resume file when there is one.
struct Follow {
  bool active = false;  // --cursor or --resume: track time_us and drop repeats
  tarnwheel::tail::ResumePoint point;
  std::string saved;    // the resume file's text as last written
  bool unsaved = false;  // saving failed and was reported
};

// Why the resume point could not be written to `path`, or "" when it can: the point is
// written to "<path>.tmp" and renamed over `path`, so that needs a file that can be made
// beside it and a `path` that is not a directory. Checked once at the start, so that a
// run that could never keep its place ends at once (status 2) instead of running without
// it. Leaves nothing behind.
std::string resume_file_problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != EEXIST) return std::strerror(errno);
    // Left by a run that died while saving: it will be replaced, so it must be writable.
    const int again = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
    if (again < 0) return std::strerror(errno);
    ::close(again);
    return {};
  }
  ::close(fd);
  ::unlink(tmp.c_str());
  return {};
}

// Writes the resume point to `path` by renaming a finished temporary file over it, so that
// a crash leaves the old point or the new one, never half of one. False on failure.
bool save_resume_point(const std::string& path, Follow& follow) {
  const std::string text = follow.point.text();
  if (text.empty() || text == follow.saved) return true;
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) return false;
  follow.saved = text;
  return true;
}

// Counts for the rate summary; one instance for the life of the program.
struct Stats {
  std::uint64_t events = 0;       // printed, in all
  std::uint64_t wire_bytes = 0;   // message bodies as received
  std::uint64_t json_bytes = 0;   // after decompression
  std::uint64_t undecodable = 0;  // binary messages that would not decompress
  bool dirty = false;             // standard output has unflushed lines
};

// How one connection ended.
enum class Outcome {
  count_reached,  // done: exit 0
  output_closed,  // standard output went away (e.g. `| head`): exit 0
  closed,         // the daemon closed the connection or it broke
  unreachable,    // could not resolve, connect or complete the handshake
  refused_busy,   // 5xx refusal, e.g. at subscriber capacity: worth retrying
  refused,        // any other refusal: retrying would get the same answer
  fetched,        // (the dictionary's connection) settled which dictionary to use
};

// The dictionary compressed messages are decompressed with, and where it came from.
struct Dictionary {
  enum class From { none, file, daemon, built_in };
  From from = From::none;
  std::string bytes;  // empty for the built-in one, which the Decompressor has itself
  std::uint32_t id = 0;
};

bool retryable(Outcome o) {
  return o == Outcome::closed || o == Outcome::unreachable || o == Outcome::refused_busy;
}

// Writes one line to standard output; false when standard output is gone.
bool emit(std::string_view line, Stats& stats) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF)
    return false;
  stats.dirty = true;
  return true;
}

// Pretty-prints the URL of the daemon for messages.
std::string describe(const tarnwheel::tail::ServerUrl& url, const std::string& target) {
  return (url.tls ? "wss://" : "ws://") + url.host_header + target;
}

// Whether the coroutine has been asked to stop (Ctrl-C ends the others through `||`).
// Operations it awaits then end with operation_aborted; nothing is to be reported.
asio::awaitable<bool> stopping() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The TLS client settings for wss://: TLS 1.2 at least, and, unless `insecure`, the
// daemon's certificate checked against the system's store (OpenSSL's default paths, which
// SSL_CERT_FILE and SSL_CERT_DIR override).
std::unique_ptr<ssl::context> tls_context(bool insecure) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (insecure) {
    ctx->set_verify_mode(ssl::verify_none);
  } else {
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
  }
  return ctx;
}

// Names the host to the TLS layer of `stream`: SNI for a name, and, unless `insecure`, the
// name or address the certificate must be valid for (OpenSSL checks it while verifying,
// so a mismatch fails with its own reason).
void name_the_host(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host, bool insecure) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  const bool literal = !ec;
  SSL* ssl = stream.native_handle();
  if (!literal) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (insecure) return;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set1_host(ssl, host.c_str());
  }
}

// Why a TLS handshake failed, in words: the certificate check's reason when that failed.
std::string tls_failure(beast::ssl_stream<beast::tcp_stream>& stream, const boost::system::error_code& ec,
                        bool& certificate) {
  const long verify = SSL_get_verify_result(stream.native_handle());
  certificate = ec.category() == asio::error::get_ssl_category() && verify != X509_V_OK;
  if (certificate) return std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify);
  return ec.message();
}

// The WebSocket part of one connection, over plain TCP or TLS: upgrade, then print events
// until the connection ends, `count` is reached or standard output goes away.
template <class Stream>
asio::awaitable<Outcome> read_events(websocket::stream<Stream>& ws, const Options& o, Stats& stats, Follow& follow,
                                     const Dictionary& dictionary);

template <class Stream>
asio::awaitable<Outcome> run_websocket(websocket::stream<Stream>& ws, const Options& o,
                                       const tarnwheel::tail::ServerUrl& url, const std::string& target, Stats& stats,
                                       Follow& follow, bool& connected, const Dictionary& dictionary,
                                       FilterFeed& feed) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = 30s;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;  // the daemon reads nothing, so pings would go unanswered
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "tarnwheel-tail"); }));
  ws.read_message_max(tarnwheel::tail::MAX_MESSAGE_BYTES);

  websocket::response_type response;
  auto [hec] = co_await ws.async_handshake(response, url.host_header, target, use_tuple);
  if (hec == asio::error::operation_aborted || co_await stopping()) co_return Outcome::closed;
  if (hec) {
    if (response.result_int() != 0 && response.result() != beast::http::status::switching_protocols) {
      std::string body = response.body();
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      say("refused: " + std::to_string(response.result_int()) + " " + std::string(response.reason()) +
          (body.empty() ? "" : ": " + body));
      co_return response.result_int() >= 500 ? Outcome::refused_busy : Outcome::refused;
    }
    say("WebSocket handshake with " + url.host_header + " failed: " + hec.message());
    co_return Outcome::unreachable;
  }
  connected = true;
  if (!o.quiet) say("connected to " + describe(url, target));
  follow.point.new_connection();

  // What this connection sent of the filter feed: the hello (or the filter standard input
  // chose before a reconnection) first, then every new line while it lasts.
  std::uint64_t sent = feed.version;
  if (o.hello || feed.replaced) {
    ws.text(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(feed.current), use_tuple);
    if (wec) {
      say("connection lost: " + wec.message());
      co_return Outcome::closed;
    }
  }
  auto write_filters = [&]() -> asio::awaitable<Outcome> {
    asio::steady_timer wake(co_await asio::this_coro::executor);
    feed.wake = &wake;
    struct Unhook {
      FilterFeed& feed;
      ~Unhook() { feed.wake = nullptr; }
    } unhook{feed};
    for (;;) {
      if (sent != feed.version) {
        sent = feed.version;
        ws.text(true);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(feed.current), use_tuple);
        if (wec) break;  // the read finds out why
        continue;
      }
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(use_tuple);
    }
    // Nothing more to write: wait for the read to end the connection.
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(use_tuple);
    co_return Outcome::closed;
  };
  if (!o.filters) co_return co_await read_events(ws, o, stats, follow, dictionary);
  auto either = co_await (read_events(ws, o, stats, follow, dictionary) || write_filters());
  co_return std::visit([](Outcome out) { return out; }, either);
}

// Prints the events of an admitted connection until it ends, `count` is reached or
// standard output goes away.
template <class Stream>
asio::awaitable<Outcome> read_events(websocket::stream<Stream>& ws, const Options& o, Stats& stats, Follow& follow,
                                     const Dictionary& dictionary) {
  const auto decompressor = dictionary.from == Dictionary::From::built_in || dictionary.from == Dictionary::From::none
                                ? std::make_unique<tarnwheel::tail::Decompressor>()
                                : std::make_unique<tarnwheel::tail::Decompressor>(dictionary.bytes);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec == asio::error::operation_aborted || (ec && co_await stopping())) co_return Outcome::closed;
    // A Close with a code says why (a refused filter message, say), whatever became of
    // the answer to it.
    if (const auto& why = ws.reason(); ec && why.code != websocket::close_code::none) {
      say("connection closed by the daemon: " + std::to_string(static_cast<unsigned>(why.code)) + " " +
          std::string(why.reason.data(), why.reason.size()));
      co_return Outcome::closed;
    }
    if (ec == websocket::error::closed) {
      say("connection closed by the daemon");
      co_return Outcome::closed;
    }
    if (ec) {
      say("connection lost: " + ec.message());
      co_return Outcome::closed;
    }
    std::string_view body(static_cast<const char*>(buffer.data().data()), buffer.size());
    stats.wire_bytes += body.size();
    std::string decompressed;
    if (ws.got_binary()) {
      auto result = decompressor->decompress(body);
      if (!result) {
        ++stats.undecodable;
        say("a binary message could not be decompressed: " + result.error().message);
        continue;
      }
      decompressed = std::move(*result);
      body = decompressed;
    }
    stats.json_bytes += body.size();
    if (follow.active) {
      const auto time_us = tarnwheel::tail::event_time_us(body);
      if (time_us && !follow.point.take(*time_us)) continue;  // seen before the reconnection
    }
    if (!emit(o.pretty ? tarnwheel::tail::pretty_line(body) : body, stats)) co_return Outcome::output_closed;
    if (++stats.events == o.count) co_return Outcome::count_reached;
  }
}

// One connection to the daemon: resolved, connected and, for wss://, through its TLS
// handshake; then `work(stream)` runs on it (a beast::tcp_stream, or a beast::ssl_stream
// of one) and its Outcome is the connection's. Failing before that is said and returned as
// unreachable, except a certificate the check refuses, which is a refusal (trying again
// gets the same certificate).
template <class Work>
asio::awaitable<Outcome> with_connection(const Options& o, const tarnwheel::tail::ServerUrl& url, ssl::context* tls,
                                         Work work) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
  if (co_await stopping()) co_return Outcome::closed;
  if (rec) {
    say("cannot resolve " + url.host + ": " + rec.message());
    co_return Outcome::unreachable;
  }
  beast::tcp_stream stream(ex);
  stream.expires_after(30s);
  auto [cec, ep] = co_await stream.async_connect(endpoints, use_tuple);
  if (cec == asio::error::operation_aborted || co_await stopping()) co_return Outcome::unreachable;
  if (cec) {
    say("cannot connect to " + url.host_header + ": " + cec.message());
    co_return Outcome::unreachable;
  }
  stream.expires_never();
  stream.socket().set_option(tcp::no_delay(true));
  if (!url.tls) co_return co_await work(stream);

  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *tls);
  name_the_host(tls_stream, url.host, o.insecure);
  beast::get_lowest_layer(tls_stream).expires_after(30s);
  auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (tec == asio::error::operation_aborted || co_await stopping()) co_return Outcome::unreachable;
  if (tec) {
    bool certificate = false;
    const std::string why = tls_failure(tls_stream, tec, certificate);
    say("TLS handshake with " + url.host_header + " failed: " + why +
        (certificate ? " (--insecure skips the check)" : ""));
    co_return certificate ? Outcome::refused : Outcome::unreachable;
  }
  beast::get_lowest_layer(tls_stream).expires_never();
  co_return co_await work(tls_stream);
}

// The daemon's dictionary address for `url`: its /subscribe path with /dictionary in its
// place (a front that maps the daemon under a prefix maps both), else /dictionary.
std::string dictionary_path(const tarnwheel::tail::ServerUrl& url) {
  constexpr std::string_view subscribe = "/subscribe";
  if (url.path.ends_with(subscribe)) return url.path.substr(0, url.path.size() - subscribe.size()) + "/dictionary";
  return "/dictionary";
}

// Falls back to the dictionary built into the program, saying why once (unless --quiet);
// refused when this build has none.
Outcome use_built_in(const Options& o, Dictionary& dictionary, const std::string& why) {
  if (dictionary.from == Dictionary::From::built_in) return Outcome::fetched;
  const auto built_in = tarnwheel::zstd_dictionary();
  if (!built_in) {
    say("--compress needs a dictionary: " + why + ", and this build has none built in (give --dictionary FILE)");
    return Outcome::refused;
  }
  dictionary = Dictionary{Dictionary::From::built_in, {}, tarnwheel::tail::dictionary_id(*built_in)};
  if (!o.quiet) say(why + "; using the one built into tarnwheel-tail (" + std::to_string(dictionary.id) + ")");
  return Outcome::fetched;
}

// Asks the daemon on `stream` for its dictionary (GET /dictionary, with the entity tag of
// the one held from it before, so an unchanged one costs a 304). A dictionary it serves
// replaces the one held; a daemon that serves none (404, or a front that refuses the
// path) leaves the built-in one. Outcome::fetched when settled; a connection that fails
// is unreachable, as for the subscription itself.
template <class Stream>
asio::awaitable<Outcome> fetch_dictionary(Stream& stream, const Options& o, const tarnwheel::tail::ServerUrl& url,
                                          Dictionary& dictionary) {
  namespace http = beast::http;
  const std::string path = dictionary_path(url);
  const std::string where = std::string(url.tls ? "https://" : "http://") + url.host_header + path;
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, url.host_header);
  req.set(http::field::user_agent, "tarnwheel-tail");
  req.set(http::field::connection, "close");
  if (dictionary.from == Dictionary::From::daemon)
    req.set(http::field::if_none_match, "\"" + std::to_string(dictionary.id) + "\"");
  beast::get_lowest_layer(stream).expires_after(30s);
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(tarnwheel::tail::MAX_DICTIONARY_BYTES);
  boost::system::error_code rec;
  if (!wec) std::tie(rec, std::ignore) = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (co_await stopping()) co_return Outcome::closed;
  if (wec || rec) {
    say("cannot fetch the dictionary from " + where + ": " + (wec ? wec : rec).message());
    co_return Outcome::unreachable;
  }
  const http::response<http::string_body>& res = parser.get();
  if (res.result() == http::status::not_modified && dictionary.from == Dictionary::From::daemon)
    co_return Outcome::fetched;
  if (res.result() != http::status::ok) {
    co_return use_built_in(o, dictionary,
                           "the daemon does not serve its dictionary (" + std::to_string(res.result_int()) + " " +
                               std::string(res.reason()) + " from " + where + ")");
  }
  const auto announced = res["Tarnwheel-Dictionary-Id"];
  if (const std::string problem = tarnwheel::tail::served_dictionary_problem(
          res.body(), std::string_view(announced.data(), announced.size()));
      !problem.empty())
    co_return use_built_in(o, dictionary, "the dictionary from " + where + " is unusable (" + problem + ")");
  const std::uint32_t id = tarnwheel::tail::dictionary_id(res.body());
  if (!o.quiet && (dictionary.from != Dictionary::From::daemon || dictionary.id != id))
    say("dictionary " + std::to_string(id) + " (" + std::to_string(res.body().size()) + " bytes) from " + where);
  dictionary = Dictionary{Dictionary::From::daemon, res.body(), id};
  co_return Outcome::fetched;
}

// One subscription: the WebSocket upgrade on a new connection, then events until the
// connection ends, `count` is reached or standard output goes away. `connected` is set
// once the daemon admitted us.
asio::awaitable<Outcome> run_connection(const Options& o, const tarnwheel::tail::ServerUrl& url,
                                        const std::string& target, Stats& stats, Follow& follow, bool& connected,
                                        ssl::context* tls, const Dictionary& dictionary, FilterFeed& feed) {
  co_return co_await with_connection(o, url, tls, [&]<class Stream>(Stream& stream) -> asio::awaitable<Outcome> {
    websocket::stream<Stream> ws(std::move(stream));
    co_return co_await run_websocket(ws, o, url, target, stats, follow, connected, dictionary, feed);
  });
}

// --filters: each line of standard input replaces the filter, and a connection that is up
// sends it at once. Never ends on its own (at the end of the input the filter stays), so
// that it only stops with the program. Standard input that cannot be waited on (a regular
// file) is read whole at once: its last line is the filter.
asio::awaitable<int> read_filters(FilterFeed& feed) {
  auto ex = co_await asio::this_coro::executor;
  auto take = [&](std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return;
    feed.current = std::move(line);
    feed.replaced = true;
    ++feed.version;
    if (feed.wake) feed.wake->cancel();
  };
  asio::posix::stream_descriptor in(ex);
  boost::system::error_code ec;
  const int fd = ::dup(STDIN_FILENO);
  if (fd >= 0) in.assign(fd, ec);
  if (fd < 0 || ec) {
    if (fd >= 0 && ec) ::close(fd);
    char chunk[4096];
    std::string all;
    for (ssize_t n; (n = ::read(STDIN_FILENO, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t end = std::min(all.find('\n', start), all.size());
      take(all.substr(start, end - start));
      start = end + 1;
    }
  } else {
    std::string buffer;
    for (;;) {
      // A line is at most a filter message's size (the daemon takes 128 KiB).
      auto [rec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer, 128 * 1024), '\n', use_tuple);
      if (rec) break;
      take(buffer.substr(0, n - 1));
      buffer.erase(0, n);
    }
    if (!buffer.empty()) take(std::move(buffer));
  }
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
  co_return 0;
}

// Connections one after the other while --reconnect asks for it; the exit status. Ctrl-C
// ends it at once, without a word.
asio::awaitable<int> tail(const Options& o, const tarnwheel::tail::ServerUrl& url, Stats& stats, Follow& follow,
                          ssl::context* tls, Dictionary& dictionary, FilterFeed& feed) {
  auto backoff = 500ms;
  for (;;) {
    tarnwheel::tail::Wanted wanted = o.wanted;
    wanted.cursor = follow.point.cursor();
    std::string target = tarnwheel::tail::subscribe_target(url, wanted);
    if (o.hello) target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("requireHello=true");
    bool connected = false;
    // Asked before every connection: the daemon reached after a reconnection may have
    // been rebuilt with another dictionary.
    Outcome outcome = Outcome::fetched;
    if (o.wanted.compress && dictionary.from != Dictionary::From::file)
      outcome = co_await with_connection(o, url, tls, [&](auto& stream) {
        return fetch_dictionary(stream, o, url, dictionary);
      });
    if (outcome == Outcome::fetched)
      outcome = co_await run_connection(o, url, target, stats, follow, connected, tls, dictionary, feed);
    if (outcome == Outcome::count_reached || outcome == Outcome::output_closed) co_return 0;
    if (co_await stopping()) co_return 0;
    if (!o.reconnect || !retryable(outcome)) co_return 1;
    if (connected) backoff = 500ms;
    if (!o.quiet) {
      char when[64];
      std::snprintf(when, sizeof when, "reconnecting in %.1f s", backoff.count() / 1000.0);
      say(when);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
    co_await timer.async_wait(use_tuple);
    if (co_await stopping()) co_return 0;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(10s));
  }
}

// Flushes standard output every 100 ms, then saves the resume point (--resume), and writes
// the rate summary every 5 s. Returns only when standard output has gone away (0), or when
// the resume point cannot be saved (1, said once): following on without it would lose the
// place the user asked to keep.
asio::awaitable<int> ticker(const Options& o, Stats& stats, Follow& follow) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_report = std::chrono::steady_clock::now();
  Stats at_last_report = stats;
  for (;;) {
    timer.expires_after(100ms);
    co_await timer.async_wait(use_tuple);
    if (stats.dirty) {
      stats.dirty = false;
      if (std::fflush(stdout) != 0) co_return 0;
      // Only what reached standard output counts as seen.
      if (!o.resume_file.empty() && !save_resume_point(o.resume_file, follow)) {
        say("cannot write " + o.resume_file + ": " + std::strerror(errno));
        follow.unsaved = true;
        co_return 1;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (o.quiet || now - last_report < 5s) continue;
    const double seconds = std::chrono::duration<double>(now - last_report).count();
    const double events = double(stats.events - at_last_report.events);
    const double wire = double(stats.wire_bytes - at_last_report.wire_bytes);
    const double json = double(stats.json_bytes - at_last_report.json_bytes);
    char line[256];
    std::snprintf(line, sizeof line, "%.0f events/s, %.1f KiB/s received; %llu events in all", events / seconds,
                  wire / seconds / 1024, static_cast<unsigned long long>(stats.events));
    std::string text = line;
    if (o.wanted.compress && wire > 0) {
      std::snprintf(line, sizeof line, " (compression ratio %.2f)", json / wire);
      text += line;
    }
    if (stats.undecodable != at_last_report.undecodable)
      text += "; " + std::to_string(stats.undecodable - at_last_report.undecodable) + " undecodable";
    say(text);
    last_report = now;
    at_last_report = stats;
  }
}

// Ctrl-C (or SIGTERM) ends the program with status 0.
asio::awaitable<int> interrupted(asio::signal_set& signals) {
  co_await signals.async_wait(use_tuple);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Request request = Request::run;
  std::optional<Options> options = parse_args(argc, argv, request);
  if (request != Request::run) {
    const std::string_view text = request == Request::help ? kHelp : kVersion;
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (!options) return 2;
  auto url = tarnwheel::tail::parse_server_url(options->url);
  if (!url) {
    usage_error(url.error().message);
    return 2;
  }
  Dictionary dictionary;
  if (!options->dictionary_file.empty()) {
    // A file given is read once, whole.
    std::FILE* f = std::fopen(options->dictionary_file.c_str(), "rb");
    if (f == nullptr) {
      say("cannot read " + options->dictionary_file + ": " + std::strerror(errno));
      return 2;
    }
    std::string bytes(tarnwheel::tail::MAX_DICTIONARY_BYTES + 1, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    // zstd takes any bytes as a raw-content dictionary, which frames never name: only a
    // zstd-format one (with its ID) can be the daemon's.
    std::string problem;
    if (failed) {
      problem = std::strerror(EIO);
    } else if (bytes.empty()) {
      problem = "it is empty";
    } else if (problem = tarnwheel::tail::served_dictionary_problem(bytes, {}); problem.empty() &&
                                                                               !tarnwheel::tail::Decompressor(bytes).ready()) {
      problem = "zstd cannot load it";
    }
    if (!problem.empty()) {
      say("cannot use " + options->dictionary_file + " as a zstd dictionary: " + problem);
      return 2;
    }
    const std::uint32_t id = tarnwheel::tail::dictionary_id(bytes);
    dictionary = Dictionary{Dictionary::From::file, std::move(bytes), id};
  }
  Follow follow;
  follow.active = options->cursor.has_value() || !options->resume_file.empty();
  if (options->cursor) follow.point = tarnwheel::tail::ResumePoint::starting_at(*options->cursor);
  if (!options->resume_file.empty()) {
    if (const std::string problem = resume_file_problem(options->resume_file); !problem.empty()) {
      say("cannot write " + options->resume_file + ": " + problem);
      return 2;
    }
    if (std::FILE* f = std::fopen(options->resume_file.c_str(), "r")) {
      char text[128];
      const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
      std::fclose(f);
      auto point = tarnwheel::tail::ResumePoint::parse(std::string_view(text, n));
      if (!point) {
        say(options->resume_file + ": " + point.error().message);
        return 2;
      }
      follow.point = std::move(point).value();
      follow.saved = follow.point.text();
    } else if (errno != ENOENT) {
      say("cannot read " + options->resume_file + ": " + std::strerror(errno));
      return 2;
    }
  }
  std::unique_ptr<ssl::context> tls;
  if (url->tls) {
    try {
      tls = tls_context(options->insecure);
    } catch (const std::exception& e) {
      say(std::string("cannot set up TLS: ") + e.what());
      return 1;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);  // a closed standard output shows up as a failed write
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

  asio::io_context ioc(1);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  Stats stats;
  FilterFeed feed;
  feed.current = filter_message(options->wanted);
  int status = 1;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<int> {
        if (!options->filters) {
          auto which =
              co_await (tail(*options, *url, stats, follow, tls.get(), dictionary, feed) || ticker(*options, stats, follow) ||
                        interrupted(signals));
          co_return std::visit([](int s) { return s; }, which);
        }
        auto which = co_await (tail(*options, *url, stats, follow, tls.get(), dictionary, feed) ||
                               ticker(*options, stats, follow) || interrupted(signals) || read_filters(feed));
        co_return std::visit([](int s) { return s; }, which);
      },
      [&](std::exception_ptr e, int s) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            say(std::string("internal error: ") + ex.what());
          }
          status = 1;
          return;
        }
        status = s;
      });
  ioc.run();
  // A reader that went away (status 0 via output_closed) makes this flush fail; say
  // nothing then, as other filters do.
  if (std::fflush(stdout) == 0 && !options->resume_file.empty() && !follow.unsaved &&
      !save_resume_point(options->resume_file, follow)) {
    say("cannot write " + options->resume_file + ": " + std::strerror(errno));
    return 1;
  }
  return status;
}
