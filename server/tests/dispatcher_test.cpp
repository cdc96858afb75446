// dispatcher_test.cpp -- the per-thread index of parked sessions: who is handed which
// event, from which position, and how a lag or the close hands sessions back.
#include "ws_server/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <sys/epoll.h>

#include <boost/asio/io_context.hpp>

#include "hub.hpp"

namespace tarnwheel {
namespace {

namespace asio = boost::asio;

// A session stand-in: records what it is handed, and what the session would do when the
// dispatcher hands it back (move its receiver, then take from the ring itself). The
// dispatcher owns it from adoption on; `alive` counts the stand-ins not yet destroyed.
class FakeSession final : public Subscriber {
 public:
  FakeSession(const HubSender& hub, Subscription subscription, std::shared_ptr<int> alive)
      : Subscriber(std::move(subscription)), rx(hub.subscribe()), alive(std::move(alive)) {
    ++*this->alive;
    set_stage(SessionStage::streaming);
  }
  ~FakeSession() override { --*alive; }

  // Frames each delivery as a text message holding its time_us; takes at most enough to
  // reach `leave_after`, as a session whose write is full would.
  std::size_t frame(std::span<const Delivery> deliveries, Batch& batch, Region& region) override {
    ++deliver_calls;
    std::size_t n = 0;
    for (const Delivery& d : deliveries) {
      if (got.size() == leave_after) break;
      EXPECT_EQ(d.event->event.time_us, static_cast<std::int64_t>(d.position)) << "delivery at its own position";
      got.push_back(d.event->event.time_us);
      batch.add(region, ws::Opcode::text, std::to_string(d.event->event.time_us) + std::string(padding, ' '));
      ++n;
    }
    return n;
  }
  // As the session does: stays parked only when the whole write got out and nothing was
  // left unframed; otherwise its receiver goes to `resume_at` and it leaves the index.
  bool written(const Batch&, const Region& region, long result, std::uint64_t resume_at, bool framed_all) override {
    if (expect_whole) {
      EXPECT_EQ(result, static_cast<long>(region.size())) << "the socket takes every write whole";
    }
    results.push_back(result);
    resumed_at.push_back(resume_at);
    if (result > 0) bytes_written += static_cast<std::size_t>(result);
    if (framed_all && result == static_cast<long>(region.size())) return true;
    rx.skip_to(resume_at);
    return false;
  }
  void unparked(std::uint64_t position) override {
    rx.skip_to(position);
    unparked_at.push_back(position);
  }
  void hung_up(std::uint32_t events) override { hangups.push_back(events); }
  void client_sent() override { ++client_reports; }
  void resume(std::shared_ptr<Dispatcher>) override { ++resumes; }

  bool is_parked() const { return stage() == SessionStage::parked; }

  HubReceiver rx;
  std::shared_ptr<int> alive;
  int resumes = 0;
  int client_reports = 0;
  std::size_t bytes_written = 0;
  std::vector<std::int64_t> got;
  std::vector<std::uint64_t> unparked_at;
  std::size_t leave_after = std::numeric_limits<std::size_t>::max();  // deliver returns false once this many were handed over
  int deliver_calls = 0;
  std::size_t padding = 0;    // bytes added to each message framed
  bool expect_whole = true;   // every write is expected to get out whole
  std::vector<long> results;  // of each write, as the dispatcher reported it
  std::vector<std::uint64_t> resumed_at;
  std::vector<std::uint32_t> hangups;  // what each hang-up report carried
};

// Event i carries time_us = i, its hub position in a hub that starts empty.
Event event(std::int64_t i, std::string did, std::optional<std::string> collection, EventKind kind = EventKind::commit) {
  Event e;
  e.did = std::move(did);
  e.time_us = i;
  e.kind = kind;
  if (collection) e.commit = Commit{"3aaa", CommitOperation::create, std::move(*collection), "3bbb", std::nullopt, std::nullopt};
  if (kind == EventKind::identity) e.identity = Identity{7, e.did, "2024-01-01T00:00:00Z", std::nullopt};
  return e;
}

// A socket pair per session: the dispatcher writes on one end, the test can read the other.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // What the dispatcher wrote so far.
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

struct Fixture {
  std::shared_ptr<int> alive = std::make_shared<int>(0);  // sessions not yet destroyed
  std::vector<std::unique_ptr<SocketPair>> sockets;
  asio::io_context io{1};
  HubEnds hub = create_hub(64);
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::start(io, hub.sender);

