// hub_test.cpp -- the event hub: capacity, lag, close, waking, shutdown and concurrency.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub.hpp"

using namespace tarnwheel;
namespace asio = boost::asio;

namespace {

// Events carry their send index in time_us so order and gaps can be checked.
Event numbered(std::int64_t i) {
  Event e;
  e.did = "did:plc:test";
  e.time_us = i;
  return e;
}

void send_range(HubSender& tx, std::int64_t from, std::int64_t to) {
  for (std::int64_t i = from; i < to; ++i) ASSERT_TRUE(std::holds_alternative<std::size_t>(tx.send(numbered(i))));
}

// The index of the event in `o`, or -1 for Lagged/Closed/nothing.
std::int64_t index_of(const std::optional<RecvOutcome>& o) {
  if (!o) return -1;
  if (auto* ev = std::get_if<EventRef>(&*o)) return (*ev)->event.time_us;
  return -1;
}

std::optional<std::uint64_t> lag_of(const std::optional<RecvOutcome>& o) {
  if (!o) return std::nullopt;
  if (auto* l = std::get_if<Lagged>(&*o)) return l->count;
  return std::nullopt;
}

bool is_closed(const std::optional<RecvOutcome>& o) { return o && std::holds_alternative<Closed>(*o); }

// Event i whose did takes `bytes`, so that what it holds is known.
Event sized(std::int64_t i, std::size_t bytes) {
  Event e = numbered(i);
  e.did = std::string(bytes, 'd');
  return e;
}

}  // namespace

