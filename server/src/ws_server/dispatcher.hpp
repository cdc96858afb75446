// dispatcher.hpp -- the subscriber sessions of one worker thread that have caught up with
// the hub, indexed by what they want, and the pass that hands each new event only to the
// sessions that want it.
//
// Why: a session that waits on the hub itself is woken for, and visits, every event,
// so cost and latency grow with subscribers x events whatever the subscribers want. A
// dispatcher is the one hub reader of its thread: it is woken once per burst, looks each
// new event up by its DID and collection, and has each session that wants it write it at
// once, in the same pass, without waking the session's coroutine. A caught-up session
// passed over for events it does not want costs nothing and is not lagging: it is
// logically at the dispatcher's position.
//
// A session is attached for its whole life, and its dispatcher owns it for that life: from
// `adopt` to `drop`, whether it is parked or busy. The dispatcher also watches its socket
// for the client's hang-up (FIN or RST, seen through EPOLLRDHUP in an epoll set of its
// own, without reading anything). A session is parked while it has caught up: it then has
// no coroutine at all, only its place in the index, and the dispatcher resumes it (a new
// coroutine, which borrows it) when it has work of its own to do. A session that is
// behind or has a write in flight is not parked; it reads the ring from its own position.
//
// Everything of a dispatcher, and of the sessions attached to it, runs on the
// dispatcher's strand: the index needs no lock, and a session's fields are never touched
// by two threads at once.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "hub.hpp"
#include "ws_server/batch.hpp"
#include "ws_server/collection_prefix.hpp"
#include "ws_server/options.hpp"
#include "ws_server/socket_writes.hpp"
#include "ws_server/subscription.hpp"

namespace tarnwheel {

class Dispatcher;
class Subscriber;

// The index's own pieces: a list of the parked sessions under one key (a DID, a
// collection, a collection prefix, or "no key"), and one session's place in one such list.
struct ParkedList;
struct ParkedLink {
  ParkedLink* prev = nullptr;
  ParkedLink* next = nullptr;
  Subscriber* owner = nullptr;
  ParkedList* list = nullptr;
};
struct ParkedList {
  ParkedLink head;                   // sentinel of a circular list
  std::size_t size = 0;
  const std::string* key = nullptr;  // its key in the index (none for "no key")
  std::uint8_t index = 0;            // which index holds it: 1 DIDs, 2 collections, 3 prefixes
  ParkedList() { head.prev = head.next = &head; }
  ParkedList(const ParkedList&) = delete;
  ParkedList& operator=(const ParkedList&) = delete;
};

// One event handed to a parked session, with its hub position.
struct Delivery {
  const PublishedEvent* event;
  std::uint64_t position;
};

// Where a session is in its life. The session moves itself from starting to replaying
// (when it replays the event log) or streaming, and from there to closing, once; the
// dispatcher moves it between streaming and parked. Only a streaming session parks, only
// a parked one is handed deliveries, and a closing one is neither.
enum class SessionStage : std::uint8_t { starting, replaying, streaming, parked, closing };

// The moves a session makes itself (parking and resuming are the dispatcher's): checked
// by assertions in debug and sanitizer builds.
constexpr bool session_may_move(SessionStage from, SessionStage to) noexcept {
  using S = SessionStage;
  switch (from) {
    case S::starting: return to == S::replaying || to == S::streaming || to == S::closing;
    case S::replaying: return to == S::streaming || to == S::closing;
    case S::streaming: return to == S::closing;
    case S::parked:
    case S::closing: return false;
  }
  return false;
}

// A subscriber session as its dispatcher sees it: its subscription, its stage, and what it
// does when handed events. Implemented by the subscriber session; every call comes on the
// dispatcher's strand.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const Subscription& subscription() const noexcept { return subscription_; }
  SessionStage stage() const noexcept { return record_.stage; }

