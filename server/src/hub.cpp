// hub.cpp -- the event hub: a ring of shared immutable events, one writer, any readers.
//
// Layout and invariants:
// - `ring` has `capacity` slots (a power of two). The event with position p lives in slot
//   p & mask, tagged with p, until position p + capacity replaces it or the byte bound
//   evicts it (the slot is then emptied). A position may hold a gap instead of an event
//   (send_gap: a slot tagged with p whose event is null and whose `gap` counts the events
//   that were lost upstream); receivers take it as Lagged with that count.
// - The retained events are the positions [head, tail): at most `capacity` of them, and
//   together holding at most `max_bytes` unless the newest alone holds more (it is kept,
//   so that every event reaches the receivers that are caught up).
// - `tail` is the position the next event gets. It is written only under `mu` and only
//   after the slot it covers has been filled, so a reader that sees tail > p finds in slot
//   p & mask either event p, or a later one or nothing (then it has lagged).
// - `head` is written only under `mu`, and always before the slots it gives up are
//   emptied or replaced: a reader that finds its slot gone (under the slot's lock, which
//   orders the two) then reads a head beyond its position, and continues from there.
// - Readers never take `mu` to read: they load `tail`, then copy the slot's EventRef under
//   the slot's own reader/writer spin lock. The writer only ever writes the slots of the
//   oldest retained events, so it meets readers only when they are that far behind.
//   Cost per event per receiver: O(1), two atomic read-modify-writes on the slot plus the
//   reference count.
// - `bytes->held` counts the bytes the retained events hold, the forms sessions compute
//   while the event is retained included (PublishedEvent::attach). It is brought within
//   `max_bytes` whenever it grows: by `send` for the event it adds, and by `trim`, run by
//   the thread whose computed form took it over (HeldAccount::over_bound). The newest
//   event is never given up.
// - Waiting receivers never take `mu` either: a receiver about to wait pushes its waiter
//   onto a lock-free stack (`waiting`) and re-checks `tail`; `send` and closing take the
//   whole stack with one exchange after publishing, and signal it outside `mu`. Both
//   sides use sequentially consistent operations, so either the receiver's re-check sees
//   the new event (or the close) or the waker's exchange sees the waiter.
// - `mu` serialises only the rare bookkeeping: senders' slot writes, subscribe, release
//   and close.
// - A waiter wakes its receiver through a one-slot concurrent channel that belongs to the
//   receiver's io_context: a pending wait is an operation of that io_context, so
//   destroying the io_context destroys it (and the coroutine frame owning the receiver)
//   in the io_context's own shutdown order; the hub never holds a completion handler.
//   A released receiver destroys its channel at once, so a waiter still on the stack is
//   an empty shell that touches no io_context when it is finally popped.
#include "hub.hpp"

#include <algorithm>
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
  EventRef event;                // guarded by `lock`; null at a gap's position
  std::uint64_t gap = 0;         // at a gap's position: the events lost; guarded by `lock`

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

// The ring's slots; a size whose byte count does not fit in size_t is refused up front
// rather than left to the array allocation's overflow handling.
std::unique_ptr<Slot[]> allocate_ring(std::size_t slots) {
  if (slots > std::numeric_limits<std::size_t>::max() / sizeof(Slot))
    throw std::length_error("event hub capacity too large");
  return std::make_unique<Slot[]>(slots);
}

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

// A receiver's wake-up signal, owned by the receiver and, while it is on the hub's
// waiting stack, also by itself (`self`). The channel holds at most one pending signal;
// a signal that finds one pending is dropped (the receiver re-checks the ring anyway).
//
// `queued` is true from the push until the waker that popped the waiter has taken it
// off; while it is true a signal is guaranteed to follow, so the receiver does not push
// again. The waker clears it before signalling, never after, so a receiver woken by that
// signal can always queue itself again.
struct HubWaiter {
  std::atomic<bool> queued{false};
  HubWaiter* next = nullptr;         // stack link; written before the push, read by the popper
  std::shared_ptr<HubWaiter> self;   // keeps a queued waiter alive after its receiver is gone

