// http_listen.hpp -- binding a listen address, the accept loop and HTTP/1.x connection
// serving that the metrics listener and the subscriber listener share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tarnwheel/error.hpp"

namespace tarnwheel::http {

using tcp = boost::asio::ip::tcp;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Status = boost::beast::http::status;

// What a handler answers. When `take_over` is set the connection leaves HTTP: once the
// response has been written in full, the socket is handed to `take_over` and the HTTP
// side forgets it. If the write fails, `take_over` is never called.
struct Reply {
  Response response;
  std::function<void(tcp::socket)> take_over;
};

// Handlers run on a worker thread, must not block, and may run concurrently. `peer` is the
// client's address (for records that name it; the unspecified address when not known).
using Handler = std::function<Reply(const Request&, const tcp::endpoint& peer)>;

// The HTTP server's own limits. Every wait on a client is bounded, so a client that sends
// nothing, dribbles its headers or never reads its response loses its connection.
struct Limits {
  std::size_t header_limit = 16 * 1024;                      // request line + headers
  std::uint64_t body_limit = 16 * 1024;                      // request body
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);  // a whole request, from its first byte (first request: from accept)
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);     // keep-alive wait for the next request's first byte
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);    // writing one response
  // Open connections per listener, from accept until the connection ends or is handed
  // over (a subscriber session does not count). At the cap the listener stops accepting
  // until one ends: further clients wait in the listen backlog and take no descriptor.
  // 0: connection_cap() of the descriptor limit when serving starts.
  std::size_t max_connections = 0;
};

// Descriptors kept out of the listeners' reach: the standard streams, the runtime's own,
// both listening sockets, the translator connection, and what name resolution and the log
// may need, with room to spare.
inline constexpr std::uint64_t RESERVED_DESCRIPTORS = 32;

// A listener's cap on open connections for the descriptor limit `descriptor_limit`
// (RLIMIT_NOFILE): a quarter of the descriptors above RESERVED_DESCRIPTORS, so that the
// HTTP connections of both listeners together hold at most half of them and the other half
// stays for subscriber sessions. At least 1.
std::size_t connection_cap(std::uint64_t descriptor_limit) noexcept;

// Called once with the bound local endpoint, before serving starts (tests learn the port).
using BoundHook = std::function<void(const tcp::endpoint&)>;

// Opens a listening socket (address reuse, backlog 1024) for `address`: a literal
// "1.2.3.4:80" or "[::1]:80" is used directly; otherwise the text is split at its last ":"
// into host and port and the host is resolved off the worker threads, trying each address
// in order. Errors: "invalid socket address" (no ":"), "invalid port value", the resolver's
// error text, "could not resolve to any address", or the OS error of the last address tried.
boost::asio::awaitable<Result<tcp::acceptor>> bind_listener(std::string address);

// Accepts connections for ever, serving each on its own strand with `handler`, at most
// `limits.max_connections` at once. Errors that concern one connection (refused, aborted,
// reset) are skipped; any other accept error is logged at ERROR as "accept error: {error}"
// under `log_target`, then accepting pauses one second (so running out of descriptors
// neither spins nor ends the task).
// Returns an error only if the listening socket itself is gone. `log_target` must outlive
// the task (one of the static log::target names).
boost::asio::awaitable<Result<void>> serve(tcp::acceptor acceptor, Handler handler, std::string_view log_target,
                                           Limits limits = {});

// What the server sent on a connection served by serve_bytes.
struct Served {
  std::string output;        // every byte written, in order
  bool handed_over = false;  // the last reply took the connection over (its take_over is
                             // not called: there is no socket to give)
};

// Serves `input` as everything one client sends on a connection, followed by the end of
// its stream, with the same steps, limits and refusals as `serve` gives an accepted
// connection, but in memory: no socket, nothing waits. Lets the fuzzer drive the request
// handling thousands of times a second.
Served serve_bytes(std::string_view input, const Handler& handler, Limits limits = {});

// The HTTP parser refuses a Connection (or Proxy-Connection) header that is not a list of
// tokens, before any handler could judge it ("Upgrade foo", bytes that are not ASCII). Such
// a field reaches the handler under this name instead, in its place among the fields, so
// that the subscriber endpoint can answer it with its own refusal.
inline constexpr std::string_view UNPARSED_CONNECTION_FIELD = "X-Bad-Conn";  // as long as "Connection"

// The path of a request target: everything before the first "?", without the scheme and
// authority of an absolute-form target ("http://host/health" has the path "/health").
std::string_view request_path(std::string_view target) noexcept;
// The query of a request target: everything after the first "?", or "" when none.
std::string_view request_query(std::string_view target) noexcept;

// A response with an empty body.
Response empty_response(Status status);
// A response with a text body and content type "text/plain; charset=utf-8".
Response text_response(Status status, std::string_view body);
// 405 with "allow: GET,HEAD" and an empty body.
Response method_not_allowed();

}  // namespace tarnwheel::http
