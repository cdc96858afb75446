// session.hpp -- one admitted subscriber: streams the hub's events that pass its filter as
// WebSocket messages until a send fails, then closes and counts itself out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ws_server/options.hpp"
#include "ws_server/server.hpp"

namespace tarnwheel {

// Runs the session on `connection`, a socket whose WebSocket handshake (101) has been
// written, streaming from `receiver` (subscribed before the 101 went out). `slot` is the
// admission slot, which also carries the server state. Never reads from the connection.
// Has no error result: it ends with reason "send_error" (a send failed or stalled longer
// than the state's send_timeout) or "upstream_closed" (the hub closed), after a Close
// frame (outcome ignored), the slot's release, the gauge decrement, the dropout count and
// the "subscriber disconnected" record. With a `cursor` (given only when the state has an
// event log) the logged events from the cursor on are sent first, then the live ones from
// where the log ended (`receiver` is then replaced by one placed there).
boost::asio::awaitable<void> run_subscriber_session(boost::asio::ip::tcp::socket connection, HubReceiver receiver,
                                                    WantedSet wanted_collections, WantedSet wanted_dids,
                                                    SubscriberSlot slot, bool compress,
                                                    std::optional<std::int64_t> cursor = std::nullopt);

}  // namespace tarnwheel