  // Frames `deliveries` (hub order, each passing the subscription) as one write into
  // `region`, opened at the end of `batch`. Returns how many it framed: fewer than all
  // when the write's bound is reached, or when an event cannot be encoded (the session
  // then ends once its write is done).
  virtual std::size_t frame(std::span<const Delivery> deliveries, Batch& batch, Region& region) = 0;
  // The write of `region` got `result` bytes out (fewer when the socket filled up) or
  // failed with -errno. Returns true to stay parked; false when the session must leave
  // the index (a write fell short or failed, or it has more than it framed): it has then
  // moved its hub position to `resume_at`, and the dispatcher resumes it.
  virtual bool written(const Batch& batch, const Region& region, long result, std::uint64_t resume_at,
                       bool framed_all) = 0;
  // The dispatcher takes the session out of the index on its own account (lag, close, or
  // the client's hang-up): it continues reading the hub from `position` once resumed.
  virtual void unparked(std::uint64_t position) = 0;
  // The client's connection was closed or reset (`epoll_events`: what the hang-up watch
  // reported). Called whatever the stage (but never after `unwatch`); a parked session is
  // then resumed. Called at most once. Not called for a session that reads its client
  // when there is something to read: its read finds the hang-up.
  virtual void hung_up(std::uint32_t epoll_events) = 0;
  // For a session adopted to read its client: the client sent something (or hung up,
  // which the read will find). Whatever the stage (never after `unwatch`); a parked
  // session is then resumed. Not called again until the session calls `rewatch`.
  virtual void client_sent() = 0;
  // Hands a session that left the index back to its own work: a new coroutine on the
  // dispatcher's strand, never run inline. The dispatcher still owns the session.
  virtual void resume(std::shared_ptr<Dispatcher> dispatcher) = 0;

 protected:
  explicit Subscriber(Subscription subscription) noexcept : subscription_(std::move(subscription)) {}
  // The session's own moves (see SessionStage); parking and resuming are the dispatcher's.
  void set_stage(SessionStage stage) noexcept {
    assert(session_may_move(record_.stage, stage));
    record_.stage = stage;
  }
  // A new filter, from the session's own work (never while parked: the index holds it by
  // the old one). The next park indexes it by the new one.
  void replace_subscription(Subscription subscription) noexcept { subscription_ = std::move(subscription); }

 private:
  friend class Dispatcher;
  // By collection: its exact collections and its collection prefixes.
  enum class IndexedBy : std::uint8_t { nothing, did, collection };
  // The session's stage, and what the dispatcher keeps of it (the rest: the session never
  // touches that). Packed: every session carries one.
  struct Record {
    int fd = -1;                           // its socket, watched for hang-up
    std::uint32_t at = 0;                  // its place among the dispatcher's sessions
    std::unique_ptr<ParkedLink[]> links;   // one per index key, kept between parkings
    std::uint32_t link_count = 0;
    IndexedBy indexed_by = IndexedBy::nothing;
    bool check_collection = false;         // collection condition left to check at delivery
    bool reads = false;                    // watched for what the client sends, not only hang-up
    SessionStage stage = SessionStage::starting;
    std::uint64_t start = 0;               // first position it has not taken itself
    std::uint32_t pass = 0;                // last pass it had deliveries in
    std::uint32_t first = 0, last = 0;     // its deliveries in that pass
    std::uint32_t count = 0;               // ... and how many
  };

  // The record first: with the vtable pointer it fills the cache line a pass touches for
  // every session it offers an event to.
  Record record_;
  Subscription subscription_;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // A dispatcher reading `hub` on a new strand of `ctx`, with its two loops started.
  // Throws std::system_error when the hang-up watch cannot be set up.
  static std::shared_ptr<Dispatcher> start(boost::asio::io_context& ctx, const HubSender& hub);
  ~Dispatcher();

  const Strand& strand() const noexcept { return strand_; }

  // Takes `session`, whose socket is `fd`, for the rest of its life: the dispatcher owns
  // it until `drop` (or until the dispatcher ends with the io_context, which destroys it
  // without counting it out), and watches `fd` for hang-up, and with `reads` also for
  // anything the client sends (reported once, until `rewatch`). Returns the session, for
  // its coroutine to borrow.
  Subscriber& adopt(std::unique_ptr<Subscriber> session, int fd, bool reads = false);
  // Watches a reading session's socket again, once it has read all there was.
  void rewatch(Subscriber& session);
  // Takes the session's socket out of the hang-up watch, before the socket closes.
  void unwatch(Subscriber& session);
  // Destroys a session that is not parked; whoever called must not touch it afterwards.
  // Every session picked for this dispatcher is dropped exactly once, or unpicked if never
  // adopted, unless the process ends first.
  void drop(Subscriber& session);

