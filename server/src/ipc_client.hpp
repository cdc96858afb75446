// ipc_client.hpp -- the translator client: keeps the translator's Unix socket connected,
// reads frames, decodes them and publishes the events into the hub.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel {

// Runs forever (reconnecting with back-off); returns only if the runtime drops it.
boost::asio::awaitable<Result<void>> run_translator_client(std::string socket_path, HubSender hub);

}  // namespace tarnwheel