TEST(Hub, CapacityIsRoundedUpToPowerOfTwo) {
  struct Case {
    std::size_t per_subscriber_buffer;
    std::size_t retained;
  } cases[] = {{0, 1024}, {1, 1024}, {1023, 1024}, {1024, 1024}, {1025, 2048},
               {4096, 4096}, {5000, 8192}, {100000, 131072}};
  for (const auto& c : cases) {
    auto ends = create_hub(requested_hub_capacity(c.per_subscriber_buffer));
    EXPECT_EQ(ends.sender.capacity(), c.retained) << c.per_subscriber_buffer;
  }
  // The largest configurable value asks for more than any ring can hold.
  EXPECT_EQ(requested_hub_capacity(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::size_t>::max());
  EXPECT_THROW(hub_capacity_for(requested_hub_capacity(std::numeric_limits<std::uint64_t>::max())), std::length_error);
  EXPECT_EQ(hub_capacity_for(0), 1u);
  EXPECT_EQ(hub_capacity_for(3), 4u);
  EXPECT_EQ(hub_capacity_for(std::size_t{1} << 63), std::size_t{1} << 63);
}

TEST(Hub, UnservableCapacityThrowsInsteadOfOverflowing) {
  EXPECT_THROW(hub_capacity_for((std::size_t{1} << 63) + 1), std::length_error);
  EXPECT_THROW(hub_capacity_for(std::numeric_limits<std::size_t>::max()), std::length_error);
  bool threw = false;
  try {
    (void)create_hub(std::size_t{1} << 62);
  } catch (const std::bad_alloc&) {
    threw = true;
  } catch (const std::length_error&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
}

// The hand-over from a replay: a receiver placed at a past position takes the events
// from there while the ring holds them, reports exactly what it missed when it does not,
// and is placed at the end when the position lies beyond it.
TEST(Hub, SubscribeAtAPastPosition) {
  auto [tx, keep] = create_hub(1024);
  send_range(tx, 0, 1500);  // the ring holds 476..1499
  struct Case {
    std::uint64_t position;
    std::optional<std::uint64_t> lag;
    std::int64_t first;
  } cases[] = {{1000, std::nullopt, 1000}, {476, std::nullopt, 476}, {475, 1, 476}, {0, 476, 476}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    HubReceiver rx = tx.subscribe_at(c.position);
    EXPECT_EQ(rx.position(), c.position);
    auto first = rx.try_recv();
    if (c.lag) {
      EXPECT_EQ(lag_of(first), c.lag);
      first = rx.try_recv();
    }
    EXPECT_EQ(index_of(first), c.first);
  }
  HubReceiver beyond = tx.subscribe_at(5000);
  EXPECT_EQ(beyond.position(), 1500u);
  EXPECT_FALSE(beyond.try_recv().has_value());
  send_range(tx, 1500, 1501);
  EXPECT_EQ(index_of(beyond.try_recv()), 1500);
}

TEST(Hub, SendWithoutReceiversHandsTheEventBack) {
  auto [tx, first] = create_hub(1024);
  first = HubReceiver();  // the hub now has no receiver
  auto r = tx.send(numbered(7));
  ASSERT_TRUE(std::holds_alternative<NoReceivers>(r));
  EXPECT_EQ(std::get<NoReceivers>(r).event, numbered(7));

  HubReceiver rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  auto sent = tx.send(numbered(8));
  ASSERT_TRUE(std::holds_alternative<std::size_t>(sent));
  EXPECT_EQ(std::get<std::size_t>(sent), 1u);
  EXPECT_EQ(index_of(rx.try_recv()), 8);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Hub, SubscribeStartsAtTheCurrentEnd) {
  auto [tx, rx0] = create_hub(4);
  send_range(tx, 0, 3);
  HubReceiver late = tx.subscribe();
  send_range(tx, 3, 4);
  EXPECT_EQ(index_of(late.try_recv()), 3);
  EXPECT_FALSE(late.try_recv().has_value());
  EXPECT_EQ(std::get<std::size_t>(tx.send(numbered(4))), 2u);
}

// A receiver that took nothing while `sent` events went through a 1024-slot hub.
TEST(Hub, LaggedReceiverGetsExactGapThenTheRetainedEventsInOrder) {
  struct Case {
    std::int64_t sent;
    std::uint64_t lag;  // 0: no Lagged outcome
  } cases[] = {{1023, 0}, {1024, 0}, {1025, 1}, {3000, 1976}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto [tx, rx] = create_hub(1024);
    send_range(tx, 0, c.sent);
    if (c.lag) {
      EXPECT_EQ(lag_of(rx.try_recv()), c.lag);
    }
    for (std::int64_t i = static_cast<std::int64_t>(c.lag); i < c.sent; ++i) ASSERT_EQ(index_of(rx.try_recv()), i);
    EXPECT_FALSE(rx.try_recv().has_value());
  }
}

TEST(Hub, LagWhileReadingMidway) {
  auto [tx, rx] = create_hub(8);
  send_range(tx, 0, 4);
  EXPECT_EQ(index_of(rx.try_recv()), 0);
  EXPECT_EQ(index_of(rx.try_recv()), 1);
  send_range(tx, 4, 20);  // tail 20, oldest retained 12, next 2
  EXPECT_EQ(lag_of(rx.try_recv()), 10u);
  for (int i = 12; i < 20; ++i) ASSERT_EQ(index_of(rx.try_recv()), i);
}

// The byte bound: the oldest events go while the retained ones hold more than it, and a
// receiver behind them gets Lagged exactly as when the ring laps it. The newest event is
// kept even when it alone holds more.
TEST(Hub, ByteBoundEvictsTheOldestAndReportsTheGap) {
  const std::uint64_t one = PublishedEvent(sized(0, 1000)).held_bytes();
  auto [tx, rx] = create_hub(1024, 10 * one);
  for (std::int64_t i = 0; i < 25; ++i) ASSERT_TRUE(std::holds_alternative<std::size_t>(tx.send(sized(i, 1000))));
  EXPECT_EQ(tx.held_bytes(), 10 * one);
  EXPECT_EQ(lag_of(rx.try_recv()), 15u);
  for (std::int64_t i = 15; i < 25; ++i) ASSERT_EQ(index_of(rx.try_recv()), i);

  // One event larger than the bound replaces every other and is still delivered.
  ASSERT_TRUE(std::holds_alternative<std::size_t>(tx.send(sized(25, 20000))));
  EXPECT_EQ(index_of(rx.try_recv()), 25);
  HubReceiver late = tx.subscribe_at(20);
  EXPECT_EQ(lag_of(late.try_recv()), 5u);
  EXPECT_EQ(index_of(late.try_recv()), 25);
  EXPECT_EQ(tx.held_bytes(), PublishedEvent(sized(25, 20000)).held_bytes());

  // A form computed while the event is retained counts, and leaves with it.
  ASSERT_TRUE(std::holds_alternative<std::size_t>(tx.send(sized(26, 1000))));
  EXPECT_EQ(tx.held_bytes(), one);
  const EventRef taken = std::get<EventRef>(*late.try_recv());
  const std::uint64_t before = tx.held_bytes();
  const std::uint64_t form = taken->json()->capacity() + 1;
  EXPECT_EQ(tx.held_bytes(), before + form);
  EXPECT_EQ(taken->held_bytes(), one + form);
  for (std::int64_t i = 27; i < 40; ++i) (void)tx.send(sized(i, 1000));
  EXPECT_EQ(tx.held_bytes(), 10 * one);
  (void)taken->zstd();  // computed after it left: the hub does not count it
  EXPECT_EQ(tx.held_bytes(), 10 * one);
}

// The bound holds between arrivals too: a receiver behind that computes the forms of what
// it takes (as a session catching up after a burst does, with the translator gone quiet)
// has the hub give up its oldest events at once, and a receiver behind those is told of
// the gap exactly. The newest event stays, even when its forms take it alone over.
TEST(Hub, FormsComputedAfterPublicationStayWithinTheBound) {
  const std::uint64_t one = PublishedEvent(sized(0, 1000)).held_bytes();
  const std::uint64_t bound = 10 * one;
  auto [tx, behind] = create_hub(1024, bound);
  HubReceiver further = tx.subscribe();
  for (std::int64_t i = 0; i < 10; ++i) ASSERT_TRUE(std::holds_alternative<std::size_t>(tx.send(sized(i, 1000))));
  ASSERT_EQ(tx.held_bytes(), bound);

  std::int64_t taken = 0;
  while (auto o = behind.try_recv()) {
    const EventRef ev = std::get<EventRef>(*o);
    ASSERT_EQ(ev->event.time_us, taken++);
    ASSERT_TRUE(ev->json().ok());
    ASSERT_TRUE(ev->zstd().ok());
    EXPECT_LE(tx.held_bytes(), bound) << "after the forms of event " << ev->event.time_us;
  }
  EXPECT_EQ(taken, 10) << "the receiver computing the forms keeps what it took";
  const std::optional<std::uint64_t> missed = lag_of(further.try_recv());
  ASSERT_TRUE(missed.has_value());
  EXPECT_GT(*missed, 0u);
  std::uint64_t rest = 0;
  while (auto o = further.try_recv()) {
    ASSERT_EQ(index_of(o), static_cast<std::int64_t>(*missed + rest));
    ++rest;
  }
  EXPECT_EQ(*missed + rest, 10u);
  EXPECT_GE(rest, 1u) << "the newest event is kept";

  // One event over the bound on its own stays, forms and all, and is still delivered.
  ASSERT_TRUE(std::holds_alternative<std::size_t>(tx.send(sized(10, 20000))));
  const EventRef big = std::get<EventRef>(*further.try_recv());
  ASSERT_TRUE(big->json().ok());
  EXPECT_EQ(tx.held_bytes(), big->held_bytes());
  EXPECT_EQ(index_of(tx.subscribe_at(10).try_recv()), 10);
}

// Intake's view of the daemon's own consumers: the slowest pacer's distance from the end,
// a pacer stuck longer than the stall bound left out until it moves, and a released one
// forgotten.
TEST(Hub, PacersBehindFollowsTheSlowestMovingPacer) {
  using namespace std::chrono_literals;
  HubEnds ends = create_hub(16);
  HubSender& tx = ends.sender;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tx.pacers_behind(t0, 1s), 0u);  // none registered
  HubPacer fast = tx.pacer(0);
  std::optional<HubPacer> slow(tx.pacer(0));
  send_range(tx, 0, 10);
  fast.advance(9);
  EXPECT_EQ(tx.pacers_behind(t0, 1s), 10u);
  slow->advance(4);
  EXPECT_EQ(tx.pacers_behind(t0 + 500ms, 1s), 6u);
  // Not moved for longer than the stall bound: left out; the other one, moving, counts.
  send_range(tx, 10, 11);
  fast.advance(10);
  EXPECT_EQ(tx.pacers_behind(t0 + 2s, 1s), 1u);
  slow->advance(5);
  EXPECT_EQ(tx.pacers_behind(t0 + 2s, 1s), 6u);
  // A pacer that caught up is not behind however long it waits.
  fast.advance(11);
  slow->advance(11);
  EXPECT_EQ(tx.pacers_behind(t0 + 10s, 1s), 0u);
  send_range(tx, 11, 14);
  EXPECT_EQ(tx.pacers_behind(t0 + 10s, 1s), 3u);
  slow.reset();
  fast.advance(13);
  EXPECT_EQ(tx.pacers_behind(t0 + 10s, 1s), 1u);
}

// What a dispatcher reads before deciding to gather a larger pass.
TEST(Hub, ReadyCountsAndTheProducersStreamingFlag) {
  HubEnds ends = create_hub(16);
  HubReceiver& rx = ends.receiver;
  EXPECT_EQ(rx.ready(), 0u);
  EXPECT_FALSE(rx.producer_streaming());
  send_range(ends.sender, 0, 5);
  EXPECT_EQ(rx.ready(), 5u);
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(rx.ready(), 4u);
  ends.sender.set_streaming(true);
  EXPECT_TRUE(rx.producer_streaming());
  ends.sender.set_streaming(false);
  EXPECT_FALSE(rx.producer_streaming());
  EXPECT_EQ(HubReceiver().ready(), 0u);
}

TEST(Hub, ReceiversAtDifferentSpeedsSeeTheSameSharedEvents) {
  auto [tx, fast] = create_hub(16);
  HubReceiver slow = tx.subscribe();
  std::vector<EventRef> fast_seen;
  for (int i = 0; i < 10; ++i) {
    send_range(tx, i, i + 1);
    auto o = fast.try_recv();
    ASSERT_EQ(index_of(o), i);
    fast_seen.push_back(std::get<EventRef>(*o));
  }
  for (int i = 0; i < 10; ++i) {
    auto o = slow.try_recv();
    ASSERT_EQ(index_of(o), i);
    EXPECT_EQ(std::get<EventRef>(*o).get(), fast_seen[i].get());  // a reference, not a copy
  }
}

TEST(Hub, ClosedAfterTheLastSenderWithAndWithoutBacklog) {
  auto [tx, behind] = create_hub(16);
  HubReceiver current = tx.subscribe();
  std::optional<HubSender> copy(tx);
  send_range(tx, 0, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(index_of(current.try_recv()), i);

  { HubSender gone = std::move(tx); }
  EXPECT_FALSE(current.try_recv().has_value()) << "a remaining copy keeps the hub open";

  copy.reset();
  EXPECT_TRUE(is_closed(current.try_recv()));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(index_of(behind.try_recv()), i);
  EXPECT_TRUE(is_closed(behind.try_recv()));
  EXPECT_TRUE(is_closed(behind.try_recv()));
}

TEST(Hub, WaitingReceiverIsWokenBySendAndByClose) {
  asio::io_context io;
  auto ends = create_hub(16);
  std::optional<HubSender> tx(std::move(ends.sender));
  std::vector<std::int64_t> seen;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          RecvOutcome o = co_await ends.receiver.recv();
          if (std::holds_alternative<Closed>(o)) break;
          seen.push_back(std::get<EventRef>(o)->event.time_us);
        }
        closed = true;
      },
      asio::detached);
  io.poll();  // the receiver is now waiting
  std::thread producer([&] {
    send_range(*tx, 0, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send_range(*tx, 2, 3);
    tx.reset();
  });
  io.run_for(std::chrono::seconds(30));
  producer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
}

