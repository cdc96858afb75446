// http_request_entry.cpp -- arbitrary client bytes into the subscriber listener's HTTP
// side, over a socket pair: every request is answered with a well-formed status line or
// the connection is closed, and nothing hangs.
#include <csignal>
#include <memory>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "entries.hpp"
#include "http_listen.hpp"
#include "hub.hpp"
#include "metrics.hpp"
#include "ws_server/server.hpp"

namespace tarnwheel::fuzz {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One hub and server state for the whole run, as the daemon has.
const std::shared_ptr<const WsServerState>& state() {
  static const auto s = [] {
    std::signal(SIGPIPE, SIG_IGN);
    auto ends = create_hub(1024);
    return std::make_shared<const WsServerState>(ends.sender, 100);
  }();
  return s;
}

bool known_status(std::string_view status) {
  for (std::string_view s : {"101", "200", "400", "404", "405", "413", "426", "431", "500", "503"})
    if (status == s) return true;
  return false;
}

}  // namespace

void http_request_entry(Input data) {
  const std::string_view input(reinterpret_cast<const char*>(data.data()), data.size());
  const auto connected_before = metrics::subscribers_connected().get();

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  asio::io_context ioc;
  http::tcp::socket server_end(ioc);
  server_end.assign(http::tcp::v4(), fds[0]);
  local::socket client(ioc, local(), fds[1]);

  // An admitted request's socket is dropped instead of starting a session: the session is
  // not what this target checks, and it would wait for events for ever.
  int upgrades = 0;
  http::Handler route = ws_server_handler(state());
  http::Handler handler = [&](const http::Request& req) {
    http::Reply reply = route(req);
    if (reply.take_over) reply.take_over = [&](http::tcp::socket) { ++upgrades; };
    return reply;
  };
  http::Limits limits;
  limits.request_timeout = limits.idle_timeout = limits.write_timeout = std::chrono::seconds(10);

  bool served = false;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { co_await http::serve_socket(std::move(server_end), handler, limits); },
      [&](std::exception_ptr) { served = true; });
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(input), use_tuple);
        boost::system::error_code ignored;
        client.shutdown(local::socket::shutdown_send, ignored);
      },
      asio::detached);
  std::string output;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        char buf[4096];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), use_tuple);
          output.append(buf, n);
          if (ec) co_return;
        }
      },
      asio::detached);
  ioc.run();

  FUZZ_CHECK(served);
  if (!output.empty()) {
    FUZZ_CHECK(output.starts_with("HTTP/1.1 ") || output.starts_with("HTTP/1.0 "));
    FUZZ_CHECK(output.size() >= 12 && known_status(std::string_view(output).substr(9, 3)));
  }
  // A 101 is the last thing written on a connection, and only one is ever sent.
  FUZZ_CHECK(upgrades <= 1);
  if (upgrades == 1) FUZZ_CHECK(output.find("HTTP/1.1 101 ") != std::string::npos);
  FUZZ_CHECK(metrics::subscribers_connected().get() == connected_before);
}

}  // namespace tarnwheel::fuzz
