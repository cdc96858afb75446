// hub.hpp -- the event hub: a bounded broadcast ring from the translator client to every
// subscriber session.
//
// Capacity is the requested capacity rounded up to a power of two. The hub retains the
// last `capacity` events, fewer when those would hold more than its byte bound (the
// oldest go first, when an event arrives and when a session computes a form of one it
// retains; the newest event is always retained). `send` never waits; a receiver
// behind the oldest retained event gets Lagged with the exact number it missed and
// continues from there. Events are held as shared immutable objects: a receiver takes a
// reference, not a copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "published_event.hpp"
#include "tarnwheel/event.hpp"

namespace tarnwheel {

// The smallest capacity the process entry asks for, whatever the configuration says.
inline constexpr std::size_t HUB_MIN_CAPACITY = 1024;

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
struct HubWaiter;
struct HubEnds;
struct PaceMark;

// A consumer whose falling behind is the daemon's own doing, not a subscriber's: a
// dispatcher (it never waits for a client) or the event log's writer. The translator
// client keeps its intake within half the ring of the slowest one (HubSender::
// pacers_behind), so that when decoding, dispatching and writing cannot keep up, the
// translator's socket buffers the surplus instead of the ring lapping subscribers that
// keep up. Move-only; destroying it stops it pacing. A default-constructed one is inert.
class HubPacer {
 public:
  HubPacer() = default;
  HubPacer(HubPacer&& other) noexcept;
  HubPacer& operator=(HubPacer&& other) noexcept;
  HubPacer(const HubPacer&) = delete;
  HubPacer& operator=(const HubPacer&) = delete;
  ~HubPacer();

  // The consumer has dealt with every event before `position`. One atomic store.
  void advance(std::uint64_t position) noexcept;

 private:
  friend class HubSender;
  HubPacer(std::shared_ptr<HubState> state, PaceMark* mark) noexcept : state_(std::move(state)), mark_(mark) {}
  void release() noexcept;

  std::shared_ptr<HubState> state_;
  PaceMark* mark_ = nullptr;  // owned by the hub state while registered
};

// One subscriber's side of the hub: its own read position plus a handle on the shared
// state. Move-only; releasing it stops it counting as a receiver. A default-constructed
// or moved-from receiver reports Closed.
class HubReceiver {
 public:
  HubReceiver() = default;
  HubReceiver(HubReceiver&& other) noexcept;
  HubReceiver& operator=(HubReceiver&& other) noexcept;
  HubReceiver(const HubReceiver&) = delete;
  HubReceiver& operator=(const HubReceiver&) = delete;
  ~HubReceiver();

  // Waits for the next outcome; holds no lock while waiting; woken by send and by closing.
  // Completes on the awaiting coroutine's executor. A receiver that has waited must be
  // released before the io_context it waited on is destroyed (a receiver living in the
  // awaiting coroutine's frame is, since destroying the io_context destroys the frame).
  boost::asio::awaitable<RecvOutcome> recv();
  // The next outcome if one is ready now, else nullopt (never waits, takes no hub lock).
  std::optional<RecvOutcome> try_recv();
  // Waits, like recv, until an outcome is ready, but leaves it to take.
  boost::asio::awaitable<void> wait_ready();

  // The position of the next event this receiver takes.
  std::uint64_t position() const noexcept { return next_; }
  // How many events are ready for this receiver now (lost ones included).
  std::uint64_t ready() const noexcept;
  // Whether the producer said it has more input waiting (HubSender::set_streaming).
  bool producer_streaming() const noexcept;
  // Moves the read position forward to `position`, as if the events before it had been
  // taken: for a dispatcher that examined them on this receiver's behalf. `position` must
  // not be beyond the hub's current end; one at or before the current position changes
  // nothing. A lag is reported by the next take as usual.
  void skip_to(std::uint64_t position) noexcept {
    if (position > next_) next_ = position;
  }

  // Visits the ready events at the front in order without taking references to them:
  // `visit(const PublishedEvent&)` returns true to move past the event (as if it had been
  // taken) or false to stop before it, leaving it the next to take. Also stops at a lag
  // (left for try_recv to report) and at the current end. Returns how many it moved past.
  // `visit` runs under the slot's read lock, so it must be short (a filter, a copy of
  // bytes already computed) and must not touch the hub.
  template <class Visit>
  std::uint64_t visit_ready(Visit&& visit) {
    return visit_ready(
        [](void* p, const PublishedEvent& e) {
          return static_cast<bool>((*static_cast<std::remove_reference_t<Visit>*>(p))(e));
        },
        &visit);
  }

 private:
  friend class HubSender;
  HubReceiver(std::shared_ptr<HubState> state, std::uint64_t next, bool counted) noexcept
      : state_(std::move(state)), next_(next), counted_(counted) {}
  void release() noexcept;
  std::uint64_t visit_ready(bool (*visit)(void*, const PublishedEvent&), void* context);