  // `channel` is created by the receiver on its first wait, signalled by wakers and
  // destroyed when the receiver is released, each under this spin lock.
  std::atomic<bool> channel_lock{false};
  std::optional<WakeChannel> channel;

  void lock_channel() noexcept {
    while (channel_lock.exchange(true, std::memory_order_acquire)) cpu_relax();
  }
  void unlock_channel() noexcept { channel_lock.store(false, std::memory_order_release); }
};

// One pacer's progress: `position` written by its consumer; the rest is the translator
// client's view of it, under the pacers' lock.
struct PaceMark {
  std::atomic<std::uint64_t> position;
  std::uint64_t seen = 0;                           // position at the last look
  std::chrono::steady_clock::time_point moved_at{};  // when it was last seen moving
};

// The hub's byte count. Events hold it, so it outlives the state when they do; it reaches
// the state only to have it give events up, and not at all once the state is gone.
struct HubBytes final : HeldAccount {
  using HeldAccount::HeldAccount;
  void over_bound() noexcept override;
  std::weak_ptr<HubState> hub;  // set once, before any event is attached
};

class HubState {
 public:
  HubState(std::size_t cap, std::uint64_t byte_bound)
      : capacity(cap),
        mask(cap - 1),
        max_bytes(byte_bound),
        ring(allocate_ring(cap)),
        bytes(std::make_shared<HubBytes>(byte_bound)) {}

  // Every receiver is gone by now (each holds the state), so the waiters left on the
  // stack are shells without a channel; only their self-references remain to drop.
  ~HubState() {
    for (HubWaiter* w = waiting.exchange(nullptr); w != nullptr;) {
      HubWaiter* next = w->next;
      std::shared_ptr<HubWaiter> drop = std::move(w->self);
      w = next;
    }
  }

  const std::size_t capacity;
  const std::uint64_t mask;
  const std::uint64_t max_bytes;
  const std::unique_ptr<Slot[]> ring;

  const std::shared_ptr<HubBytes> bytes;

