// dispatcher.cpp -- the per-thread index of caught-up sessions, the pass that delivers
// each new event only to the sessions that want it, and the hang-up watch.
//
// Invariants, all on the strand:
// - A parked session is logically at the dispatcher's position (`watcher_`): every event
//   before it that the session wanted was handed to it, the others passed it by. Its own
//   hub receiver is left where it was when it parked (`start_`); it is moved when the
//   session leaves the index, to where its deliveries stopped or to the dispatcher's
//   position.
// - A session parks at a position at or after the dispatcher's (it read the ring after
//   the last pass), so a pass offers it exactly the events from `start_` on: none twice,
//   none missed.
// - A session is in the lists of one kind only (its DIDs, else its collections and
//   collection prefixes, else the "no filter" list). An event has one DID, but its
//   collection may be found under an exact name and under several prefixes of one
//   session: `offer` passes over a session already handed that event, so a pass offers
//   it each event at most once. A session indexed by DID has the collection condition
//   checked at delivery, through its subscription: the one filter rule.
// Cost per event: one hash lookup per index kind, and for prefixes one read of the
// collection name with one lookup per dot in it (where a prefix of that length is in use),
// plus O(1) per session that wants it.
#include "ws_server/dispatcher.hpp"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime.hpp"

namespace tarnwheel {
namespace {

namespace asio = boost::asio;

// A pass takes every ready event, within four bounds; then the deliveries are written and
// the dispatcher yields to its thread's other work before the next pass. The more events
// a pass takes, the more messages each session gets in its one write (at the maximum rate
// a session wanting 2 % of the events gets 20 messages per system call instead of one);
// the bounds keep the pass's scratch small and its delay short, and keep each session's
// write to one batch (PASS_SESSION_MESSAGES messages of a few hundred bytes fit
// MAX_BATCH_BYTES; larger ones end a write early and the session reads on by itself).
constexpr std::size_t PASS_EVENTS = 1024;
constexpr std::size_t PASS_DELIVERIES = 32 * 1024;
// The bytes the pass's wanted events hold: the pass keeps them alive until they are
// written, also when the hub has given them up meanwhile, so this bounds what a
// dispatcher adds to the hub's own byte bound (a single larger event still passes alone).
constexpr std::uint64_t PASS_HELD_BYTES = 4 << 20;
constexpr std::uint32_t PASS_SESSION_MESSAGES = 64;
static_assert(PASS_SESSION_MESSAGES <= MAX_BATCH_MESSAGES);
constexpr std::uint32_t END_OF_CHAIN = std::numeric_limits<std::uint32_t>::max();
// Bytes framed for a group of writes before they are handed to the kernel: bounds the
// dispatcher's batch when many sessions want much in one pass. The batch keeps room for
// a full group plus the write that crosses the bound, so that a busy pass reuses one
// buffer instead of growing a fresh one for every group.
constexpr std::size_t GROUP_BYTES = 1 << 20;
constexpr std::size_t GROUP_ROOM = GROUP_BYTES + 2 * MAX_BATCH_BYTES;

}  // namespace

std::shared_ptr<Dispatcher> Dispatcher::start(asio::io_context& ctx, const HubSender& hub) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  std::shared_ptr<Dispatcher> d(new Dispatcher(ctx, hub, fd));
  // Each loop holds the dispatcher; the io_context owns the loops, so the dispatcher and
  // its I/O objects end with it.
  asio::co_spawn(
      d->strand_, [d]() -> asio::awaitable<void> { co_await d->watch_hub(); }, asio::detached);
  asio::co_spawn(
      d->strand_, [d]() -> asio::awaitable<void> { co_await d->watch_hangups(); }, asio::detached);
  return d;
}

Dispatcher::Dispatcher(asio::io_context& ctx, const HubSender& hub, int epoll_fd)
    : strand_(asio::make_strand(ctx)),
      watcher_(hub.watch()),
      pacer_(hub.pacer(watcher_.position())),
      epoll_fd_(epoll_fd),
      hangups_(strand_, epoll_fd),
      batch_(GROUP_ROOM) {}

// The process is ending (the io_context destroys the loops and the coroutines of the busy
// sessions, which only borrow them): the sessions, parked or not, go with their owner.
Dispatcher::~Dispatcher() = default;

