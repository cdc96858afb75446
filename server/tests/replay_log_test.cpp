// replay_log_test.cpp -- the event log and its writer: cursor seeks when the clock steps
// back, retention by age and size, what open() refuses, and the writer's accounting of
// every event the hub published.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hub.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "replay/event_log.hpp"
#include "replay/writer.hpp"

using namespace tarnwheel;
using namespace tarnwheel::replay;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnwheel-replay-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Event event_at(std::int64_t time_us, std::string did = "did:plc:a", std::string collection = "a.b.post") {
  Event e;
  e.did = std::move(did);
  e.time_us = time_us;
  e.kind = EventKind::commit;
  e.commit = Commit{"rev", CommitOperation::create, std::move(collection), "rkey", std::nullopt, std::nullopt};
  return e;
}

std::unique_ptr<EventLog> open_log(const std::string& path, std::uint64_t max_bytes = std::uint64_t{1} << 30) {
  auto log = EventLog::open({path, 3600, max_bytes});
  EXPECT_TRUE(log.ok()) << (log.ok() ? "" : log.error().message);
  return log.ok() ? std::move(log).value() : nullptr;
}

// Appends events with these time_us values the way the writer keys them.
void append_times(EventLog& log, const std::vector<std::int64_t>& times, std::uint64_t first_seq = 0) {
  std::vector<PendingEntry> batch;
  std::int64_t run_max = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < times.size(); ++i) {
    run_max = std::max(run_max, times[i]);
    const Event e = event_at(times[i]);
    const std::string json = encode_event(e);
    batch.push_back({encode_key(run_max, first_seq + i), encode_value({e, json, {}})});
  }
  ASSERT_TRUE(log.append(batch).ok());
}

// The time_us of every entry from `cursor` on, read in chunks of `chunk`.
std::vector<std::int64_t> read_from(const EventLog& log, std::int64_t cursor, std::size_t chunk = 2) {
  std::vector<std::int64_t> out;
  std::string from = encode_key(cursor, 0);
  for (;;) {
    auto end = log.read(from, chunk, 1 << 20, [&](const Key&, std::string_view value) {
      auto v = decode_value(value);
      EXPECT_TRUE(v.ok());
      if (v.ok()) out.push_back(v->time_us);
    });
    EXPECT_TRUE(end.ok());
    if (!end.ok() || end->at_end) return out;
  }
}

TEST(ReplayEntry, ValueKeepsWhatTheFiltersAndTheWireNeed) {
  Event commit = event_at(-5, "did:plc:x", "a.b.like");
  Event identity = event_at(7, "did:plc:y");
  identity.kind = EventKind::identity;  // a commit payload on another kind is no collection
  for (const Event* e : {&commit, &identity}) {
    const std::string json = encode_event(*e);
    const std::string value = encode_value({*e, json, "zstd-bytes"});  // the view's bytes
    auto v = decode_value(value);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v->time_us, e->time_us);
    EXPECT_EQ(v->kind, e->kind);
    EXPECT_EQ(v->did, e->did);
    EXPECT_EQ(v->json, json);
    EXPECT_EQ(v->zstd, "zstd-bytes");
    EXPECT_EQ(v->collection.has_value(), e == &commit);
  }
  EXPECT_FALSE(decode_value("short").ok());
  std::string cut = encode_value({commit, "{}", {}});
  cut.pop_back();
  EXPECT_FALSE(decode_value(cut).ok());
  // Keys sort as (running maximum, sequence), negative times included.
  EXPECT_LT(encode_key(-1, 9), encode_key(0, 0));
  EXPECT_LT(encode_key(5, 1), encode_key(5, 2));
  EXPECT_EQ(decode_key(encode_key(-3, 42))->run_max, -3);
}

// The translator's clock steps back after 30: the cursor still finds the first entry whose
// own time_us reaches it, and from there everything follows in log order.
TEST(ReplayLog, CursorStartsAtTheFirstEventReachingItInLogOrder) {
  TempDir dir;
  auto log = open_log(dir.path() + "/made/by/open");
  ASSERT_TRUE(log);
  append_times(*log, {10, 20, 30, 15, 25, 30, 40});
  const struct {
    std::int64_t cursor;
    std::vector<std::int64_t> replayed;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), {10, 20, 30, 15, 25, 30, 40}},  // older than the oldest
      {10, {10, 20, 30, 15, 25, 30, 40}},
      {11, {20, 30, 15, 25, 30, 40}},
      {25, {30, 15, 25, 30, 40}},  // 25 itself comes after 30 in the log
      {30, {30, 15, 25, 30, 40}},  // the last time_us seen repeats, with what followed it
      {31, {40}},
      {41, {}},  // the future: nothing logged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    EXPECT_EQ(read_from(*log, c.cursor), c.replayed);
    EXPECT_EQ(read_from(*log, c.cursor, 100), c.replayed);
  }
}

