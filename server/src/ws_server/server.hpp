// server.hpp -- the subscriber service: /subscribe with admission, /health and /metrics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_listen.hpp"
#include "hub.hpp"
#include "tarnwheel/error.hpp"
#include "translator_link.hpp"
#include "ws_server/state.hpp"

namespace tarnwheel {

// The subscriber listener's router: /subscribe (handshake checks, options, admission and
// the hand-over to a session), /health, /metrics and, when served, /dictionary; any other
// path gets 404. With the subscriber log on, each refusal is recorded with the peer.
http::Handler ws_server_handler(std::shared_ptr<const WsServerState> state);

// Binds `ws_bind`, logs "WS server listening" and serves until the server fails. /health
// answers from `translator`; `channel` and `features` turn on what is read and served beyond that.
boost::asio::awaitable<Result<void>> run_ws_server(std::string ws_bind, HubSender hub, std::uint64_t max_subscribers,
                                                   std::shared_ptr<const TranslatorLink> translator,
                                                   ReplaySource replay = {}, ChannelOptions channel = {},
                                                   WsFeatures features = {});

// The same with a prepared state; `on_bound`, when set, is told the bound endpoint
// before serving starts.
boost::asio::awaitable<Result<void>> run_ws_server(std::string ws_bind, std::shared_ptr<const WsServerState> state,
                                                   http::BoundHook on_bound);

}  // namespace tarnwheel
