// fleet_redis_test.cpp -- a fleet writer and reader in one process against a redis-server
// this test starts on a Unix socket: the reader's log equals the writer's entry for entry
// and byte for byte, a jump in the stream reaches the reader's subscribers as a gap, a
// Redis restarted empty is healed from the writer's log, and a reader without news is
// stale. Skips when redis-server is not installed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "child_process.hpp"
#include "fleet/publisher.hpp"
#include "fleet/reader.hpp"
#include "fleet/redis_link.hpp"
#include "hub.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "replay/event_log.hpp"
#include "replay/writer.hpp"
#include "temp_dir.hpp"
#include "ws_server/replay_phase.hpp"

namespace tarnwheel::fleet {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string redis_server() {
  for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// A redis-server on a socket in `dir`, without persistence: a restart starts it empty.
class Redis {
 public:
  explicit Redis(const std::string& dir) : dir_(dir), socket_(dir + "/redis.sock") { start(); }
  void start() {
    child_.reset();
    std::filesystem::remove(socket_);
    child_ = std::make_unique<testing::Child>(
        std::vector<std::string>{redis_server(), "--port", "0", "--unixsocket", socket_, "--save", "", "--appendonly",
                                 "no", "--dir", dir_},
        dir_ + "/redis.out", dir_ + "/redis.err");
    EXPECT_TRUE(eventually([&] { return run({"PING"}) == "PONG"; })) << "redis-server did not start";
  }
  void stop() { child_.reset(); }
  // SIGSTOP / SIGCONT: a Redis that holds its replies (connections stay open).
  void pause(bool paused) { ::kill(child_->pid(), paused ? SIGSTOP : SIGCONT); }
  // One command's reply as text (an integer in decimal); "" when there is none.
  std::string run(std::vector<std::string_view> args) {
    FleetOptions o;
    o.redis = "unix:" + socket_;
    RedisLink link(o, 2s);
    if (!link.connect()) return {};
    auto r = link.command(args);
    if (!r) return {};
    if ((*r)->type == REDIS_REPLY_INTEGER) return std::to_string((*r)->integer);
    return std::string(reply_text(**r));
  }
  FleetOptions options(std::string role) const {
    FleetOptions o;
    o.role = std::move(role);
    o.redis = "unix:" + socket_;
    o.stale_after_ms = 600;
    return o;
  }

 private:
  std::string dir_, socket_;
  std::unique_ptr<testing::Child> child_;
};

Event event(std::int64_t i) {
  Event e;
  e.did = "did:plc:" + std::to_string(i % 7);
  e.time_us = 1'700'000'000'000'000 + i * 1000;
  e.kind = EventKind::commit;
  e.commit = Commit{"rev", CommitOperation::create, i % 3 == 0 ? "a.b.like" : "a.b.post", "k" + std::to_string(i),
                    std::nullopt, std::nullopt};
  return e;
}

replay::ReplayOptions log_options(const std::string& path) {
  replay::ReplayOptions o;
  o.path = path;
  o.retention_seconds = std::uint64_t{1} << 40;  // the test's time_us are old: keep them
  return o;
}

// A writer: its log, its hub, the log writer and the publisher that follows the log.
struct Writer {
  Writer(const std::string& path, const FleetOptions& options) : hub(create_hub(4096).sender) {
    log = std::move(replay::EventLog::open(log_options(path))).value();
    publisher = std::move(Publisher::start(*log, options)).value();
    writer = std::move(replay::LogWriter::start(*log, hub, log_options(path),
                                                replay::LogFollower{[p = publisher.get()](std::span<replay::PendingEntry> e) { p->appended(e); }}))
                 .value();
  }
  ~Writer() {
    writer.reset();
    publisher.reset();
  }
  void send(std::int64_t from, std::int64_t to) {
    for (std::int64_t i = from; i < to; ++i) hub.send(event(i));
  }
  std::uint64_t logged() const { return log->size().events; }
  HubSender hub;
  std::unique_ptr<replay::EventLog> log;
  std::unique_ptr<Publisher> publisher;
  std::unique_ptr<replay::LogWriter> writer;
};

struct Node {
  Node(const std::string& path, const FleetOptions& options) : hub(create_hub(4096).sender) {
    log = std::move(replay::EventLog::open(log_options(path))).value();
    live = hub.subscribe();
    reader = std::move(Reader::start(*log, hub, log_options(path), options)).value();
  }
  std::optional<replay::Key> newest() const { return log->stats()->last; }
  HubSender hub;
  std::unique_ptr<replay::EventLog> log;
  HubReceiver live;  // a subscriber streaming live from the start
  std::unique_ptr<Reader> reader;
};

using Entries = std::vector<std::pair<replay::Key, std::string>>;
Entries entries(const replay::EventLog& log) {
  Entries out;
  replay::ReadPosition from(replay::Key{std::numeric_limits<std::int64_t>::min(), 0});
  for (;;) {
    auto end = log.read(from, 4096, 1 << 24, [&](const replay::Key& k, std::string_view v) { out.emplace_back(k, v); });
    if (!end || end->at_end) return out;
  }
}

class FleetRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    if (redis_server().empty()) GTEST_SKIP() << "redis-server is not installed (scripts/setup test installs it)";
    // As the daemon does first thing: a write to a connection Redis closed must fail, not
    // end the process.
    std::signal(SIGPIPE, SIG_IGN);
    redis.emplace(dir.path);
  }
  testing::TempDir dir{"tarnwheel-fleet"};
  std::optional<Redis> redis;
};

