// hub.hpp -- the event hub: a bounded broadcast ring from the translator client to every
// subscriber session.
//
// Capacity is the requested capacity rounded up to a power of two. `send` never waits; a
// receiver more than capacity events behind gets Lagged with the exact number it missed
// and continues from the oldest retained event. Events are held as shared immutable
// objects: a receiver takes a reference, not a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tarnwheel/ipc.hpp"
#include "ws_server/outgoing.hpp"

namespace tarnwheel {

// One event as the hub holds it, with its outgoing forms computed once for everybody.
struct PublishedEvent {
  explicit PublishedEvent(Event e) : event(std::move(e)) {}
  Event event;
  OutgoingForms forms;
};
using EventRef = std::shared_ptr<const PublishedEvent>;

struct Lagged {
  std::uint64_t count;
};
struct Closed {};
using RecvOutcome = std::variant<EventRef, Lagged, Closed>;

// `send` with no receiver hands the event back.
struct NoReceivers {
  Event event;
};

class HubState;

class HubReceiver {
 public:
  // Waits for the next outcome; holds no lock while waiting; woken by send and by closing.
  boost::asio::awaitable<RecvOutcome> recv();
  // The next outcome if one is ready now, else nullopt (never waits).
  std::optional<RecvOutcome> try_recv();
  // (move-only; releasing it stops it counting as a receiver)
};

class HubSender {
 public:
  // Stores the event for the current receivers and returns how many there are, or hands
  // the event back when there are none. Never waits.
  std::variant<std::size_t, NoReceivers> send(Event event);
  // A receiver positioned at the current end: it sees exactly the events sent after this.
  HubReceiver subscribe() const;
  // (copyable; releasing the last sender closes the hub)
};

struct HubEnds {
  HubSender sender;
  HubReceiver receiver;
};

// Creates a hub retaining `requested_capacity` (at least 1) rounded up to a power of two.
// Throws std::bad_alloc or std::length_error when the ring cannot be allocated.
HubEnds create_hub(std::size_t requested_capacity);

}  // namespace tarnwheel
