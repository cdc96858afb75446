// replay_handover_test.cpp -- a session's replay and its hand-over to the hub, in process: a
// hub, an event log with its writer and a sink standing in for the session. What is
// replayed plus what the hub hands over afterwards is every published event from the
// cursor on, once each and in order, whatever the log writer did meanwhile; a cursor
// beyond the log streams from the subscription; gaps reach the sink; and the pacing rules.
#include "ws_server/replay_phase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hub.hpp"
#include "replay/event_log.hpp"
#include "replay/writer.hpp"

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnwheel-handover-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Event event_at(std::int64_t time_us) {
  Event e;
  e.did = "did:plc:a";
  e.time_us = time_us;
  e.kind = EventKind::commit;
  e.commit = Commit{"rev", CommitOperation::create, "a.b.post", "rkey", std::nullopt, std::nullopt};
  return e;
}

std::int64_t time_of(std::string_view json) {
  const auto at = json.find("\"time_us\":");
  return at == std::string_view::npos ? -1 : std::stoll(std::string(json.substr(at + 10)));
}

// The session stand-in: keeps the time_us of every message it is sent (server frames,
// unmasked text) and the gaps it is told of.
class RecordingSink final : public ReplaySink {
 public:
  const Subscription& subscription() const override { return subscription_; }
  asio::awaitable<std::optional<Ending>> send(const Batch& batch, const Region& region) override {
    std::string_view bytes = batch.bytes(region);
    while (!bytes.empty()) {
      std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7F, header = 2;
      if (length == 126) {
        length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 8) | static_cast<unsigned char>(bytes[3]);
        header = 4;
      }
      sent.push_back(time_of(bytes.substr(header, length)));
      bytes.remove_prefix(header + length);
    }
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<Ending>> between_turns() override { co_return std::nullopt; }
  void lagged(std::uint64_t count) override { gaps += count; }

  std::vector<std::int64_t> sent;
  std::uint64_t gaps = 0;

 private:
  Subscription subscription_{WantedSet{}, WantedSet{}, false};
};

// A hub, a log (with `earlier` entries of an earlier run) and the writer logging the hub.
struct Logged {
  explicit Logged(const std::vector<std::int64_t>& earlier = {}) {
    auto opened = replay::EventLog::open({dir.path(), std::uint64_t{1} << 40, std::uint64_t{1} << 30});
    EXPECT_TRUE(opened.ok());
    log = std::move(opened).value();
    std::vector<replay::PendingEntry> entries;
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      const Event e = event_at(earlier[i]);
      entries.push_back({replay::encode_key(earlier[i], i), replay::encode_value({e, encode_event(e), {}})});
    }
    if (!entries.empty()) {
      EXPECT_TRUE(log->append(entries).ok());
    }
    auto started = replay::LogWriter::start(*log, hub.sender, {dir.path(), std::uint64_t{1} << 40, std::uint64_t{1} << 30});
    EXPECT_TRUE(started.ok());
    writer = std::move(started).value();
  }
  void publish(std::int64_t time_us) { (void)hub.sender.send(event_at(time_us)); }
  // Waits until the writer has dealt with every event published so far.
  void await_logged() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (writer->next_position() < hub.sender.subscribe().position() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(writer->next_position(), hub.sender.subscribe().position());
  }
  // Runs one replay to its end on a context of its own.
  std::variant<Handover, Ending> replay(std::int64_t cursor, std::uint64_t subscribed, RecordingSink& sink) {
    asio::io_context io;
    ReplayStop stop;
    ReplaySource source{log.get(), writer.get(), {}};
    auto done = asio::co_spawn(io, replay_from_log(source, counts, cursor, subscribed, sink, stop), asio::use_future);
    io.run();
    return done.get();
  }
  // The time_us of the events the hub hands over from `position`, until none is ready.
  std::vector<std::int64_t> live_from(std::uint64_t position) {
    std::vector<std::int64_t> out;
    HubReceiver rx = hub.sender.subscribe_at(position);
    while (auto next = rx.try_recv()) {
      auto* ev = std::get_if<EventRef>(&*next);
      EXPECT_NE(ev, nullptr) << "no lag, no close";
      if (ev) out.push_back((*ev)->event.time_us);
    }
    return out;
  }

  TempDir dir;
  HubEnds hub = create_hub(4096);
  std::unique_ptr<replay::EventLog> log;
  std::unique_ptr<replay::LogWriter> writer;
  SessionCounts counts;
};

std::vector<std::int64_t> counting(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t t = from; t < to; ++t) v.push_back(t);
  return v;
}

// Events keep coming while the replay reads the log in turns: whatever the log writer had
// appended by each read, the replayed events and the live ones after the hand-over are
// together every event from the cursor on, in order, none twice.
TEST(ReplayHandover, ReplayedPlusLiveIsEveryEventFromTheCursorOnce) {
  Logged l;
  for (int i = 0; i < 1000; ++i) l.publish(1000 + i);
  l.await_logged();
  RecordingSink sink;
  std::thread more([&] {
    for (int i = 1000; i < 1500; ++i) l.publish(1000 + i);
  });
  const auto result = l.replay(1300, 0, sink);
  more.join();
  ASSERT_TRUE(std::holds_alternative<Handover>(result));
  const Handover& handover = std::get<Handover>(result);
  EXPECT_EQ(handover.replayed, sink.sent.size());
  std::vector<std::int64_t> all = sink.sent;
  for (std::int64_t t : l.live_from(handover.position)) all.push_back(t);
  EXPECT_EQ(all, counting(1300, 2500));
  EXPECT_EQ(sink.gaps, 0u);
}

