// server.hpp -- the subscriber service: /subscribe with admission, /health and /metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_listen.hpp"
#include "hub.hpp"
#include "tarnwheel/error.hpp"
#include "translator_link.hpp"
#include "ws_server/replay_phase.hpp"

namespace tarnwheel {

// How long a send to a subscriber may make no progress before it counts as a failed send.
// Without a bound, a client that stops reading (full TCP window) would hold its session
// and its subscriber slot for ever.
inline constexpr std::chrono::seconds SEND_STALL_TIMEOUT{30};

// Shared read-only by every request handler and session of the subscriber listener.
struct WsServerState {
  HubSender hub;
  std::uint64_t max_subscribers = 0;
  std::chrono::steady_clock::duration send_timeout = SEND_STALL_TIMEOUT;  // shortened only by tests
  // What /health reports; written by the translator client. A state built without one
  // reports the translator disconnected.
  std::shared_ptr<const TranslatorLink> translator = std::make_shared<const TranslatorLink>();
  ReplaySource replay{};  // no log when replay is not configured: `cursor` then has no effect
};

// The subscriber listener's router: /subscribe (handshake checks, options, admission and
// the hand-over to a session), /health and /metrics; any other path gets 404.
http::Handler ws_server_handler(std::shared_ptr<const WsServerState> state);

// Binds `ws_bind`, logs "WS server listening" and serves until the server fails. /health
// answers from `translator`.
boost::asio::awaitable<Result<void>> run_ws_server(std::string ws_bind, HubSender hub, std::uint64_t max_subscribers,
                                                   std::shared_ptr<const TranslatorLink> translator,
                                                   ReplaySource replay = {});

// The same with a prepared state; `on_bound`, when set, is told the bound endpoint
// before serving starts.
boost::asio::awaitable<Result<void>> run_ws_server(std::string ws_bind, std::shared_ptr<const WsServerState> state,
                                                   http::BoundHook on_bound);

}  // namespace tarnwheel