namespace {
// What the watch reports: the hang-up, and input. One report at a time: a session that
// reads its client re-arms its watch once it has read what there was; the watch re-arms
// the others itself once it has thrown their input away.
constexpr std::uint32_t WATCHED_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// What a session that does not read its client is sent is thrown away, at most this much
// per report. Why read at all: a client that sent more than the socket's receive window
// before it closed has its FIN queued behind its unread bytes, so the hang-up would never
// be seen and the session would hold its slot (and the kernel the bytes) for ever. Why a
// bound: the watch serves every session of the thread, and a client sending without end
// must not keep it from the others; the rest waits for the next report.
constexpr std::size_t DISCARD_PER_REPORT = 256 * 1024;

enum class Discarded { drained, more, hung_up };

// How much one call throws away. A TCP socket discards it without copying it (MSG_TRUNC),
// but the buffer given must still be one the caller owns for that length: the sanitizers'
// interceptors of recv() treat it as written. One per thread, never read.
constexpr std::size_t DISCARD_PER_CALL = 16 * 1024;

// Throws away what the client sent, without copying it (MSG_TRUNC), up to the bound.
Discarded discard_input(int fd) noexcept {
  thread_local char unread[DISCARD_PER_CALL];
  std::size_t taken = 0;
  while (taken < DISCARD_PER_REPORT) {
    const std::size_t want = std::min(DISCARD_PER_CALL, DISCARD_PER_REPORT - taken);
    const ssize_t n = ::recv(fd, unread, want, MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Discarded::drained;
    return Discarded::hung_up;  // end of stream, or the socket failed
  }
  return Discarded::more;
}
}  // namespace

Subscriber& Dispatcher::adopt(std::unique_ptr<Subscriber> session, int fd, bool reads) {
  Subscriber& s = *session;
  s.record_.fd = fd;
  s.record_.reads = reads;
  s.record_.at = static_cast<std::uint32_t>(sessions_owned_.size());
  sessions_owned_.push_back(std::move(session));
  // EPOLLHUP and EPOLLERR are always reported.
  epoll_event ev{};
  ev.events = WATCHED_EVENTS;
  ev.data.ptr = &s;
  // Without room in the set (the user's epoll watch limit) the session still works; only
  // a hang-up is then noticed at the next failed send.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  return s;
}

void Dispatcher::rewatch(Subscriber& session) {
  epoll_event ev{};
  ev.events = WATCHED_EVENTS;
  ev.data.ptr = &session;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, session.record_.fd, &ev);
}

void Dispatcher::unwatch(Subscriber& session) {
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, session.record_.fd, nullptr);
}

void Dispatcher::drop(Subscriber& session) {
  if (session.record_.stage == SessionStage::parked) unlink(session);
  forget_keys(session.subscription_.dids().size() + session.subscription_.collections().size() +
              session.subscription_.collection_prefixes().size());
  const std::uint32_t at = session.record_.at;
  // The last session takes the dropped one's place, so a drop costs the same whatever the
  // number of sessions.
  std::swap(sessions_owned_[at], sessions_owned_.back());
  sessions_owned_[at]->record_.at = at;
  sessions_owned_.pop_back();
  sessions_.fetch_sub(1, std::memory_order_relaxed);
}

bool Dispatcher::park(Subscriber& session, std::uint64_t position) {
  assert(session.record_.stage == SessionStage::streaming && "only a streaming session parks");
  if (closed_) return false;
  using IndexedBy = Subscriber::IndexedBy;
  const Subscription& sub = session.subscription_;
  const WantedSet& dids = sub.dids();
  const WantedSet& collections = sub.collections();
  // The DIDs when there are any: accounts are far more selective than collections. The
  // collection condition is then checked at delivery.
  const std::vector<std::string>& prefixes = sub.collection_prefixes();
  const IndexedBy by = !dids.empty()                ? IndexedBy::did
                       : sub.filters_collections() ? IndexedBy::collection
                                                   : IndexedBy::nothing;
  const std::size_t keys = by == IndexedBy::did          ? dids.size()
                           : by == IndexedBy::collection ? collections.size() + prefixes.size()
                                                         : 1;
  Subscriber::Record& r = session.record_;
  if (r.link_count != keys) {
    r.links = std::make_unique<ParkedLink[]>(keys);
    r.link_count = static_cast<std::uint32_t>(keys);
  }
  r.start = position;
  r.indexed_by = by;
  r.check_collection = by != IndexedBy::collection && sub.filters_collections();
  std::size_t i = 0;
  if (by == IndexedBy::did) {
    for (const std::string& did : dids) link(r.links[i++], session, list_for(by_did_, did));
  } else if (by == IndexedBy::collection) {
    for (const std::string& c : collections) link(r.links[i++], session, list_for(by_collection_, c));
    for (const std::string& p : prefixes) {
      ParkedList& list = list_for(by_prefix_, p);
      if (list.size == 0) {  // a new prefix: its length joins the lengths probed
        auto at = std::lower_bound(prefix_lengths_.begin(), prefix_lengths_.end(), std::make_pair(p.size(), std::size_t{0}));
        if (at == prefix_lengths_.end() || at->first != p.size()) at = prefix_lengths_.insert(at, {p.size(), 0});
        ++at->second;
      }
      link(r.links[i++], session, list);
    }
  } else {
    link(r.links[0], session, unfiltered_);
  }
  session.record_.stage = SessionStage::parked;
  return true;
}