// A burst sent with its wake-up deferred: a receiver already waiting stays asleep until
// the burst's wake, then takes the whole burst; one that starts waiting in between finds
// the events without any wake-up.
TEST(Hub, DeferredWakeDeliversTheBurstOnItsWake) {
  asio::io_context io;
  auto ends = create_hub(16);
  HubSender tx = ends.sender;
  HubReceiver late = tx.subscribe();
  std::vector<std::int64_t> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) seen.push_back(std::get<EventRef>(co_await ends.receiver.recv())->event.time_us);
      },
      asio::detached);
  io.poll();  // waiting
  for (std::int64_t i = 0; i < 3; ++i) tx.send(numbered(i), HubSender::Wake::later);
  io.poll();
  EXPECT_TRUE(seen.empty()) << "woken before the burst's wake";
  EXPECT_EQ(index_of(late.try_recv()), 0) << "deferred events are visible at once";

  tx.wake_receivers();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));

  // A Wake::now send also wakes for the deferred ones before it.
  tx.send(numbered(3), HubSender::Wake::later);
  tx.send(numbered(4));
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  io.stop();
}

// Visiting moves the read position past the events the visitor accepts exactly like
// taking them: it stops before a refused event, at the end, and at a gap, which try_recv
// then reports exactly.
TEST(Hub, VisitReadyStopsAtRefusedEndAndLag) {
  auto ends = create_hub(16);
  HubSender tx = ends.sender;
  auto pass_while = [](auto pred) { return [pred](const PublishedEvent& e) { return pred(e.event); }; };
  auto odd = pass_while([](const Event& e) { return e.time_us % 2 == 1; });
  auto all = pass_while([](const Event&) { return true; });
  send_range(tx, 1, 5);  // 1 2 3 4
  EXPECT_EQ(ends.receiver.visit_ready(odd), 1u);
  EXPECT_EQ(index_of(ends.receiver.try_recv()), 2);
  EXPECT_EQ(ends.receiver.visit_ready(odd), 1u);
  EXPECT_EQ(index_of(ends.receiver.try_recv()), 4);
  EXPECT_EQ(ends.receiver.visit_ready(all), 0u) << "nothing ready";

  send_range(tx, 5, 7);                      // 5 6 taken later
  send_range(tx, 7, 7 + 16);                 // overwrites them: the receiver is 2 behind capacity
  EXPECT_EQ(ends.receiver.visit_ready(all), 0u) << "stops at the gap";
  EXPECT_EQ(lag_of(ends.receiver.try_recv()), 2u);
  EXPECT_EQ(ends.receiver.visit_ready(pass_while([](const Event& e) { return e.time_us < 20; })), 13u);
  EXPECT_EQ(index_of(ends.receiver.try_recv()), 20);
}


