// server.hpp -- the subscriber service: /subscribe with admission, /health and /metrics.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel {

// Binds `ws_bind`, logs "WS server listening" and serves until the server fails.
boost::asio::awaitable<Result<void>> run_ws_server(std::string ws_bind, HubSender hub, std::uint64_t max_subscribers);

}  // namespace tarnwheel
