// hub.cpp -- the event hub: a ring of shared immutable events, one writer, any readers.
//
// Layout and invariants:
// - `ring` has `capacity` slots (a power of two). The event with position p lives in slot
//   p & mask, tagged with p, until position p + capacity replaces it.
// - `tail` is the position the next event gets. It is written only under `mu` and only
//   after the slot it covers has been filled, so a reader that sees tail > p finds in slot
//   p & mask either event p or a later one (then it has lagged).
// - Readers never take `mu` to read: they load `tail`, then copy the slot's EventRef under
//   the slot's own reader/writer spin lock. The writer only ever writes the slot of the
//   oldest retained event, so it meets readers only when they are exactly capacity
//   behind. Cost per event per receiver: O(1), two atomic read-modify-writes on the slot
//   plus the reference count.
// - Waiting receivers register a waiter under `mu` (O(1)); `send` and closing take the
//   whole waiter list under `mu` in O(1) and wake it after releasing `mu`.
// - A waiter wakes its receiver through a one-slot concurrent channel that belongs to the
//   receiver's io_context: a pending wait is an operation of that io_context, so
//   destroying the io_context destroys it (and the coroutine frame owning the receiver)
//   in the io_context's own shutdown order; the hub never holds a completion handler.
#include "hub.hpp"

#include <atomic>
#include <bit>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwheel {

namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

constexpr std::uint64_t NO_EVENT = std::numeric_limits<std::uint64_t>::max();

// One ring slot. `lock` is a reader/writer spin lock: bit 0 is the writer, every reader
// adds 2. Held only to copy or replace `event` (a reference count change), never while
// waiting for anything else.
struct Slot {
  std::atomic<std::uint32_t> lock{0};
  std::uint64_t seq = NO_EVENT;  // position of `event`; guarded by `lock`
  EventRef event;                // guarded by `lock`

  void read_lock() noexcept {
    for (;;) {
      if ((lock.fetch_add(2, std::memory_order_acquire) & 1u) == 0) return;
      lock.fetch_sub(2, std::memory_order_relaxed);
      while (lock.load(std::memory_order_relaxed) & 1u) cpu_relax();
    }
  }
  void read_unlock() noexcept { lock.fetch_sub(2, std::memory_order_release); }

  // Only one writer at a time (the caller holds the hub mutex). Setting bit 0 keeps new
  // readers out; the writer then waits for the readers inside to finish their copy.
  void write_lock() noexcept {
    lock.fetch_or(1, std::memory_order_acquire);
    while (lock.load(std::memory_order_acquire) != 1u) cpu_relax();
  }
  void write_unlock() noexcept { lock.fetch_and(~1u, std::memory_order_release); }
};

using WaiterList = std::vector<std::shared_ptr<HubWaiter>>;

}  // namespace

// A receiver's wake-up signal. The channel holds at most one pending signal; a signal
// that finds one pending is dropped (the receiver re-checks the ring anyway).
struct HubWaiter {
  explicit HubWaiter(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // Guarded by the hub mutex: the waiter sits at waiters[index] iff generation equals
  // the hub's waiter generation.
  std::uint64_t generation = 0;
  std::size_t index = 0;
};

class HubState {
 public:
  explicit HubState(std::size_t cap)
      : capacity(cap), mask(cap - 1), ring(std::make_unique<Slot[]>(cap)) {}

  const std::size_t capacity;
  const std::uint64_t mask;
  const std::unique_ptr<Slot[]> ring;

  std::atomic<std::uint64_t> tail{0};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> receivers{0};  // changed under mu
  std::atomic<std::size_t> senders{1};

  std::mutex mu;
  WaiterList waiters;                  // guarded by mu
  std::uint64_t waiter_generation = 1; // guarded by mu

  // Moves every registered waiter into `out` (which must be empty). Caller holds mu.
  void take_waiters(WaiterList& out) {
    if (waiters.empty()) return;
    out.swap(waiters);
    ++waiter_generation;
  }

