// metrics_endpoint.hpp -- the metrics listener: Prometheus text exposition at /metrics.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_listen.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel {

// Binds `bind`, logs "metrics endpoint listening" and serves until the server fails.
// `on_bound`, when set, is told the bound endpoint before serving starts.
boost::asio::awaitable<Result<void>> run_metrics_server(std::string bind, http::BoundHook on_bound = {});

// The exposition of the process-wide registry: 200 "text/plain; version=0.0.4", or 500
// "encode failed: {error}" when encoding fails. Shared by both listeners' /metrics routes.
http::Response metrics_handler();

}  // namespace tarnwheel
