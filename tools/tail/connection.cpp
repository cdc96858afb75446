// connection.cpp -- one connection after the other: resolve, connect, TLS, the WebSocket
// upgrade, then events in and filter messages out until the connection ends.
#include "connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "dictionary.hpp"
#include "dictionary_fetch.hpp"
#include "stopping.hpp"
#include "tarnwheel/scoped_hook.hpp"

namespace tarnwheel::tail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Writes one line to standard output; false when standard output is gone.
bool emit(std::string_view line, Stats& stats) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF)
    return false;
  stats.dirty = true;
  return true;
}

// Pretty-prints the URL of the daemon for messages.
std::string describe(const ServerUrl& url, const std::string& target) {
  return (url.tls ? "wss://" : "ws://") + url.host_header + target;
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
asio::awaitable<Outcome> read_events(websocket::stream<Stream>& ws, const Run& run);

template <class Stream>
asio::awaitable<Outcome> run_websocket(websocket::stream<Stream>& ws, const Run& run, const std::string& target,
                                       bool& connected) {
  const Options& o = run.options;
  const ServerUrl& url = run.url;
  FilterFeed& feed = run.feed;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = 30s;
  timeouts.idle_timeout = websocket::stream_base::none();
  // No pings of our own: a daemon with subscriber_messages off reads nothing a subscriber
  // sends and would leave them unanswered; the daemon's events show the link is alive.
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "tarnwheel-tail"); }));
  ws.read_message_max(MAX_MESSAGE_BYTES);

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
  run.follow.point.new_connection();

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
    const ScopedHook hook(feed.wake, wake);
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
  if (!o.filters) co_return co_await read_events(ws, run);
  auto either = co_await (read_events(ws, run) || write_filters());
  co_return std::visit([](Outcome out) { return out; }, either);
}

// Prints the events of an admitted connection until it ends, `count` is reached or
// standard output goes away.
template <class Stream>
asio::awaitable<Outcome> read_events(websocket::stream<Stream>& ws, const Run& run) {
  const Options& o = run.options;
  Stats& stats = run.stats;
  Follow& follow = run.follow;
  const Dictionary& dictionary = run.dictionary;
  const auto decompressor = dictionary.from == Dictionary::From::built_in || dictionary.from == Dictionary::From::none
                                ? std::make_unique<Decompressor>()
                                : std::make_unique<Decompressor>(dictionary.bytes);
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
      const auto time_us = event_time_us(body);
      if (time_us && !follow.point.take(*time_us)) continue;  // seen before the reconnection
    }
    if (!emit(o.pretty ? pretty_line(body) : body, stats)) co_return Outcome::output_closed;
    if (++stats.events == o.count) co_return Outcome::count_reached;
  }
}

// One connection to the daemon: resolved, connected and, for wss://, through its TLS
// handshake; then `work(stream)` runs on it (a beast::tcp_stream, or a beast::ssl_stream
// of one) and its Outcome is the connection's. Failing before that is said and returned as
// unreachable, except a certificate the check refuses, which is a refusal (trying again
// gets the same certificate).
template <class Work>
asio::awaitable<Outcome> with_connection(const Run& run, Work work) {
  const ServerUrl& url = run.url;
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

  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *run.tls);
  name_the_host(tls_stream, url.host, run.options.insecure);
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

// One subscription: the WebSocket upgrade on a new connection, then events until the
// connection ends, `count` is reached or standard output goes away. `connected` is set
// once the daemon admitted us.
asio::awaitable<Outcome> run_connection(const Run& run, const std::string& target, bool& connected) {
  co_return co_await with_connection(run, [&]<class Stream>(Stream& stream) -> asio::awaitable<Outcome> {
    websocket::stream<Stream> ws(std::move(stream));
    co_return co_await run_websocket(ws, run, target, connected);
  });
}

}  // namespace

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

asio::awaitable<int> run_connections(const Run& run) {
  const Options& o = run.options;
  auto backoff = 500ms;
  for (;;) {
    Wanted wanted = o.wanted;
    wanted.cursor = run.follow.point.cursor();
    std::string target = subscribe_target(run.url, wanted);
    if (o.hello) target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("requireHello=true");
    bool connected = false;
    // Asked before every connection: the daemon reached after a reconnection may have
    // been rebuilt with another dictionary.
    Outcome outcome = Outcome::fetched;
    if (o.wanted.compress && run.dictionary.from != Dictionary::From::file)
      outcome = co_await with_connection(run, [&](auto& stream) { return fetch_dictionary(stream, run); });
    if (outcome == Outcome::fetched) outcome = co_await run_connection(run, target, connected);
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

}  // namespace tarnwheel::tail