  // Parks a streaming session that has taken every event before `position` (at or after
  // what the dispatcher has passed: the session read the ring since the last pass),
  // indexed by its subscription; its coroutine then ends, and the dispatcher resumes it
  // when it has work of its own. Returns false once the hub has closed: the session reads
  // on and takes Closed itself.
  bool park(Subscriber& session, std::uint64_t position);

 private:
  using Index = std::unordered_map<std::string, ParkedList, StringHash, std::equal_to<>>;
  // Probed with the pieces of a collection name that end at a dot, hashed as it is read.
  using PrefixIndex = std::unordered_map<std::string, ParkedList, PrefixHash, PrefixEqual>;

  friend class Dispatchers;
  Dispatcher(boost::asio::io_context& ctx, const HubSender& hub, int epoll_fd);

  boost::asio::awaitable<void> watch_hub();
  boost::asio::awaitable<void> watch_hangups();
  bool pass();
  void match(EventRef event, std::uint64_t position);
  void offer(ParkedList& list, const Event& event, std::uint64_t position);
  void deliver_ready();
  void unpark_all(std::uint64_t position);
  void resume(Subscriber& session);
  void link(ParkedLink& link, Subscriber& session, ParkedList& list);
  void unlink(Subscriber& session);
  template <class Map>
  ParkedList& list_for(Map& index, const std::string& key);
  template <class Map>
  void forget_list(Map& index, const ParkedList& list);
  void forget_keys(std::size_t keys);

  Strand strand_;
  HubReceiver watcher_;  // the dispatcher's own reading position; not a counted receiver
  HubPacer pacer_;       // tells intake how far behind the dispatcher is
  int epoll_fd_;                                   // owned by hangups_
  boost::asio::posix::stream_descriptor hangups_;  // readable when the epoll set has events
  std::atomic<std::size_t> sessions_{0};  // picked and not yet detached; read by any thread
  bool closed_ = false;

  // Every adopted session, parked or not: their one owner.
  std::vector<std::unique_ptr<Subscriber>> sessions_owned_;
  Index by_did_;
  Index by_collection_;
  // Collection prefixes (each with its final "."), and how many of them there are of each
  // length: an event's collection is looked up at each of its dots where a prefix of that
  // length is wanted, with the hash taken as the name is read, so an event costs at most
  // one pass over its collection name, however many prefixes of however many lengths the
  // sessions want.
  PrefixIndex by_prefix_;
  std::vector<std::pair<std::size_t, std::size_t>> prefix_lengths_;  // (length, prefixes), by length
  ParkedList unfiltered_;  // sessions without DIDs or collections to be found by
  // Wanted keys of sessions dropped since memory was last handed back to the system.
  std::size_t keys_dropped_ = 0;

  // Scratch of one pass, kept for the next.
  std::uint32_t pass_ = 0;
  bool session_full_ = false;     // a session has a full write's worth in this pass
  std::uint64_t held_ = 0;        // bytes the events of events_ held when taken
  std::vector<EventRef> events_;  // events of the pass that someone wants
  struct Chained {
    Delivery delivery;
    std::uint32_t next;
  };
  std::vector<Chained> deliveries_;
  std::vector<Subscriber*> ready_;
  std::vector<Delivery> chain_;  // one session's deliveries
  // The writes of a group of ready sessions, handed to the kernel together.
  struct Write {
    Subscriber* session;
    Region region;
    std::uint64_t resume_at;
    bool framed_all;
  };
  Batch batch_;
  std::vector<Write> writes_;
  SocketWrites sockets_;
};

// The dispatchers of one subscriber listener: one per worker thread, created as the first
// sessions need them. Holds them weakly: each lives in its loops and its sessions, which
// the io_context owns, so all of them end with it.
class Dispatchers {
 public:
  // `count`: dispatchers wanted (0: one per core this process may use).
  explicit Dispatchers(unsigned count = 0);
  // The least loaded dispatcher on `ctx` for `hub` (every session of a listener runs on
  // the same io_context), counting one more session on it: the session detaches once, or
  // `unpick` gives the count back if it never starts. Throws std::system_error when a
  // new dispatcher cannot be set up.
  std::shared_ptr<Dispatcher> pick(boost::asio::io_context& ctx, const HubSender& hub);
  static void unpick(Dispatcher& dispatcher) noexcept;

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Dispatcher>> all_;
};

}  // namespace tarnwheel