  std::atomic<std::uint64_t> head{0};
  std::atomic<std::uint64_t> tail{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> streaming{false};  // see HubSender::set_streaming
  std::atomic<std::size_t> receivers{0};  // changed under mu
  std::atomic<std::size_t> senders{1};
  std::atomic<HubWaiter*> waiting{nullptr};  // lock-free stack of waiters to signal

  std::mutex mu;

  // The pacers (a handful: one per dispatcher, and the log writer); pace_mu guards the
  // list, not the marks.
  std::mutex pace_mu;
  std::vector<std::unique_ptr<PaceMark>> pacers;

  // Queues `w` for a wake-up unless the receiver at `next` has something to take already
  // (an event or Closed); returns whether the receiver should wait. Takes no lock.
  bool register_waiter(const std::shared_ptr<HubWaiter>& w, std::uint64_t next) {
    if (!w->queued.exchange(true, std::memory_order_acq_rel)) {
      w->self = w;
      HubWaiter* head = waiting.load(std::memory_order_relaxed);
      do {
        w->next = head;
      } while (!waiting.compare_exchange_weak(head, w.get(), std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
    }
    // Pairs with the waker's publish-then-exchange: see the file comment.
    return tail.load(std::memory_order_seq_cst) == next && !closed.load(std::memory_order_seq_cst);
  }

  // Under mu: gives up the oldest retained event, at `head`. `head` moves past it before
  // its slot is emptied (see the file comment). Returns it, to be released outside mu.
  EventRef give_up_oldest() noexcept {
    const std::uint64_t p = head.load(std::memory_order_relaxed);
    head.store(p + 1, std::memory_order_seq_cst);
    Slot& old = ring[p & mask];
    old.write_lock();
    EventRef gone = std::move(old.event);
    old.seq = NO_EVENT;
    old.write_unlock();
    if (gone) bytes->held.fetch_sub(gone->detach(), std::memory_order_relaxed);
    return gone;
  }

  // Gives up the oldest events, one at a time, while the retained ones hold more than
  // max_bytes, keeping the newest. For a count that grew between sends: a session that
  // computes a form of an event the hub retains adds its bytes, and a translator gone
  // quiet after a burst sends nothing that would bring the count back. Each event is
  // released outside mu, so a large one is freed without holding up send.
  void trim() noexcept {
    for (;;) {
      EventRef gone;
      {
        std::lock_guard lk(mu);
        if (bytes->held.load(std::memory_order_relaxed) <= max_bytes) return;
        if (head.load(std::memory_order_relaxed) + 1 >= tail.load(std::memory_order_relaxed)) return;
        gone = give_up_oldest();
      }
    }
  }

  // Takes every queued waiter and signals it. Called after publishing an event or the
  // close, without mu: a signal is a post to the receiver's executor, never a run of the
  // receiver's code on this thread.
  void wake_all() {
    HubWaiter* w = waiting.exchange(nullptr, std::memory_order_seq_cst);
    while (w != nullptr) {
      HubWaiter* next = w->next;
      std::shared_ptr<HubWaiter> keep = std::move(w->self);
      w->queued.store(false, std::memory_order_release);
      w->lock_channel();
      if (w->channel) w->channel->try_send(boost::system::error_code{});
      w->unlock_channel();
      w = next;
    }
  }
};

void HubBytes::over_bound() noexcept {
  if (std::shared_ptr<HubState> state = hub.lock()) state->trim();
}

std::size_t requested_hub_capacity(std::uint64_t per_subscriber_buffer) noexcept {
  const std::uint64_t wanted = std::max<std::uint64_t>(per_subscriber_buffer, HUB_MIN_CAPACITY);
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, std::numeric_limits<std::size_t>::max()));
}

std::size_t hub_capacity_for(std::size_t requested_capacity) {
  constexpr std::size_t largest = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);
  if (requested_capacity > largest) throw std::length_error("event hub capacity too large");
  return std::bit_ceil(requested_capacity == 0 ? std::size_t{1} : requested_capacity);
}

HubEnds create_hub(std::size_t requested_capacity, std::uint64_t max_bytes) {
  auto state = std::make_shared<HubState>(hub_capacity_for(requested_capacity), max_bytes);
  state->bytes->hub = state;
  HubSender sender(std::move(state));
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
// them and then get Closed. `closed` is published before the waiting stack is taken, so
// a receiver about to wait either sees it or is on the stack signalled here.
void HubSender::release() noexcept {
  if (!state_) return;
  if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    {
      std::lock_guard lk(state_->mu);
      state_->closed.store(true, std::memory_order_seq_cst);
    }
    state_->wake_all();
  }
  state_.reset();
}

std::size_t HubSender::capacity() const noexcept { return state_->capacity; }

HubPacer HubSender::pacer(std::uint64_t position) const {
  auto mark = std::make_unique<PaceMark>();
  mark->position.store(position, std::memory_order_relaxed);
  mark->seen = position;
  mark->moved_at = std::chrono::steady_clock::now();
  PaceMark* raw = mark.get();
  std::lock_guard lk(state_->pace_mu);
  state_->pacers.push_back(std::move(mark));
  return HubPacer(state_, raw);
}

std::uint64_t HubSender::pacers_behind(std::chrono::steady_clock::time_point now,
                                       std::chrono::steady_clock::duration stall) const {
  const std::uint64_t tail = state_->tail.load(std::memory_order_acquire);
  std::uint64_t behind = 0;
  std::lock_guard lk(state_->pace_mu);
  for (const auto& m : state_->pacers) {
    const std::uint64_t p = m->position.load(std::memory_order_acquire);
    if (p != m->seen || p >= tail) {
      m->seen = p;
      m->moved_at = now;
    }
    if (p < tail && now - m->moved_at <= stall) behind = std::max(behind, tail - p);
  }
  return behind;
}

// ---- pacer ----

HubPacer::HubPacer(HubPacer&& other) noexcept : state_(std::move(other.state_)), mark_(other.mark_) {
  other.mark_ = nullptr;
}