  // Registers `w` for a wake-up unless the receiver at `next` has something to take
  // already (an event or Closed); returns whether the receiver should wait.
  bool register_waiter(const std::shared_ptr<HubWaiter>& w, std::uint64_t next) {
    std::lock_guard lk(mu);
    if (tail.load(std::memory_order_relaxed) != next || closed.load(std::memory_order_relaxed))
      return false;
    if (w->generation != waiter_generation) {
      w->generation = waiter_generation;
      w->index = waiters.size();
      waiters.push_back(w);
    }
    return true;
  }

  // Removes `w` from the waiter list if it is registered. Caller holds mu.
  void unregister_waiter(HubWaiter& w) {
    if (w.generation != waiter_generation) return;
    std::size_t i = w.index;
    if (i != waiters.size() - 1) {
      waiters[i] = std::move(waiters.back());
      waiters[i]->index = i;
    }
    waiters.pop_back();
    w.generation = 0;
  }

  // Signals every waiter in `batch` and empties it. Called without mu: a signal is a
  // post to the receiver's executor, never a run of the receiver's code on this thread.
  static void wake(WaiterList& batch) {
    for (auto& w : batch) w->channel.try_send(boost::system::error_code{});
    batch.clear();
  }
};

std::size_t hub_capacity_for(std::size_t requested_capacity) {
  constexpr std::size_t largest = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);
  if (requested_capacity > largest) throw std::length_error("event hub capacity too large");
  return std::bit_ceil(requested_capacity == 0 ? std::size_t{1} : requested_capacity);
}

HubEnds create_hub(std::size_t requested_capacity) {
  HubSender sender(std::make_shared<HubState>(hub_capacity_for(requested_capacity)));
  HubReceiver receiver = sender.subscribe();
  return HubEnds{std::move(sender), std::move(receiver)};
}

// ---- sender ----

HubSender::HubSender(const HubSender& other) noexcept : state_(other.state_) {
  if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
}