template <class Map>
ParkedList& Dispatcher::list_for(Map& index, const std::string& key) {
  auto [it, fresh] = index.try_emplace(key);
  if (fresh) {
    it->second.key = &it->first;  // node-based map: the key never moves
    if constexpr (std::is_same_v<Map, PrefixIndex>)
      it->second.index = 3;
    else
      it->second.index = &index == &by_did_ ? 1 : 2;
  }
  return it->second;
}

// Takes an emptied list out of its index.
template <class Map>
void Dispatcher::forget_list(Map& index, const ParkedList& list) {
  index.erase(index.find(*list.key));
  // A map does not give its buckets back as it empties: shrink it once it is far larger
  // than it needs (the factor keeps a session leaving and coming back from resizing it
  // at every step).
  if (index.bucket_count() > 1024 && index.size() * 8 < index.bucket_count()) index.rehash(0);
}

// Why: the index's and the sessions' memory is not the hub's and not bounded by it; what
// departed sessions held must go back to the system, not stay with the process for ever.
// Freed blocks stay in the allocator's arenas until trimmed, and trimming walks them all,
// so it is done once enough keys have gone (tens of thousands: megabytes), not per drop.
constexpr std::size_t TRIM_AFTER_KEYS = 32 * 1024;

void Dispatcher::forget_keys(std::size_t keys) {
  keys_dropped_ += keys;
  if (keys_dropped_ < TRIM_AFTER_KEYS) return;
  keys_dropped_ = 0;
  asio::post(strand_, [] { (void)::malloc_trim(0); });
}

void Dispatcher::link(ParkedLink& link, Subscriber& session, ParkedList& list) {
  link.owner = &session;
  link.list = &list;
  link.prev = list.head.prev;
  link.next = &list.head;
  list.head.prev->next = &link;
  list.head.prev = &link;
  ++list.size;
}

// Takes a parked session out of every list it is in, back to streaming; a list left empty
// leaves the index, so keys of departed sessions cost nothing.
void Dispatcher::unlink(Subscriber& session) {
  Subscriber::Record& r = session.record_;
  assert(r.stage == SessionStage::parked);
  for (std::uint32_t i = 0; i < r.link_count; ++i) {
    ParkedLink& l = r.links[i];
    l.prev->next = l.next;
    l.next->prev = l.prev;
    ParkedList& list = *l.list;
    l.prev = l.next = nullptr;
    l.list = nullptr;
    if (--list.size > 0 || list.key == nullptr) continue;
    if (list.index == 3) {
      auto at = std::lower_bound(prefix_lengths_.begin(), prefix_lengths_.end(),
                                 std::make_pair(list.key->size(), std::size_t{0}));
      if (--at->second == 0) prefix_lengths_.erase(at);
      forget_list(by_prefix_, list);
    } else {
      forget_list(list.index == 1 ? by_did_ : by_collection_, list);
    }
  }
  session.record_.stage = SessionStage::streaming;
}

// Takes a session out of the index and gives it back its own work.
void Dispatcher::resume(Subscriber& session) {
  unlink(session);
  session.resume(shared_from_this());
}

asio::awaitable<void> Dispatcher::watch_hub() {
  while (!closed_) {
    co_await watcher_.wait_ready();
    // While the translator's socket holds a burst, let intake add to this pass first (once):
    // a pass's events go to each subscriber in one write, so a larger pass means fewer
    // writes per message for subscribers that want a few events of many.
    if (watcher_.ready() < PASS_EVENTS / 2 && watcher_.producer_streaming())
      co_await asio::post(strand_, asio::use_awaitable);
    bool more = false;
    try {
      more = pass();
    } catch (const std::exception&) {
      // Out of memory only. The pass's events may be lost to the parked sessions; each
      // goes on reading the ring itself, so none waits for events that never come.
      events_.clear();
      deliveries_.clear();
      ready_.clear();
      writes_.clear();
      sockets_.discard();
      batch_.clear();
      unpark_all(watcher_.position());
    }
    if (more) co_await asio::post(strand_, asio::use_awaitable);
  }
}