TEST_F(FleetRedis, ReaderLogEqualsWritersAndItsSubscribersGetEveryEvent) {
  Writer w(dir.path + "/w", redis->options("writer"));
  Node r(dir.path + "/r", redis->options("reader"));
  w.send(0, 3000);
  ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 2999; }));
  EXPECT_TRUE(eventually([&] { return !r.reader->unhealthy(); })) << *r.reader->unhealthy();
  const Entries written = entries(*w.log);
  ASSERT_EQ(written.size(), 3000u);
  EXPECT_TRUE(written == entries(*r.log)) << "the reader's log differs from the writer's";
  // The live subscriber got every event, its JSON as the writer logged it.
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto got = r.live.try_recv();
    ASSERT_TRUE(got && std::holds_alternative<EventRef>(*got)) << i;
    auto view = replay::decode_value(written[i].second);
    ASSERT_TRUE(view.ok());
    ASSERT_EQ(*std::get<EventRef>(*got)->json(), view->json) << i;
    EXPECT_EQ(std::get<EventRef>(*got)->event.did, view->did);
  }
}

// A reader away while the stream was trimmed past its position: the jump is logged with
// its ends, counted, and met by its live subscribers as a lag of exactly the lost entries.
TEST_F(FleetRedis, ReaderReportsAJumpInTheStream) {
  Writer w(dir.path + "/w", redis->options("writer"));
  {
    Node r(dir.path + "/r", redis->options("reader"));
    w.send(0, 100);
    ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 99; }));
  }
  w.send(100, 400);
  ASSERT_TRUE(eventually([&] { return redis->run({"XLEN", "tarnwheel:events"}) == "400"; }));
  EXPECT_EQ(redis->run({"XTRIM", "tarnwheel:events", "MAXLEN", "50"}), "350");  // seqs 350.. stay
  const std::uint64_t gaps = metrics::fleet_gaps_total().get();
  const std::uint64_t gap_events = metrics::fleet_gap_events_total().get();
  log::Capture capture;
  Node r(dir.path + "/r", redis->options("reader"));
  ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 399; }));
  EXPECT_EQ(metrics::fleet_gaps_total().get() - gaps, 1u);
  EXPECT_EQ(metrics::fleet_gap_events_total().get() - gap_events, 250u);
  const auto records = capture.records();
  const auto it = std::find_if(records.begin(), records.end(), [](const log::CapturedRecord& c) {
    return c.message == "fleet stream gap, entries lost; continuing";
  });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->level, log::Level::error);
  EXPECT_EQ(it->target, "tarnwheel_server::fleet");
  EXPECT_EQ(it->field("from"), "99");
  EXPECT_EQ(it->field("to"), "350");
  EXPECT_EQ(it->field("missed"), "250");
  auto first = r.live.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
  EXPECT_EQ(std::get<Lagged>(*first).count, 250u);
  // A replay that ends at the entry before the jump hands over to the gap, not past it.
  replay::ReadEnd end;
  end.at_end = true;
  end.last_in_log = replay::Key{1'700'000'000'000'000 + 99 * 1000, 99};
  EXPECT_EQ(r.reader->positions().handover(end, r.reader->positions().next_position()), r.live.position() - 1);
}

