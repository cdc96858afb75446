// fleet_test.cpp -- the fleet's pieces that need no Redis: stream IDs made from log keys,
// the heartbeat's text, gaps carried by the hub, and a reader's hand-over positions.
#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include "fleet/positions.hpp"
#include "fleet/stream_entry.hpp"
#include "hub.hpp"

namespace tarnwheel::fleet {
namespace {

using replay::Key;

TEST(FleetStreamId, FollowsTheLogKeysOrderBothWays) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // In log order; every ID must come back as its key and sort (as Redis compares IDs) the same.
  const Key keys[] = {{lo, 1}, {-5, 0}, {-1, 7}, {0, 0}, {0, 1}, {1'700'000'000'000'000, 42}, {hi, 0},
                      {hi, std::numeric_limits<std::uint64_t>::max()}};
  std::optional<std::pair<std::uint64_t, std::uint64_t>> previous;
  for (const Key& k : keys) {
    SCOPED_TRACE(testing::Message() << k.run_max << "/" << k.seq);
    const std::optional<std::string> id = stream_id(k);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(resume_id(k), *id);
    EXPECT_EQ(key_of_stream_id(*id), k);
    const auto dash = id->find('-');
    const std::pair<std::uint64_t, std::uint64_t> parts{std::stoull(id->substr(0, dash)), std::stoull(id->substr(dash + 1))};
    if (previous) {
      EXPECT_LT(*previous, parts);
    }
    previous = parts;
  }
  // XADD refuses 0-0: the one key that would get it has no ID, and "0-0" is where a reader
  // without a log starts.
  EXPECT_FALSE(stream_id({lo, 0}).has_value());
  EXPECT_EQ(resume_id(std::nullopt), "0-0");
  for (const char* bad : {"", "12", "1-", "-1", "a-1", "1-2-3", "18446744073709551616-0"})
    EXPECT_FALSE(key_of_stream_id(bad).has_value()) << bad;
}

TEST(FleetHeartbeat, RoundTripsAndRefusesOtherText) {
  const Heartbeat beats[] = {{7, Key{1'700'000'000'000'000, 99}, 1'700'000'000'123}, {1, std::nullopt, 5},
                             {std::numeric_limits<std::uint64_t>::max(), Key{-3, 0}, -1}};
  for (const Heartbeat& h : beats) EXPECT_EQ(decode_heartbeat(encode_heartbeat(h)), h) << encode_heartbeat(h);
  for (const char* bad : {"", "7 1 2", "7 1 2 3 4", "x 1 2 3", "7 - 2 3", "7 1 2 3 "})
    EXPECT_FALSE(decode_heartbeat(bad).has_value()) << bad;
  EXPECT_FALSE(parse_epoch("0").has_value());
  EXPECT_NE(new_epoch(), 0u);
}

Event event(std::int64_t time_us) {
  Event e;
  e.did = "did:plc:a";
  e.time_us = time_us;
  e.kind = EventKind::identity;
  return e;
}

// A gap takes one position and is met as Lagged with its own count, by a receiver reading
// event by event and by one visiting in place; one that falls behind it counts it as one.
TEST(FleetHubGap, IsMetWhereItWasSent) {
  HubEnds ends = create_hub(4);
  HubSender& hub = ends.sender;
  HubReceiver& reader = ends.receiver;
  HubReceiver visitor = hub.subscribe();
  ASSERT_TRUE(std::holds_alternative<std::size_t>(hub.send(event(1))));
  EXPECT_EQ(hub.send_gap(40), 2u);
  EXPECT_EQ(hub.send_published(std::make_shared<PublishedEvent>(event(2), "{\"x\":2}")), 2u);

  auto first = reader.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<EventRef>(*first));
  auto gap = reader.try_recv();
  ASSERT_TRUE(gap && std::holds_alternative<Lagged>(*gap));
  EXPECT_EQ(std::get<Lagged>(*gap).count, 40u);
  EXPECT_EQ(reader.position(), 2u);
  auto after = reader.try_recv();
  ASSERT_TRUE(after && std::holds_alternative<EventRef>(*after));
  EXPECT_EQ(*std::get<EventRef>(*after)->json(), "{\"x\":2}");  // never encoded again

  std::uint64_t visited = 0;
  EXPECT_EQ(visitor.visit_ready([&](const PublishedEvent&) { return ++visited, true; }), 1u);
  EXPECT_EQ(visitor.position(), 1u);  // stopped at the gap, left for try_recv
  auto seen = visitor.try_recv();
  ASSERT_TRUE(seen && std::holds_alternative<Lagged>(*seen));
  EXPECT_EQ(std::get<Lagged>(*seen).count, 40u);

  HubReceiver behind = hub.subscribe_at(0);
  for (int i = 0; i < 4; ++i) hub.send(event(3 + i));  // laps the gap's slot
  auto lapped = behind.try_recv();
  ASSERT_TRUE(lapped && std::holds_alternative<Lagged>(*lapped));
  EXPECT_EQ(std::get<Lagged>(*lapped).count, 3u);  // the event, the gap, the event
}

// Runs of a reader's hub: a hand-over continues right after the log's newest entry,
// across gaps (a position each) and a new history (sequences start again).
TEST(FleetPositions, HandOverAfterTheLogsNewestEntry) {
  HubPositions p(100);
  replay::ReadEnd end;
  end.at_end = true;
  EXPECT_EQ(p.handover(end, p.next_position()), 100u);  // empty log, nothing published

  end.last_in_log = Key{10, 4};  // a log from before this process
  EXPECT_EQ(p.handover(end, p.next_position()), 100u);
  p.begin_run(Key{20, 5}, 100);  // seqs 5..7 at 100..102
  EXPECT_EQ(p.handover(end, 100), 100u) << "published, not yet in the log";
  p.appended_up_to(103);
  // a gap at 103, then seqs 20..21 at 104..105; then a new history from seq 0 at 106
  p.begin_run(Key{30, 20}, 104);
  p.begin_run(Key{40, 0}, 106);
  p.appended_up_to(108);
  const struct {
    Key last;
    std::uint64_t handover;
  } cases[] = {{{20, 5}, 101}, {{25, 7}, 103}, {{30, 20}, 105}, {{31, 21}, 106}, {{40, 0}, 107}, {{41, 1}, 108}};
  for (const auto& c : cases) {
    end.last_in_log = c.last;
    EXPECT_EQ(p.handover(end, p.next_position()), c.handover) << c.last.run_max << "/" << c.last.seq;
  }
}

}  // namespace
}  // namespace tarnwheel::fleet