// At process end the io_context is stopped and destroyed while sessions wait in recv;
// the hub and its senders go after it. Nothing may call into the dead io_context.
TEST(Hub, DestroyingTheIoContextWithWaitingReceiversIsSafe) {
  auto ends = create_hub(16);
  HubSender tx = ends.sender;
  ends.receiver = HubReceiver();
  {
    auto io = std::make_unique<asio::io_context>();
    auto work = std::make_shared<int>(0);
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(
          *io,
          [rx = tx.subscribe(), work]() mutable -> asio::awaitable<void> {
            for (;;) (void)co_await rx.recv();
          },
          asio::detached);
    }
    io->poll();
    send_range(tx, 0, 1);  // registered waiters get a signal still pending at shutdown
    io->poll_one();
    io->stop();
    io.reset();  // destroys the waiting coroutine frames and the receivers in them
    EXPECT_EQ(work.use_count(), 1) << "frames were destroyed";
  }
  EXPECT_TRUE(std::holds_alternative<NoReceivers>(tx.send(numbered(1))));
}

// Receivers on a two-thread io_context, some giving up early (their receivers are
// destroyed while the producer keeps sending), the rest until Closed. Every receiver sees
// positions in order with exact gaps: events taken + events reported lagged = events sent.
// With a byte bound, the receivers also compute the JSON form of what they take, so the
// hub's count changes from their threads while it evicts.
class HubStress : public testing::TestWithParam<std::uint64_t> {};