// A log whose entries are all an earlier run's: the replay sends them from the cursor and
// hands over at the writer's progress, so that everything this run publishes comes live.
TEST(ReplayHandover, LogHoldingNothingOfThisRunHandsOverAtTheWritersProgress) {
  Logged l({10, 20, 30, 40});
  RecordingSink sink;
  const auto result = l.replay(20, 0, sink);
  ASSERT_TRUE(std::holds_alternative<Handover>(result));
  EXPECT_EQ(sink.sent, (std::vector<std::int64_t>{20, 30, 40}));
  for (int i = 0; i < 5; ++i) l.publish(100 + i);
  EXPECT_EQ(l.live_from(std::get<Handover>(result).position), counting(100, 105));
}

// A cursor beyond the log's newest entry means "from now": the event published right after
// the subscription is delivered whether the log writer appended it before the replay's
// read or not (it is below the cursor either way).
TEST(ReplayHandover, CursorBeyondTheLogStreamsFromTheSubscriptionWhateverTheWriterDid) {
  for (const bool logged_first : {true, false}) {
    SCOPED_TRACE(logged_first ? "appended before the read" : "appended after the read");
    Logged l;
    for (int i = 0; i < 10; ++i) l.publish(1000 + i);
    l.await_logged();
    const std::uint64_t subscribed = l.hub.sender.subscribe().position();
    const std::int64_t cursor = 1000 + 3'600'000'000;  // an hour ahead
    RecordingSink sink;
    std::variant<Handover, Ending> result;
    if (logged_first) {
      l.publish(1010);
      l.await_logged();
      result = l.replay(cursor, subscribed, sink);
    } else {
      result = l.replay(cursor, subscribed, sink);
      l.publish(1010);
      l.await_logged();
    }
    ASSERT_TRUE(std::holds_alternative<Handover>(result));
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_EQ(std::get<Handover>(result).position, subscribed);
    EXPECT_EQ(l.live_from(std::get<Handover>(result).position), (std::vector<std::int64_t>{1010}));
  }
  // Within the log the cursor keeps its meaning: nothing below it, from the log or live.
  Logged l;
  for (int i = 0; i < 10; ++i) l.publish(1000 + i);
  l.await_logged();
  RecordingSink sink;
  const auto result = l.replay(1009, 0, sink);
  ASSERT_TRUE(std::holds_alternative<Handover>(result));
  EXPECT_EQ(sink.sent, (std::vector<std::int64_t>{1009}));
  EXPECT_TRUE(l.live_from(std::get<Handover>(result).position).empty());
}

// Damaged entries the replay passes over reach the sink as a gap, the one way a session
// notes one (and with it the subscriber log's count).
TEST(ReplayHandover, DamagedEntriesReachTheSinkAsAGap) {
  Logged l;
  for (int i = 0; i < 100; ++i) l.publish(1000 + i);
  l.await_logged();
  l.writer.reset();  // the files stay as they are from here
  // Damage one entry in the middle of the only segment: the replay passes over it and the
  // entries up to the next index point.
  std::string segment;
  for (const auto& e : std::filesystem::directory_iterator(l.dir.path()))
    if (e.path().extension() == ".seg") segment = e.path().string();
  ASSERT_FALSE(segment.empty());
  const auto size = std::filesystem::file_size(segment);
  {
    std::fstream f(segment, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put('\x5a');
  }
  auto started = replay::LogWriter::start(*l.log, l.hub.sender, {l.dir.path(), std::uint64_t{1} << 40, std::uint64_t{1} << 30});
  ASSERT_TRUE(started.ok());
  l.writer = std::move(started).value();
  RecordingSink sink;
  const auto result = l.replay(0, 0, sink);
  ASSERT_TRUE(std::holds_alternative<Handover>(result));
  EXPECT_GT(sink.gaps, 0u);
  EXPECT_EQ(sink.sent.size() + sink.gaps, 100u) << "every entry either sent or counted as a gap";
}

TEST(ReplayPacing, PauseAfterAndWriteCost) {
  using D = std::chrono::steady_clock::duration;
  struct Case {
    std::int64_t running, replaying;
    D work, pause;
  } cases[] = {
      {1, 1, 100us, D{}},          // only replays: flat out
      {5, 5, 100us, D{}},
      {2, 1, 100us, 100us},        // one replay beside a live session: half a worker
      {10, 3, 100us, 500us},       // three replays share half a worker: (2n - 1) w
      {4, 0, 100us, 100us},        // counted as one while its own count is not in yet
  };
  for (const Case& c : cases) {
    SessionCounts counts;
    counts.running = c.running;
    counts.replaying = c.replaying;
    EXPECT_EQ(pause_after(counts, c.work), c.pause) << c.running << " running, " << c.replaying << " replaying";
  }
  EXPECT_EQ(write_cost(30us, 20us), D(30us)) << "a write that kept up counts for what it took";
  EXPECT_EQ(write_cost(5ms, 20us), D(40us)) << "beyond twice the reading it was waiting";
}

}  // namespace
}  // namespace tarnwheel