// A reader restarted over its own log: a replay that ends at an entry of the earlier run
// hands over to this run's first event, and one that ends at an entry of this run right
// after it, so nothing the hub holds is sent a second time.
TEST_F(FleetRedis, ReaderRestartedHandsOverAfterItsNewestEntry) {
  Writer w(dir.path + "/w", redis->options("writer"));
  {
    Node r(dir.path + "/r", redis->options("reader"));
    w.send(0, 100);
    ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 99; }));
  }
  w.send(100, 300);
  ASSERT_TRUE(eventually([&] { return redis->run({"XLEN", "tarnwheel:events"}) == "300"; }));
  Node r(dir.path + "/r", redis->options("reader"));
  const std::uint64_t first = r.live.position();
  ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 299; }));
  const Entries logged = entries(*r.log);
  ASSERT_EQ(logged.size(), 300u);
  const HubPositions& positions = r.reader->positions();
  const struct {
    std::size_t last;  // the index in the log of the replay's last entry
    std::uint64_t handover;
  } cases[] = {{0, first}, {99, first}, {100, first + 1}, {250, first + 151}, {299, first + 200}};
  for (const auto& c : cases) {
    replay::ReadEnd end;
    end.at_end = true;
    end.last_in_log = logged[c.last].first;
    EXPECT_EQ(positions.handover(end, positions.next_position()), c.handover) << "log entry " << c.last;
  }
  // The hub holds this run's events at exactly those positions.
  for (std::size_t i = 100; i < 300; ++i) {
    auto got = r.live.try_recv();
    ASSERT_TRUE(got && std::holds_alternative<EventRef>(*got)) << i;
    ASSERT_EQ(*std::get<EventRef>(*got)->json(), replay::decode_value(logged[i].second)->json) << i;
  }
}

// Once stop() returns the reader sends nothing more into its hub (the daemon stops it
// before the sessions its sends wake are destroyed), what it published is in its log, and
// its positions stay readable for the replays still running.
TEST_F(FleetRedis, ReaderSendsNothingAfterStop) {
  Writer w(dir.path + "/w", redis->options("writer"));
  Node r(dir.path + "/r", redis->options("reader"));
  const auto end = [&] { return r.hub.subscribe().position(); };  // the hub's next position
  w.send(0, 2000);
  ASSERT_TRUE(eventually([&] { return end() > r.live.position() + 100; }));
  r.reader->stop();
  const std::uint64_t sent = end();
  EXPECT_EQ(r.reader->positions().next_position(), sent);
  ASSERT_TRUE(r.newest());
  EXPECT_EQ(r.newest()->seq + 1, sent - r.live.position()) << "published but not logged";
  w.send(2000, 2100);
  ASSERT_TRUE(eventually([&] { return redis->run({"XLEN", "tarnwheel:events"}) == "2100"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(end(), sent);
  r.reader->stop();  // again: nothing to do
}

// A Redis that stops answering for a while (connections open, within the command
// timeout): the log writer's hand-over queue overflows, and the publisher reads what it
// refused from the log; the stream ends up with every entry once, in order.
TEST_F(FleetRedis, WriterReadsTheLogWhenItsQueueOverflowed) {
  Writer w(dir.path + "/w", redis->options("writer"));
  Node r(dir.path + "/r", redis->options("reader"));
  w.send(0, 100);
  ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 99; }));
  const std::uint64_t again = metrics::fleet_reappended_total().get();
  log::Capture capture;
  redis->pause(true);
  for (std::int64_t i = 100; i < 12100; i += 1000) {  // beyond the queue's 8192 entries
    w.send(i, i + 1000);
    ASSERT_TRUE(eventually([&] { return w.logged() == static_cast<std::uint64_t>(i + 1000); }));
  }
  redis->pause(false);
  ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 12099; }));
  w.send(12100, 12200);  // and live again afterwards
  ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 12199; }));
  EXPECT_EQ(capture.count("fleet writer behind the event log, reading it"), 1u);
  EXPECT_EQ(redis->run({"XLEN", "tarnwheel:events"}), "12200");
  EXPECT_EQ(metrics::fleet_reappended_total().get(), again);
  EXPECT_TRUE(entries(*w.log) == entries(*r.log));
}