HubPacer& HubPacer::operator=(HubPacer&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    mark_ = other.mark_;
    other.mark_ = nullptr;
  }
  return *this;
}

HubPacer::~HubPacer() { release(); }

void HubPacer::advance(std::uint64_t position) noexcept {
  if (mark_ != nullptr) mark_->position.store(position, std::memory_order_release);
}

void HubPacer::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lk(state_->pace_mu);
    auto& v = state_->pacers;
    v.erase(std::remove_if(v.begin(), v.end(), [this](const auto& m) { return m.get() == mark_; }), v.end());
  }
  mark_ = nullptr;
  state_.reset();
}

std::uint64_t HubSender::held_bytes() const noexcept { return state_->bytes->held.load(std::memory_order_relaxed); }

// [head, tail) are the retained positions. The two are read one after the other while the
// writer may move both: head read second may have passed the tail read first, so clamp.
std::uint64_t HubSender::held_events() const noexcept {
  const std::uint64_t tail = state_->tail.load(std::memory_order_acquire);
  const std::uint64_t head = state_->head.load(std::memory_order_acquire);
  return tail > head ? tail - head : 0;
}

std::variant<std::size_t, NoReceivers> HubSender::send(Event event, Wake wake) {
  HubState& s = *state_;
  // Without receivers the event is handed back at once; a receiver subscribing at the
  // same moment is ordered after this send and would not have seen the event anyway.
  if (s.receivers.load(std::memory_order_acquire) == 0) return NoReceivers{std::move(event)};
  auto published = std::make_shared<PublishedEvent>(std::move(event));
  const std::size_t receivers = store(published, 0, wake);
  if (receivers == 0) return NoReceivers{std::move(published->event)};  // the last one left meanwhile
  return receivers;
}

std::size_t HubSender::send_published(std::shared_ptr<PublishedEvent> event, Wake wake) {
  if (state_->receivers.load(std::memory_order_acquire) == 0) return 0;
  return store(event, 0, wake);
}

std::size_t HubSender::send_gap(std::uint64_t count, Wake wake) {
  if (state_->receivers.load(std::memory_order_acquire) == 0) return 0;
  std::shared_ptr<PublishedEvent> none;
  return store(none, count, wake);
}

// Stores `published` (or, when null, a gap of `gap` events) at the next position, giving
// up what the ring's and the byte bound's limits say must go. Returns the receivers it is
// for; with none it stores nothing and leaves `published` as it was.
std::size_t HubSender::store(std::shared_ptr<PublishedEvent>& published, std::uint64_t gap, Wake wake) {
  HubState& s = *state_;
  // The events a send gives up, released after it outside the mutex: one in the steady
  // state of a full ring, more when the byte bound evicts.
  EventRef given_up;
  std::vector<EventRef> more_given_up;
  std::size_t receivers;
  {
    std::lock_guard lk(s.mu);
    receivers = s.receivers.load(std::memory_order_relaxed);
    if (receivers == 0) return 0;
    if (published) published->attach(s.bytes);
    const std::uint64_t pos = s.tail.load(std::memory_order_relaxed);
    // The ring's own bound first (the slot of pos - capacity is about to be reused), then
    // the oldest events for as long as the retained ones hold more than max_bytes.
    const std::uint64_t lapped = pos + 1 > s.capacity ? pos + 1 - s.capacity : 0;
    for (std::uint64_t p = s.head.load(std::memory_order_relaxed); p < pos; ++p) {
      if (p >= lapped && s.bytes->held.load(std::memory_order_relaxed) <= s.max_bytes) break;
      EventRef gone = s.give_up_oldest();
      if (!given_up)
        given_up = std::move(gone);
      else
        more_given_up.push_back(std::move(gone));
    }
    Slot& slot = s.ring[pos & s.mask];
    slot.write_lock();
    slot.event = std::move(published);
    slot.gap = gap;
    slot.seq = pos;
    slot.write_unlock();
    s.tail.store(pos + 1, std::memory_order_seq_cst);
  }
  if (wake == Wake::now) s.wake_all();
  return receivers;
}

