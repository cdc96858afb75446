// session.hpp -- one admitted subscriber: streams the hub's events that pass its filter as
// WebSocket messages until a send fails, then closes and counts itself out.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "hub.hpp"
#include "ws_server/state.hpp"
#include "ws_server/subscription.hpp"

namespace tarnwheel {

// Starts the session of `connection`, a socket whose WebSocket handshake (101) has been
// written, streaming from `receiver` (subscribed before the 101 went out) the events
// `subscription` wants, in its form. `slot` is the admission slot, which also carries the
// server state. The session runs on the strand of its thread's dispatcher (the socket
// moves there), which owns it to its end, and never reads from the connection. With a `cursor` (given only when the state has an event log) the logged
// events from the cursor on are sent first, then the live ones from where the log ended
// (`receiver` is then replaced by one placed there). It has no error result: it ends
// with reason "send_error" (a send failed or stalled longer than the state's
// send_timeout, or the client hung up) or "upstream_closed" (the hub closed), after a
// Close frame (outcome ignored), the slot's release, the gauge decrement, the dropout
// count and the "subscriber disconnected" record. A connection already gone gets no
// session. Throws std::system_error when no dispatcher can be set up (the connection and
// the slot are then let go).
// With the state's channel on, the session also reads what the client sends (pings, a
// Close, filter messages); with `hello` it sends nothing until the client's first filter
// message, and ends with reason "hello_timeout" when none came within the channel's wait.
void start_subscriber_session(boost::asio::ip::tcp::socket connection, HubReceiver receiver, Subscription subscription,
                              SubscriberSlot slot, std::optional<std::int64_t> cursor = std::nullopt,
                              bool hello = false);

}  // namespace tarnwheel