  // A session adopted by the dispatcher, which owns it from now on.
  FakeSession& session(WantedSet collections, WantedSet dids, std::vector<std::string> collection_prefixes = {}) {
    Subscription subscription(std::move(collections), std::move(dids), false);
    subscription.set_collection_prefixes(std::move(collection_prefixes));
    auto owned = std::make_unique<FakeSession>(hub.sender, std::move(subscription), alive);
    FakeSession& s = *owned;
    dispatcher->adopt(std::move(owned), sockets.emplace_back(std::make_unique<SocketPair>())->fds[0]);
    return s;
  }
  // Parks `s` at its position.
  bool park(FakeSession& s) { return dispatcher->park(s, s.rx.position()); }
  void publish(Event e) { ASSERT_TRUE(std::holds_alternative<std::size_t>(hub.sender.send(std::move(e)))); }
  void run() {
    io.restart();
    io.poll();
  }
};

TEST(Dispatcher, HandsEachParkedSessionExactlyTheEventsItWants) {
  Fixture f;
  // Every kind of filter, and one that matches nothing.
  // Collections by prefix, which only a feature that reads them from the subscriber sets,
  // are found through the subscription's rule, with or without exact names or DIDs.
  struct Case {
    WantedSet collections, dids;
    std::vector<std::int64_t> expected;
    std::vector<std::string> prefixes = {};
  } cases[] = {
      {{}, {}, {0, 1, 2, 3, 4, 5, 6}},
      {{}, {"did:a"}, {0, 2, 3, 5}},
      {{"a.post"}, {}, {0, 1}},
      {{"a.post", "a.like"}, {}, {0, 1, 2}},
      {{"a.post"}, {"did:a"}, {0}},
      {{"a.like"}, {"did:a", "did:b"}, {2}},
      {{}, {"did:never"}, {}},
      {{"never.collection"}, {}, {}},
      {{}, {}, {6}, {"a.post."}},
      {{"a.like"}, {}, {2, 6}, {"a.post."}},
      {{"a.post.extra"}, {}, {6}, {"a.post."}},                       // found twice, handed once
      {{}, {}, {0, 1, 2, 6}, {"a.", "a.post."}},                      // nested prefixes
      {{}, {}, {6}, {"a.p.", "a.post.", "a.poster.", "b.", "c.d."}},  // looked up by hash
      {{}, {"did:b"}, {1, 6}, {"a."}},
  };
  std::vector<FakeSession*> sessions;
  for (auto& c : cases) {
    sessions.push_back(&f.session(c.collections, c.dids, c.prefixes));
    ASSERT_TRUE(f.park(*sessions.back()));
  }
  f.publish(event(0, "did:a", "a.post"));
  f.publish(event(1, "did:b", "a.post"));
  f.publish(event(2, "did:a", "a.like"));
  f.publish(event(3, "did:a", std::nullopt));                      // commit without payload
  f.publish(event(4, "did:c", "A.post"));                          // case differs
  f.publish(event(5, "did:a", std::nullopt, EventKind::identity));  // not a commit
  f.publish(event(6, "did:b", "a.post.extra"));
  f.run();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sessions[i]->got, cases[i].expected);
    // What reached the socket: one text frame per delivery, the time_us as its body.
    std::string wire;
    for (std::int64_t t : cases[i].expected) wire += std::string("\x81\x01", 2) + std::to_string(t);
    EXPECT_EQ(f.sockets[i]->drain(), wire);
    EXPECT_TRUE(sessions[i]->is_parked()) << "stays parked while its writes go through";
    EXPECT_TRUE(sessions[i]->unparked_at.empty());
    EXPECT_EQ(sessions[i]->resumes, 0);
    // One pass, so each session that got anything got it in one call; the others none.
    EXPECT_EQ(sessions[i]->deliver_calls, cases[i].expected.empty() ? 0 : 1);
  }
}