TEST(ReplayLog, TrimsByAgeAndBySizeFromTheOldestEnd) {
  TempDir dir;
  auto log = open_log(dir.path());
  ASSERT_TRUE(log);
  std::vector<std::int64_t> times;
  for (std::int64_t t = 0; t < 2000; ++t) times.push_back(t);
  append_times(*log, times);

  auto removed = log->trim(500, std::numeric_limits<std::uint64_t>::max(), 1'000'000);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 500u);
  EXPECT_EQ(read_from(*log, 0, 5000).front(), 500);

  auto before = log->stats();
  ASSERT_TRUE(before.ok());
  const std::uint64_t cap = before->bytes / 2;
  ASSERT_TRUE(log->trim(std::numeric_limits<std::int64_t>::min(), cap, 1'000'000).ok());
  auto after = log->stats();
  ASSERT_TRUE(after.ok());
  EXPECT_LE(after->bytes, cap);
  EXPECT_GT(after->events, 0u);
  const auto kept = read_from(*log, 0, 5000);
  ASSERT_EQ(kept.size(), after->events);
  EXPECT_EQ(kept.back(), 1999);  // the newest stay
  EXPECT_EQ(*after->oldest_time_us, kept.front());

  // Under the cap nothing more goes.
  auto again = log->trim(std::numeric_limits<std::int64_t>::min(), cap, 1'000'000);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

TEST(ReplayLog, OpenRefusesLogsItCannotTrust) {
  {
    TempDir dir;
    std::ofstream(dir.path() + "/data.mdb") << std::string(8192, 'x');
    auto log = EventLog::open({dir.path(), 3600, 1 << 20});
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().message, "cannot open the event log at " + dir.path());
    EXPECT_EQ(log.error().causes, std::vector<std::string>{"MDB_INVALID: File is not an LMDB file"});
  }
  {
    TempDir dir;
    auto first = open_log(dir.path());
    ASSERT_TRUE(first);
    auto second = EventLog::open({dir.path(), 3600, 1 << 20});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().causes, std::vector<std::string>{"it is in use by another process"});
  }
  {
    // An entry that does not read back, at the newest end.
    TempDir dir;
    {
      auto log = open_log(dir.path());
      ASSERT_TRUE(log);
      append_times(*log, {1, 2});
      std::vector<PendingEntry> bad{{encode_key(3, 2), "not an entry"}};
      ASSERT_TRUE(log->append(bad).ok());
    }
    auto log = EventLog::open({dir.path(), 3600, 1 << 20});
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().message, "event log at " + dir.path() + " is unreadable");
    EXPECT_EQ(log.error().causes, std::vector<std::string>{"log entry too short"});
  }
}

// Every event the hub publishes is appended, or counted as missed when the writer falls
// further behind than a one-slot hub holds; sequences continue across writers, with a
// hole wherever an event was missed. A missed stretch gets one warning with its size.
TEST(ReplayWriter, AccountsForEveryPublishedEvent) {
  log::Capture capture;
  TempDir dir;
  auto log = open_log(dir.path());
  ASSERT_TRUE(log);
  append_times(*log, {1, 2, 3});  // an earlier run's entries: sequences 0 to 2

  HubEnds ends = create_hub(1);
  const std::uint64_t written0 = metrics::replay_events_written_total().get();
  const std::uint64_t missed0 = metrics::replay_writer_gap_events_total().get();
  constexpr std::uint64_t kEvents = 20000;
  {
    auto writer = LogWriter::start(*log, ends.sender, {dir.path(), 3600, std::uint64_t{1} << 30});
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    EXPECT_EQ((*writer)->origin().first_seq, 3u);
    for (std::uint64_t i = 0; i < kEvents; ++i) (void)ends.sender.send(event_at(100 + static_cast<std::int64_t>(i)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((*writer)->next_position() < (*writer)->origin().first_position + kEvents &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ((*writer)->next_position(), (*writer)->origin().first_position + kEvents);
  }
  const std::uint64_t written = metrics::replay_events_written_total().get() - written0;
  const std::uint64_t missed = metrics::replay_writer_gap_events_total().get() - missed0;
  EXPECT_EQ(written + missed, kEvents);

  std::uint64_t warned = 0;
  for (const auto& r : capture.records())
    if (r.message == "event log writer lagged, events not logged; continuing") warned += std::stoull(r.field("missed"));
  EXPECT_EQ(warned, missed);

  // What was appended sits at sequence 3 + its hub position, in hub order.
  std::string from = encode_key(std::numeric_limits<std::int64_t>::min(), 0);
  std::vector<std::uint64_t> seqs;
  auto end = log->read(from, 1 << 20, std::size_t{1} << 40, [&](const Key& k, std::string_view value) {
    auto v = decode_value(value);
    ASSERT_TRUE(v.ok());
    if (k.seq >= 3) {
      EXPECT_EQ(v->time_us, 100 + static_cast<std::int64_t>(k.seq - 3));
    }
    seqs.push_back(k.seq);
  });
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(seqs.size(), 3 + written);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

}  // namespace