// A replay's stand-in for a session: the time_us of every message it is sent.
class RecordingSink final : public ReplaySink {
 public:
  const Subscription& subscription() const override { return subscription_; }
  boost::asio::awaitable<std::optional<Ending>> send(const Batch& batch, const Region& region) override {
    std::string_view bytes = batch.bytes(region);
    while (!bytes.empty()) {
      std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7F, header = 2;
      if (length == 126) {
        length = (std::size_t{static_cast<unsigned char>(bytes[2])} << 8) | static_cast<unsigned char>(bytes[3]);
        header = 4;
      }
      const std::string_view json = bytes.substr(header, length);
      const auto at = json.find("\"time_us\":");
      sent.push_back(at == std::string_view::npos ? -1 : std::stoll(std::string(json.substr(at + 10))));
      bytes.remove_prefix(header + length);
    }
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<Ending>> between_turns() override { co_return std::nullopt; }
  void lagged(std::uint64_t) override {}
  std::vector<std::int64_t> sent;

 private:
  Subscription subscription_{WantedSet{}, WantedSet{}, false};
};

// A cursor beyond a reader's log: held while the reader may only be behind. Redis holding
// back the entries, the hold ends after stale_after_ms and streams from the subscription;
// entries arriving during the hold are replayed from the cursor, with the hand-over right
// after them; a cursor beyond the writer's log too streams from the subscription once
// heartbeats show it.
TEST_F(FleetRedis, CursorBeyondAReadersLogIsHeldUntilItCatchesUp) {
  Writer w(dir.path + "/w", redis->options("writer"));
  Node r(dir.path + "/r", redis->options("reader"));
  const auto end = [&] { return r.hub.subscribe().position(); };
  w.send(0, 100);
  ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 99; }));
  ASSERT_TRUE(eventually([&] { return r.reader->positions().front() == event(99).time_us; }));
  SessionCounts counts;
  const auto replay = [&](std::int64_t cursor, RecordingSink& sink) {
    boost::asio::io_context io;
    ReplayStop stop;
    const ReplaySource source{r.log.get(), nullptr, {}, &r.reader->positions(),
                              std::chrono::milliseconds(redis->options("reader").stale_after_ms)};
    auto done = boost::asio::co_spawn(io, replay_from_log(source, counts, cursor, end(), sink, stop),
                                      boost::asio::use_future);
    io.run();
    return done.get();
  };

  redis->pause(true);
  w.send(100, 200);
  ASSERT_TRUE(eventually([&] { return w.logged() == 200; }));
  {
    RecordingSink sink;
    const std::uint64_t subscribed = end();
    auto out = replay(event(150).time_us, sink);  // the reader never gets it: the bound
    ASSERT_TRUE(std::holds_alternative<Handover>(out));
    EXPECT_EQ(std::get<Handover>(out).position, subscribed);
    EXPECT_TRUE(sink.sent.empty());
  }
  {
    RecordingSink sink;
    std::thread resume([&] {
      std::this_thread::sleep_for(100ms);
      redis->pause(false);
    });
    auto out = replay(event(150).time_us, sink);
    resume.join();
    ASSERT_TRUE(std::holds_alternative<Handover>(out));
    EXPECT_FALSE(sink.sent.empty());
    // Replayed, then live from the hand-over: every event from the cursor on, once.
    ASSERT_TRUE(eventually([&] { return r.newest()->seq == 199; }));
    std::vector<std::int64_t> got = sink.sent, want;
    HubReceiver live = r.hub.subscribe_at(std::get<Handover>(out).position);
    while (auto next = live.try_recv()) {
      ASSERT_TRUE(std::holds_alternative<EventRef>(*next));
      got.push_back(std::get<EventRef>(*next)->event.time_us);
    }
    for (std::int64_t i = 150; i < 200; ++i) want.push_back(event(i).time_us);
    EXPECT_EQ(got, want);
  }
  {
    RecordingSink sink;
    const std::uint64_t subscribed = end();
    auto out = replay(event(199).time_us + 3'600'000'000LL, sink);  // an hour beyond the fleet
    ASSERT_TRUE(std::holds_alternative<Handover>(out));
    EXPECT_EQ(std::get<Handover>(out).position, subscribed);
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_GE(r.reader->positions().beats(), 2u);
  }
}