// A session that read the ring itself beyond the dispatcher's position parks there: the
// events before that are not handed to it again.
TEST(Dispatcher, ParkedSessionGetsNothingBeforeItsPosition) {
  Fixture f;
  FakeSession& early = f.session({}, {});
  ASSERT_TRUE(f.park(early));
  FakeSession& late = f.session({}, {});
  for (int i = 0; i < 3; ++i) f.publish(event(i, "did:a", "a.post"));
  while (late.rx.try_recv()) {
  }  // took 0..2 itself
  ASSERT_TRUE(f.park(late));
  f.publish(event(3, "did:a", "a.post"));
  f.run();
  EXPECT_EQ(early.got, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(late.got, (std::vector<std::int64_t>{3}));
}

// A session whose write falls short leaves the index where its deliveries stopped, and is
// handed nothing more; one that parks again later is handed events from there on.
TEST(Dispatcher, SessionThatLeavesIsHandedNothingMore) {
  Fixture f;
  FakeSession& s = f.session({}, {"did:a"});
  s.leave_after = 2;
  ASSERT_TRUE(f.park(s));
  for (int i = 0; i < 6; ++i) f.publish(event(i, i == 1 ? "did:b" : "did:a", "a.post"));
  f.run();
  EXPECT_EQ(s.got, (std::vector<std::int64_t>{0, 2}));
  EXPECT_FALSE(s.is_parked());
  EXPECT_EQ(s.resumes, 1) << "the dispatcher hands it back to its own work";
  EXPECT_EQ(s.rx.position(), 3u) << "the session reads on from after its last delivery";
  f.publish(event(6, "did:a", "a.post"));
  f.run();
  EXPECT_EQ(s.got.size(), 2u);
}

// A dispatcher that falls more than the ring behind hands every parked session back at
// the position it had reached (or the session's own, if later): each then takes its own
// exact Lagged count from the ring, as if it had never parked.
TEST(Dispatcher, LagHandsParkedSessionsBackWithTheirExactGap) {
  Fixture f;  // 64 slots
  FakeSession& at_start = f.session({}, {"did:never"});
  ASSERT_TRUE(f.park(at_start));
  FakeSession& ahead = f.session({}, {});
  for (int i = 0; i < 10; ++i) f.publish(event(i, "did:a", "a.post"));
  while (ahead.rx.try_recv()) {
  }
  ASSERT_TRUE(f.park(ahead));
  // 100 events while the dispatcher's thread is busy elsewhere: 36 are lost to the ring.
  for (int i = 10; i < 100; ++i) f.publish(event(i, "did:a", "a.post"));
  f.run();
  EXPECT_EQ(at_start.unparked_at, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(ahead.unparked_at, (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(at_start.resumes, 1);
  EXPECT_EQ(ahead.resumes, 1);
  EXPECT_TRUE(at_start.got.empty());
  EXPECT_TRUE(ahead.got.empty());
  auto lag = [](FakeSession& s) {
    auto o = s.rx.try_recv();
    return o && std::holds_alternative<Lagged>(*o) ? std::get<Lagged>(*o).count : 0;
  };
  EXPECT_EQ(lag(at_start), 36u);
  EXPECT_EQ(lag(ahead), 26u);
}

// Closing the hub hands every parked session back at the end, and parks nobody after.
TEST(Dispatcher, CloseHandsEverySessionBack) {
  Fixture f;
  FakeSession& a = f.session({}, {"did:a"});
  FakeSession& b = f.session({"a.post"}, {});
  ASSERT_TRUE(f.park(a));
  ASSERT_TRUE(f.park(b));
  f.publish(event(0, "did:a", "a.post"));
  { HubSender last = std::move(f.hub.sender); }
  f.run();
  EXPECT_EQ(a.got, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(a.unparked_at, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(b.unparked_at, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(std::holds_alternative<Closed>(*a.rx.try_recv()));
  EXPECT_FALSE(f.park(a));
}

// A dropped session is destroyed at once and is handed nothing more; the others, wherever
// they stand among the dispatcher's sessions, go on as before.
TEST(Dispatcher, DroppedSessionIsDestroyedAndHandedNothing) {
  Fixture f;
  FakeSession& first = f.session({}, {});
  FakeSession& middle = f.session({}, {"did:a"});
  FakeSession& last = f.session({"a.post"}, {});
  ASSERT_EQ(*f.alive, 3);
  f.dispatcher->unwatch(first);
  f.dispatcher->drop(first);  // before it ever parked
  EXPECT_EQ(*f.alive, 2);
  ASSERT_TRUE(f.park(middle));
  ASSERT_TRUE(f.park(last));
  f.publish(event(0, "did:a", "a.post"));
  f.run();
  EXPECT_EQ(middle.got, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(last.got, (std::vector<std::int64_t>{0}));
  // A session leaves the index before it ends (as the real one does: it is resumed, then
  // drops itself), so nothing is offered to what is gone.
  middle.leave_after = 1;
  f.publish(event(1, "did:a", "a.post"));
  f.run();
  ASSERT_FALSE(middle.is_parked());
  f.dispatcher->unwatch(middle);
  f.dispatcher->drop(middle);
  EXPECT_EQ(*f.alive, 1);
  f.publish(event(2, "did:a", "a.post"));
  f.run();
  EXPECT_EQ(last.got, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_TRUE(last.is_parked());
}

// A write the socket takes only part of: the session is told exactly what got out, leaves
// the index with its receiver at the first event of that write (the rest is its own to
// finish), and is resumed; a neighbour in the same pass is served as if nothing happened.
TEST(Dispatcher, ShortWriteHandsTheSessionBackWithWhatGotOut) {
  Fixture f;
  FakeSession& slow = f.session({}, {});
  FakeSession& neighbour = f.session({}, {});
  slow.padding = 4000;
  slow.expect_whole = false;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(f.sockets[0]->fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(f.park(slow));
  ASSERT_TRUE(f.park(neighbour));
  for (int i = 0; i < 40; ++i) f.publish(event(i, "did:a", "a.post"));
  f.run();
  ASSERT_EQ(slow.results.size(), 1u);
  const std::string wire = f.sockets[0]->drain();
  EXPECT_GT(slow.results[0], 0);
  EXPECT_LT(slow.results[0], static_cast<long>(slow.got.size() * 4000)) << "the socket took part of the write";
  EXPECT_EQ(wire.size(), static_cast<std::size_t>(slow.results[0])) << "what it reported is what got out";
  EXPECT_EQ(slow.resumed_at, (std::vector<std::uint64_t>{40})) << "after the last event framed";
  EXPECT_EQ(slow.resumes, 1);
  EXPECT_FALSE(slow.is_parked());
  EXPECT_EQ(neighbour.got.size(), 40u);
  EXPECT_TRUE(neighbour.is_parked());
  EXPECT_EQ(neighbour.resumes, 0);
}

// The client's end closed: the hang-up watch tells the session (parked or not) once, and a
// parked one is handed back to its own work at the dispatcher's position; the others hear
// nothing.
TEST(Dispatcher, HangUpIsReportedOnceAndResumesAParkedSession) {
  Fixture f;
  FakeSession& parked = f.session({}, {});
  FakeSession& busy = f.session({}, {});
  FakeSession& staying = f.session({}, {});
  ASSERT_TRUE(f.park(parked));
  ASSERT_TRUE(f.park(staying));
  f.publish(event(0, "did:a", "a.post"));
  f.run();
  ::shutdown(f.sockets[0]->fds[1], SHUT_RDWR);
  ::shutdown(f.sockets[1]->fds[1], SHUT_RDWR);
  for (int i = 0; i < 50 && (parked.hangups.empty() || busy.hangups.empty()); ++i) {
    f.run();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(parked.hangups.size(), 1u);
  EXPECT_TRUE(parked.hangups[0] & (EPOLLRDHUP | EPOLLHUP));
  EXPECT_EQ(busy.hangups.size(), 1u);
  EXPECT_TRUE(staying.hangups.empty());
  EXPECT_EQ(parked.unparked_at, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(parked.resumes, 1);
  EXPECT_EQ(busy.resumes, 0) << "a session that is not parked finds out on its own";
  EXPECT_TRUE(staying.is_parked());
  f.run();
  EXPECT_EQ(parked.hangups.size(), 1u) << "reported once";
}

// The process ends with sessions adopted, parked or not: the dispatcher, which owns them,
// destroys them with the io_context.
TEST(Dispatcher, SessionsEndWithTheIoContext) {
  auto f = std::make_unique<Fixture>();
  const std::shared_ptr<int> alive = f->alive;
  std::weak_ptr<Dispatcher> dispatcher = f->dispatcher;
  ASSERT_TRUE(f->park(f->session({}, {})));
  ASSERT_TRUE(f->park(f->session({}, {"did:a"})));
  f->session({"a.post"}, {});  // busy: not parked
  f->run();
  f->dispatcher.reset();
  EXPECT_FALSE(dispatcher.expired()) << "its loops hold it while the io_context lives";
  EXPECT_EQ(*alive, 3);
  f->io.stop();
  f.reset();
  EXPECT_TRUE(dispatcher.expired());
  EXPECT_EQ(*alive, 0);
}

}  // namespace
}  // namespace tarnwheel