TEST_P(HubStress, OrderAndCountsAcrossThreads) {
  constexpr std::int64_t SENT = 200000;
  constexpr int RECEIVERS = 8;
  const std::uint64_t max_bytes = GetParam();
  const bool bounded = max_bytes != std::numeric_limits<std::uint64_t>::max();
  asio::io_context io(2);
  auto ends = create_hub(64, max_bytes);
  std::optional<HubSender> tx(std::move(ends.sender));
  ends.receiver = HubReceiver();

  struct Result {
    std::int64_t expected = 0;  // next position this receiver must see
    std::uint64_t taken = 0, lagged = 0;
    bool closed = false, order_ok = true;
  };
  std::vector<Result> results(RECEIVERS);
  for (int r = 0; r < RECEIVERS; ++r) {
    const bool quits_early = r % 4 == 3;  // checks order only
    const bool drains = r % 2 == 0;
    asio::co_spawn(
        io,
        [&res = results[r], rx = tx->subscribe(), quits_early, drains, bounded]() mutable -> asio::awaitable<void> {
          auto take = [&](const RecvOutcome& o) {
            if (std::holds_alternative<Closed>(o)) return res.closed = true;
            if (auto* l = std::get_if<Lagged>(&o)) {
              res.lagged += l->count;
              res.expected += static_cast<std::int64_t>(l->count);
              return false;
            }
            const EventRef& event = std::get<EventRef>(o);
            if (bounded) (void)event->json();
            if (event->event.time_us != res.expected) res.order_ok = false;
            ++res.expected;
            ++res.taken;
            return false;
          };
          while (!res.closed && !(quits_early && res.taken > 1000)) {
            if (take(co_await rx.recv())) break;
            if (!drains) continue;
            while (auto o = rx.try_recv())
              if (take(*o)) break;
          }
        },
        asio::detached);
  }
  std::thread worker([&] { io.run(); });
  std::uint64_t peak_held = 0;
  std::thread producer([&] {
    for (std::int64_t i = 0; i < SENT; ++i) {
      (void)tx->send(numbered(i));
      peak_held = std::max(peak_held, tx->held_bytes());
    }
    tx.reset();
  });
  io.run();
  producer.join();
  worker.join();

  for (int r = 0; r < RECEIVERS; ++r) {
    SCOPED_TRACE(r);
    const Result& res = results[r];
    EXPECT_TRUE(res.order_ok);
    if (r % 4 == 3) continue;
    EXPECT_TRUE(res.closed);
    EXPECT_EQ(res.taken + res.lagged, static_cast<std::uint64_t>(SENT));
    EXPECT_EQ(res.expected, SENT);
  }
  if (bounded) {
    // The retained events hold at most the bound, but for the forms being computed at
    // that moment and not yet given back: one at most on each of the two threads.
    PublishedEvent sample(numbered(SENT));
    const std::uint64_t form = sample.json()->capacity() + 1;
    EXPECT_LE(peak_held, max_bytes + 2 * form);
    EXPECT_GT(peak_held, max_bytes - 2 * sample.held_bytes());
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, HubStress,
                         testing::Values(std::numeric_limits<std::uint64_t>::max(), std::uint64_t{20000}),
                         [](const auto& info) { return info.index == 0 ? "InEvents" : "InEventsAndBytes"; });

// Receivers created and released on one thread while another sends: counts stay exact
// and nothing is left registered.
TEST(Hub, ReceiversComeAndGoWhileSending) {
  asio::io_context io(1);
  auto ends = create_hub(32);
  HubSender tx = ends.sender;
  ends.receiver = HubReceiver();
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop.load()) (void)tx.send(numbered(0));
  });
  for (int round = 0; round < 2000; ++round) {
    asio::co_spawn(
        io,
        [rx = tx.subscribe()]() mutable -> asio::awaitable<void> { (void)co_await rx.recv(); },
        asio::detached);
    HubReceiver idle = tx.subscribe();
    (void)idle.try_recv();
  }
  io.run();
  stop = true;
  producer.join();
  EXPECT_TRUE(std::holds_alternative<NoReceivers>(tx.send(numbered(1))));
}
