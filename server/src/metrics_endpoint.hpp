// metrics_endpoint.hpp -- the metrics listener: Prometheus text exposition at /metrics.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnwheel/error.hpp"

namespace tarnwheel {

// Binds `bind`, logs "metrics endpoint listening" and serves until the server fails.
boost::asio::awaitable<Result<void>> run_metrics_server(std::string bind);

}  // namespace tarnwheel