// Redis restarted empty: the writer reconnects, finds the stream empty and appends it again
// from its log, so a reader that starts afterwards has every entry and no gap.
TEST_F(FleetRedis, WriterHealsAStreamRestartedEmpty) {
  const std::uint64_t appended = metrics::fleet_appended_total().get();
  Writer w(dir.path + "/w", redis->options("writer"));
  w.send(0, 1000);
  // Redis holds all 1,000 and the writer has read every acknowledgement: these are the
  // entries it knows Redis had, and will count as appended again. (Waiting for the stream
  // alone would leave a slow writer with replies unread when Redis goes.)
  ASSERT_TRUE(eventually([&] {
    return redis->run({"XLEN", "tarnwheel:events"}) == "1000" && metrics::fleet_appended_total().get() - appended == 1000;
  }));
  const std::uint64_t again = metrics::fleet_reappended_total().get();
  redis->stop();
  w.send(1000, 1200);  // Redis down: intake, log and subscribers go on
  ASSERT_TRUE(eventually([&] { return w.logged() == 1200; }));
  redis->start();
  ASSERT_TRUE(eventually([&] { return redis->run({"XLEN", "tarnwheel:events"}) == "1200"; }));
  EXPECT_EQ(metrics::fleet_reappended_total().get() - again, 1000u);
  const std::uint64_t gaps = metrics::fleet_gaps_total().get();
  Node r(dir.path + "/r", redis->options("reader"));
  w.send(1200, 1300);
  ASSERT_TRUE(eventually([&] { return r.newest() && r.newest()->seq == 1299; }));
  EXPECT_EQ(metrics::fleet_gaps_total().get(), gaps);
  EXPECT_TRUE(entries(*w.log) == entries(*r.log));
}

// /health's reasons: catching up or fine while news comes, stale once the writer is gone
// for stale_after_ms, unreachable while Redis is down; fine again when news resumes.
TEST_F(FleetRedis, ReaderHealthFollowsTheStream) {
  std::optional<Writer> w;
  w.emplace(dir.path + "/w", redis->options("writer"));
  Node r(dir.path + "/r", redis->options("reader"));
  w->send(0, 10);
  ASSERT_TRUE(eventually([&] { return !r.reader->unhealthy(); }));
  // Quiet but beating: still fresh well past stale_after_ms.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(r.reader->unhealthy(), std::nullopt);
  w.reset();
  EXPECT_TRUE(eventually([&] { return r.reader->unhealthy() == std::optional<std::string_view>("fleet stream stale"); }));
  redis->stop();
  EXPECT_TRUE(
      eventually([&] { return r.reader->unhealthy() == std::optional<std::string_view>("fleet redis unreachable"); }));
  redis->start();
  w.emplace(dir.path + "/w", redis->options("writer"));
  w->send(10, 20);
  EXPECT_TRUE(eventually([&] { return !r.reader->unhealthy() && r.newest()->seq == 19; }));
}

}  // namespace
}  // namespace tarnwheel::fleet