// Takes the ready events (within the pass bounds), offers each to the sessions that want
// it, then has every session with deliveries write them. A lag (the dispatcher fell more than the ring
// behind) or the close hands every parked session back to its own reading: each then
// takes its own exact Lagged count, or Closed. Returns whether more is ready.
bool Dispatcher::pass() {
  ++pass_;
  std::size_t taken = 0;
  std::optional<std::uint64_t> lagged;  // the pass stopped at a lag of this many events
  bool closed = false;                  // ... or at the close
  session_full_ = false;
  held_ = 0;
  std::uint64_t lagged_at = 0;           // ... where the lag began
  while (taken < PASS_EVENTS && deliveries_.size() < PASS_DELIVERIES && !session_full_ && held_ < PASS_HELD_BYTES) {
    lagged_at = watcher_.position();
    std::optional<RecvOutcome> next = watcher_.try_recv();
    if (!next) break;
    if (auto* event = std::get_if<EventRef>(&*next)) {
      match(std::move(*event), watcher_.position() - 1);
      ++taken;
      continue;
    }
    if (auto* lag = std::get_if<Lagged>(&*next)) lagged = lag->count;
    closed = !lagged;
    break;
  }
  // Stopped by a bound rather than by the end of what is ready: more is ready.
  const bool bounded =
      taken == PASS_EVENTS || deliveries_.size() >= PASS_DELIVERIES || session_full_ || held_ >= PASS_HELD_BYTES;
  deliver_ready();
  pacer_.advance(watcher_.position());
  if (lagged) {
    unpark_all(lagged_at);
    return true;
  }
  if (closed) {
    closed_ = true;
    unpark_all(watcher_.position());
    return false;
  }
  return bounded;
}

void Dispatcher::match(EventRef event, std::uint64_t position) {
  const std::size_t before = deliveries_.size();
  const Event& ev = event->event;
  offer(unfiltered_, ev, position);
  if (!by_did_.empty()) {
    if (auto it = by_did_.find(ev.did); it != by_did_.end()) offer(it->second, ev, position);
  }
  if (ev.kind == EventKind::commit && ev.commit) {
    const std::string_view collection = ev.commit->collection;
    if (!by_collection_.empty())
      if (auto it = by_collection_.find(collection); it != by_collection_.end()) offer(it->second, ev, position);
    if (!prefix_lengths_.empty()) {
      // The lengths in use, walked beside the dots: a piece no prefix is as long as is
      // not looked up.
      auto length = prefix_lengths_.begin();
      for_each_dotted_piece(collection, prefix_lengths_.back().first, [&](const PrefixKey& piece) {
        while (length->first < piece.text.size()) ++length;  // the longest is at least as long
        if (length->first == piece.text.size())
          if (auto it = by_prefix_.find(piece); it != by_prefix_.end()) offer(it->second, ev, position);
        return false;
      });
    }
  }
  if (deliveries_.size() == before) return;
  for (std::size_t i = before; i < deliveries_.size(); ++i) deliveries_[i].delivery.event = event.get();
  held_ += event->held_bytes();
  events_.push_back(std::move(event));  // keeps the event alive until its deliveries are written
}

// Appends a delivery of the event to every session of `list` that wants it, chaining each
// session's deliveries in hub order. The event pointer is filled in by `match`.
void Dispatcher::offer(ParkedList& list, const Event& event, std::uint64_t position) {
  for (ParkedLink* l = list.head.next; l != &list.head; l = l->next) {
    Subscriber& s = *l->owner;
    Subscriber::Record& r = s.record_;
    assert(r.stage == SessionStage::parked && "only a parked session is handed deliveries");
    if (position < r.start) continue;  // it read this one itself before parking
    // Found under another of its keys already (an exact collection and a prefix of it).
    if (r.pass == pass_ && deliveries_[r.last].delivery.position == position) continue;
    if (r.check_collection && !s.subscription_.wants_collection(event)) continue;
    const auto at = static_cast<std::uint32_t>(deliveries_.size());
    deliveries_.push_back({{nullptr, position}, END_OF_CHAIN});
    if (r.pass != pass_) {
      r.pass = pass_;
      r.first = at;
      r.count = 0;
      ready_.push_back(&s);
    } else {
      deliveries_[r.last].next = at;
    }
    r.last = at;
    if (++r.count == PASS_SESSION_MESSAGES) session_full_ = true;
  }
}