  std::shared_ptr<HubState> state_;
  std::uint64_t next_ = 0;              // position of the next event this receiver takes
  std::shared_ptr<HubWaiter> waiter_;   // created on the first wait, on its executor
  bool counted_ = true;                 // counts in the hub's receivers (not a watcher)
};

// The producing side. Copyable; every copy counts as a sender and releasing the last one
// closes the hub. A moved-from sender must not be used except to assign or destroy it.
class HubSender {
 public:
  HubSender(const HubSender& other) noexcept;
  HubSender(HubSender&& other) noexcept = default;
  HubSender& operator=(const HubSender& other) noexcept;
  HubSender& operator=(HubSender&& other) noexcept;
  ~HubSender();

  // Whether `send` wakes the waiting receivers itself, or leaves that to a later `send`
  // or `wake_receivers` on the same sender (coalescing the wake-ups of a burst).
  enum class Wake { now, later };

  // Stores the event for the current receivers and returns how many there are, or hands
  // the event back when there are none. Never waits. With Wake::later the receivers that
  // were already waiting are not woken yet: the caller must follow with a Wake::now send
  // or wake_receivers before it waits for anything. Receivers that start waiting after
  // this call see the event without a wake-up.
  std::variant<std::size_t, NoReceivers> send(Event event, Wake wake = Wake::now);
  // The same for an event made already (a fleet reader makes it with its JSON text taken
  // from the stream). Returns the receivers it is for; with none it is dropped (0).
  std::size_t send_published(std::shared_ptr<PublishedEvent> event, Wake wake = Wake::now);
  // Takes one position for `count` events lost before it reached the hub (a jump in a
  // fleet stream): every receiver that reaches the position gets Lagged{count} there, as
  // if it had missed them itself, and a receiver that falls behind it counts it as one
  // missed event. Returns the receivers it is for; with none nothing is stored (0). A hub
  // that carries gaps must have no log writer among its receivers (the writer's
  // positions are its sequence), and a consumer that passes a Lagged must continue from
  // its receiver's position, not from the count.
  std::size_t send_gap(std::uint64_t count, Wake wake = Wake::now);
  // Wakes every receiver that is waiting. Cheap when none is.
  void wake_receivers();
  // Whether the producer has more input waiting than it has sent (the translator's socket
  // holds a burst): receivers may then gather a larger pass before they deliver.
  void set_streaming(bool streaming) noexcept;
  // A receiver positioned at the current end: it sees exactly the events sent after this.
  HubReceiver subscribe() const;
  // A receiver like subscribe's that does not count as one: it reads and waits on behalf
  // of receivers that exist, and never keeps `send` from handing an event back.
  HubReceiver watch() const;
  // A receiver positioned at `position`, or at the current end if that is earlier. A
  // position the ring no longer holds is reported as Lagged by the first recv.
  HubReceiver subscribe_at(std::uint64_t position) const;

  // A pacer that has dealt with every event before `position` (see HubPacer).
  HubPacer pacer(std::uint64_t position) const;
  // How many events the slowest pacer has yet to deal with (0 without pacers), as of
  // `now`. A pacer that has not moved for `stall` while behind is left out until it moves:
  // a consumer stuck on something outside the daemon (a disk) must not hold intake. Takes
  // the pacers' lock: for the translator client, once per read rather than per event.
  std::uint64_t pacers_behind(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration stall) const;

  // Events the hub retains at most (the requested capacity rounded up to a power of two).
  std::size_t capacity() const noexcept;
  // The bytes the retained events hold now.
  std::uint64_t held_bytes() const noexcept;
  // The events retained now (at most capacity()); read without a lock, for metrics.
  std::uint64_t held_events() const noexcept;

 private:
  friend HubEnds create_hub(std::size_t requested_capacity, std::uint64_t max_bytes);

  explicit HubSender(std::shared_ptr<HubState> state) noexcept : state_(std::move(state)) {}
  void release() noexcept;
  std::size_t store(std::shared_ptr<PublishedEvent>& published, std::uint64_t gap, Wake wake);

  std::shared_ptr<HubState> state_;
};

struct HubEnds {
  HubSender sender;
  HubReceiver receiver;
};

// Creates a hub retaining `requested_capacity` (at least 1) rounded up to a power of two
// events, and no more of them than hold `max_bytes` together (PublishedEvent::held_bytes).
// Throws std::bad_alloc or std::length_error when the ring cannot be allocated.
HubEnds create_hub(std::size_t requested_capacity,
                   std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// The capacity the process entry asks of the hub for `per_subscriber_buffer`: at least
// HUB_MIN_CAPACITY (a value beyond std::size_t asks for the largest std::size_t, which
// create_hub refuses).
std::size_t requested_hub_capacity(std::uint64_t per_subscriber_buffer) noexcept;

// The capacity a hub created with `requested_capacity` retains (0 counts as 1). Throws
// std::length_error when the rounded value does not fit in std::size_t.
std::size_t hub_capacity_for(std::size_t requested_capacity);

}  // namespace tarnwheel