void HubSender::wake_receivers() { state_->wake_all(); }

void HubSender::set_streaming(bool streaming) noexcept {
  // Written once per translator read; a store only when it changes keeps the line shared.
  if (state_->streaming.load(std::memory_order_relaxed) != streaming)
    state_->streaming.store(streaming, std::memory_order_relaxed);
}

HubReceiver HubSender::subscribe() const {
  std::lock_guard lk(state_->mu);
  state_->receivers.fetch_add(1, std::memory_order_relaxed);
  return HubReceiver(state_, state_->tail.load(std::memory_order_relaxed), true);
}

HubReceiver HubSender::watch() const {
  std::lock_guard lk(state_->mu);
  return HubReceiver(state_, state_->tail.load(std::memory_order_relaxed), false);
}

HubReceiver HubSender::subscribe_at(std::uint64_t position) const {
  std::lock_guard lk(state_->mu);
  state_->receivers.fetch_add(1, std::memory_order_relaxed);
  return HubReceiver(state_, std::min(position, state_->tail.load(std::memory_order_relaxed)), true);
}

// ---- receiver ----

HubReceiver::HubReceiver(HubReceiver&& other) noexcept
    : state_(std::move(other.state_)),
      next_(other.next_),
      waiter_(std::move(other.waiter_)),
      counted_(other.counted_) {}

HubReceiver& HubReceiver::operator=(HubReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    next_ = other.next_;
    waiter_ = std::move(other.waiter_);
    counted_ = other.counted_;
  }
  return *this;
}

HubReceiver::~HubReceiver() { release(); }

// Stops counting as a receiver and destroys its wake-up channel now, while its
// io_context is certainly alive. A waiter still queued stays behind as an empty shell,
// kept by its self-reference until a waker or the hub's destruction pops it.
void HubReceiver::release() noexcept {
  if (!state_) return;
  if (counted_) {
    std::lock_guard lk(state_->mu);
    state_->receivers.fetch_sub(1, std::memory_order_relaxed);
  }
  if (waiter_) {
    waiter_->lock_channel();
    waiter_->channel.reset();
    waiter_->unlock_channel();
    waiter_.reset();
  }
  state_.reset();
}

std::uint64_t HubReceiver::ready() const noexcept {
  return state_ ? state_->tail.load(std::memory_order_acquire) - next_ : 0;
}

bool HubReceiver::producer_streaming() const noexcept {
  return state_ && state_->streaming.load(std::memory_order_relaxed);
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
    const std::uint64_t gap = slot.gap;
    slot.read_unlock();
    ++next_;
    if (!event) return RecvOutcome{Lagged{gap}};
    return RecvOutcome{std::move(event)};
  }
  slot.read_unlock();

  // The slot holds a later event (position next_ + k * capacity, k >= 1) or none: event
  // next_ is no longer retained. Continue from the oldest event that is; head moved past
  // next_ before the slot changed, so the jump is at least 1.
  const std::uint64_t oldest = s.head.load(std::memory_order_seq_cst);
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
    const bool pass = slot.seq == next_ && slot.event && visit(context, *slot.event);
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
    co_await wait_ready();
  }
}

boost::asio::awaitable<void> HubReceiver::wait_ready() {
  for (;;) {
    if (!state_) co_return;  // reports Closed
    if (state_->tail.load(std::memory_order_acquire) != next_ || state_->closed.load(std::memory_order_acquire))
      co_return;
    if (!waiter_) {
      auto w = std::make_shared<HubWaiter>();
      w->channel.emplace(co_await boost::asio::this_coro::executor, 1);
      waiter_ = std::move(w);
    }
    if (!state_->register_waiter(waiter_, next_)) continue;
    // A signal may be stale (left from an earlier registration); the loop re-checks. Only
    // this receiver's release destroys the channel, so using it here needs no lock.
    auto [ec] = co_await waiter_->channel->async_receive(
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace tarnwheel