HubSender& HubSender::operator=(const HubSender& other) noexcept {
  if (this != &other) {
    HubSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

HubSender& HubSender::operator=(HubSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

HubSender::~HubSender() { release(); }

// Drops this sender. The last one closes the hub: receivers take what is retained for
// them and then get Closed. Closing happens under the mutex so that a receiver about to
// register as a waiter either sees `closed` or is in the list woken here.
void HubSender::release() noexcept {
  if (!state_) return;
  if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    WaiterList batch;
    {
      std::lock_guard lk(state_->mu);
      state_->closed.store(true, std::memory_order_release);
      state_->take_waiters(batch);
    }
    HubState::wake(batch);
  }
  state_.reset();
}

std::size_t HubSender::capacity() const noexcept { return state_->capacity; }

std::variant<std::size_t, NoReceivers> HubSender::send(Event event, Wake wake) {
  HubState& s = *state_;
  // Without receivers the event is handed back at once; a receiver subscribing at the
  // same moment is ordered after this send and would not have seen the event anyway.
  if (s.receivers.load(std::memory_order_acquire) == 0) return NoReceivers{std::move(event)};

  auto published = std::make_shared<PublishedEvent>(std::move(event));
  // The batch vector is reused per thread so that steady-state sends do not allocate for
  // waking: its storage is swapped with the hub's waiter list.
  thread_local WaiterList batch;
  EventRef replaced;
  std::size_t receivers;
  {
    std::lock_guard lk(s.mu);
    receivers = s.receivers.load(std::memory_order_relaxed);
    if (receivers == 0) return NoReceivers{std::move(published->event)};
    const std::uint64_t pos = s.tail.load(std::memory_order_relaxed);
    Slot& slot = s.ring[pos & s.mask];
    slot.write_lock();
    replaced = std::move(slot.event);
    slot.event = std::move(published);
    slot.seq = pos;
    slot.write_unlock();
    s.tail.store(pos + 1, std::memory_order_release);
    if (wake == Wake::now) s.take_waiters(batch);
  }
  HubState::wake(batch);
  // `replaced` (the event that left the ring) is released here, outside the mutex.
  return receivers;
}

void HubSender::wake_receivers() {
  HubState& s = *state_;
  thread_local WaiterList batch;
  {
    std::lock_guard lk(s.mu);
    s.take_waiters(batch);
  }
  HubState::wake(batch);
}

HubReceiver HubSender::subscribe() const {
  std::lock_guard lk(state_->mu);
  state_->receivers.fetch_add(1, std::memory_order_relaxed);
  return HubReceiver(state_, state_->tail.load(std::memory_order_relaxed));
}

// ---- receiver ----

HubReceiver::HubReceiver(HubReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_), waiter_(std::move(other.waiter_)) {}

HubReceiver& HubReceiver::operator=(HubReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    next_ = other.next_;
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

HubReceiver::~HubReceiver() { release(); }

// Stops counting as a receiver and withdraws a registered waiter. A waker that already
// took the waiter keeps it alive through its own reference until it has signalled it.
void HubReceiver::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    state_->receivers.fetch_sub(1, std::memory_order_relaxed);
    if (waiter_) state_->unregister_waiter(*waiter_);
  }
  waiter_.reset();
  state_.reset();
}

std::optional<RecvOutcome> HubReceiver::try_recv() {
  if (!state_) return RecvOutcome{Closed{}};
  HubState& s = *state_;
  std::uint64_t tail = s.tail.load(std::memory_order_acquire);
  if (next_ == tail) {
    if (!s.closed.load(std::memory_order_acquire)) return std::nullopt;
    // Closing follows every send, so `tail` read after `closed` is final.
    tail = s.tail.load(std::memory_order_acquire);
    if (next_ == tail) return RecvOutcome{Closed{}};
  }

  Slot& slot = s.ring[next_ & s.mask];
  slot.read_lock();
  if (slot.seq == next_) {
    EventRef event = slot.event;
    slot.read_unlock();
    ++next_;
    return RecvOutcome{std::move(event)};
  }
  slot.read_unlock();

  // The slot holds a later event (position next_ + k * capacity, k >= 1): this receiver
  // is more than capacity behind. Continue from the oldest event still retained; since
  // tail > that later position, the jump is at least 1.
  const std::uint64_t oldest = s.tail.load(std::memory_order_acquire) - s.capacity;
  const std::uint64_t missed = oldest - next_;
  next_ = oldest;
  return RecvOutcome{Lagged{missed}};
}

// Same slot protocol as try_recv, minus the reference copy: per event two atomic
// operations on the slot's lock and the caller's visit.
std::uint64_t HubReceiver::visit_ready(bool (*visit)(void*, const PublishedEvent&), void* context) {
  if (!state_) return 0;
  HubState& s = *state_;
  const std::uint64_t tail = s.tail.load(std::memory_order_acquire);
  std::uint64_t passed = 0;
  while (next_ != tail) {
    Slot& slot = s.ring[next_ & s.mask];
    slot.read_lock();
    const bool pass = slot.seq == next_ && visit(context, *slot.event);
    slot.read_unlock();
    if (!pass) break;
    ++next_;
    ++passed;
  }
  return passed;
}

boost::asio::awaitable<RecvOutcome> HubReceiver::recv() {
  for (;;) {
    if (auto outcome = try_recv()) co_return std::move(*outcome);
    if (!waiter_) waiter_ = std::make_shared<HubWaiter>(co_await boost::asio::this_coro::executor);
    if (!state_->register_waiter(waiter_, next_)) continue;
    // A signal may be stale (left from an earlier registration); the loop re-checks.
    auto [ec] = co_await waiter_->channel.async_receive(
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace tarnwheel
