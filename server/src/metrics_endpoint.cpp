// metrics_endpoint.cpp -- the metrics listener and the /metrics handler both listeners use.
#include "metrics_endpoint.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "metrics.hpp"

namespace tarnwheel {
namespace {

namespace bhttp = boost::beast::http;

// The metrics listener's only route; HEAD is the GET answer without its body.
http::Reply route_metrics(const http::Request& req, const http::tcp::endpoint&) {
  // The path is checked before the method, so any method on another path gets 404, and only
  // /metrics can answer 405.
  if (http::request_path(req.target()) != "/metrics") return {http::empty_response(http::Status::not_found), {}};
  if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) return {http::method_not_allowed(), {}};
  return {metrics_handler(), {}};
}

}  // namespace

// The body is encoded before the response is built. Any std::exception from gathering, including
// one from an extended reader, turns into a 500 with its message instead of a partial body.
http::Response metrics_handler() {
  std::string body;
  try {
    body = metrics::encode_exposition();
  } catch (const std::exception& e) {
    return http::text_response(http::Status::internal_server_error, fmt::format("encode failed: {}", e.what()));
  }
  // 11 is Beast's code for HTTP/1.1.
  http::Response res(http::Status::ok, 11);
  res.set(bhttp::field::content_type, "text/plain; version=0.0.4");
  res.body() = std::move(body);
  return res;
}

boost::asio::awaitable<Result<void>> run_metrics_server(std::string bind, http::BoundHook on_bound) {
  // A bind failure returns its error before anything is logged or on_bound is called.
  auto acceptor = co_await http::bind_listener(bind);
  if (!acceptor) co_return std::move(acceptor).error();
  log::info(log::target::server, "metrics endpoint listening", {{"bind", log::Disp{bind}}});
  if (on_bound) on_bound(acceptor->local_endpoint());
  co_return co_await http::serve(std::move(acceptor).value(), route_metrics, log::target::server);
}

}  // namespace tarnwheel