// Frames each ready session's deliveries as one write into the batch and hands the
// writes to the kernel a group at a time (one system call per group with io_uring); then
// each session settles its write: counted, or left to finish on its own.
void Dispatcher::deliver_ready() {
  for (std::size_t next = 0; next < ready_.size();) {
    batch_.clear();
    writes_.clear();
    while (next < ready_.size() && writes_.size() < SocketWrites::CAPACITY && batch_.bytes().size() < GROUP_BYTES) {
      Subscriber& s = *ready_[next++];
      assert(s.record_.stage == SessionStage::parked);
      chain_.clear();
      for (std::uint32_t i = s.record_.first; i != END_OF_CHAIN; i = deliveries_[i].next)
        chain_.push_back(deliveries_[i].delivery);
      Region region = batch_.open();
      const std::size_t framed = s.frame(chain_, batch_, region);
      const std::uint64_t resume_at = framed == 0 ? chain_.front().position : chain_[framed - 1].position + 1;
      writes_.push_back({&s, region, resume_at, framed == chain_.size()});
    }
    // The batch is complete, so its bytes stay put from here to the flush.
    for (const Write& w : writes_)
      if (w.region.size() > 0) sockets_.add(w.session->record_.fd, batch_.bytes(w.region));
    const std::span<const long> results = sockets_.flush();
    std::size_t r = 0;
    for (const Write& w : writes_) {
      const long result = w.region.size() > 0 ? results[r++] : 0;
      if (!w.session->written(batch_, w.region, result, w.resume_at, w.framed_all)) resume(*w.session);
    }
  }
  batch_.clear();
  ready_.clear();
  deliveries_.clear();
  events_.clear();
}

// Hands every parked session back to its own reading from `position` (or its own start,
// if later).
void Dispatcher::unpark_all(std::uint64_t position) {
  auto first_parked = [](ParkedList& list) -> Subscriber& { return *list.head.next->owner; };
  auto hand_back = [&](Subscriber& s) {
    s.unparked(std::max(s.record_.start, position));
    resume(s);
  };
  while (unfiltered_.size > 0) hand_back(first_parked(unfiltered_));
  // An emptied list leaves its index, so each round looks up the first list afresh.
  while (!by_did_.empty()) hand_back(first_parked(by_did_.begin()->second));
  while (!by_collection_.empty()) hand_back(first_parked(by_collection_.begin()->second));
  while (!by_prefix_.empty()) hand_back(first_parked(by_prefix_.begin()->second));
}

asio::awaitable<void> Dispatcher::watch_hangups() {
  for (;;) {
    auto [ec] = co_await hangups_.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_fd_, events, 64, 0);
    // The sessions reported are alive: a session leaves the set before it closes its
    // socket and is dropped, and nothing else runs on the strand until this batch is done.
    for (int i = 0; i < n; ++i) {
      Subscriber& s = *static_cast<Subscriber*>(events[i].data.ptr);
      assert(s.record_.stage != SessionStage::closing && "a closing session has left the watch");
      // A session that reads its client reads first: what the client sent before it hung
      // up (a Close, say) comes before the hang-up, which the read then finds. For the
      // others, input is thrown away; a hang-up behind it is then seen.
      const std::uint32_t reported = events[i].events;
      if (s.record_.reads && (reported & EPOLLIN)) {
        s.client_sent();
      } else if (!s.record_.reads && (reported & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
        if (discard_input(s.record_.fd) != Discarded::hung_up) {
          rewatch(s);
          continue;
        }
        s.hung_up(EPOLLRDHUP | EPOLLERR);  // the error's text when the socket failed
      } else {
        s.hung_up(reported);
      }
      if (s.record_.stage != SessionStage::parked) continue;
      s.unparked(std::max(s.record_.start, watcher_.position()));
      resume(s);
    }
  }
}

Dispatchers::Dispatchers(unsigned count) : all_(count == 0 ? usable_cores() : count) {}

std::shared_ptr<Dispatcher> Dispatchers::pick(asio::io_context& ctx, const HubSender& hub) {
  std::lock_guard lk(mu_);
  std::shared_ptr<Dispatcher> best;
  for (auto& weak : all_) {
    auto d = weak.lock();
    if (!d) {
      d = Dispatcher::start(ctx, hub);
      weak = d;
    }
    if (!best || d->sessions_.load(std::memory_order_relaxed) < best->sessions_.load(std::memory_order_relaxed))
      best = d;
  }
  best->sessions_.fetch_add(1, std::memory_order_relaxed);
  return best;
}

void Dispatchers::unpick(Dispatcher& dispatcher) noexcept { dispatcher.sessions_.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace tarnwheel
