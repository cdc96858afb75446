// ipc_client_test.cpp -- the translator client against a translator the test plays itself.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub.hpp"
#include "ipc_client.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "ws_server/server.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"
#include "translator_peer.hpp"

using namespace tarnwheel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kConnected = "connected to translator";
constexpr std::string_view kClosedCleanly = "translator IPC closed cleanly, reconnecting";
constexpr std::string_view kConnectFailed = "translator IPC connect failed, retrying after backoff";
constexpr std::string_view kUnreachable =
    "translator IPC unreachable \xE2\x80\x94 is the translator running and RuntimeDirectory preserved?";
constexpr std::string_view kUndecodable = "failed to deserialise event from IPC";
constexpr auto kWait = 20s;  // generous: the machine may be loaded

using tarnwheel::testing::TempDir;

using tarnwheel::testing::TranslatorPeer;
using tarnwheel::testing::unix_address;

// Every test plays the translator on a socket in a folder of its own (`path`), listening
// or not as the test needs; `dir` holds whatever else the test makes.
class IpcClient : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string path = dir.path + "/translator.sock";
  TranslatorPeer translator{path};

  void listen(int backlog = 8) { ASSERT_TRUE(translator.listen(backlog)) << std::strerror(errno); }
  // Accepts the client's next connection; fails the test after kWait.
  void accept() { ASSERT_TRUE(translator.accept(kWait)) << "client never connected"; }
  void write_raw(std::string_view bytes) { ASSERT_TRUE(translator.write_raw(bytes)) << std::strerror(errno); }
  static std::string frame(std::string_view payload) { return TranslatorPeer::frame(payload); }
};

// The client task on a runtime of its own, dropped (as at shutdown) on destruction.
// `connected()` is what the client reports through its link.
class ClientRun {
 public:
  ClientRun(std::string path, HubSender hub, BackoffPolicy policy = {}, metrics::Gauge* mirror = nullptr)
      : link_(std::make_shared<TranslatorLink>(mirror)) {
    boost::asio::co_spawn(runtime_.context(), run_translator_client(std::move(path), std::move(hub), link_, policy),
                          [](std::exception_ptr, Result<void>) {});
  }
  bool connected() const { return link_->connected(); }
  std::shared_ptr<const TranslatorLink> link() const { return link_; }

 private:
  std::shared_ptr<TranslatorLink> link_;
  Runtime runtime_{1};
};

// A hub whose first receiver has been released, so it starts without receivers.
HubSender hub_without_receivers() {
  HubEnds ends = create_hub(1024);
  { [[maybe_unused]] HubReceiver dropped = std::move(ends.receiver); }
  return std::move(ends.sender);
}

std::string event_json(int i) {
  return "{\"did\":\"did:plc:test" + std::to_string(i) + "\",\"time_us\":" + std::to_string(i) +
         ",\"kind\":\"commit\"}";
}

// The time_us of the next `n` events the receiver gets, waiting up to kWait in all.
std::vector<std::int64_t> receive(HubReceiver& rx, std::size_t n) {
  std::vector<std::int64_t> got;
  const auto deadline = Clock::now() + kWait;
  while (got.size() < n && Clock::now() < deadline) {
    std::optional<RecvOutcome> o = rx.try_recv();
    if (!o) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (auto* ev = std::get_if<EventRef>(&*o)) got.push_back((*ev)->event.time_us);
  }
  return got;
}

bool is_failure(const log::CapturedRecord& r) { return r.message == kConnectFailed || r.message == kUnreachable; }

std::vector<log::CapturedRecord> failures(const log::Capture& cap) {
  std::vector<log::CapturedRecord> out;
  for (auto& r : cap.records())
    if (is_failure(r)) out.push_back(r);
  return out;
}

// Waits until `cap` holds `n` records with `message`.
bool wait_count(const log::Capture& cap, std::string_view message, std::size_t n) {
  const auto deadline = Clock::now() + kWait;
  while (cap.count(message) < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool wait_failures(const log::Capture& cap, std::size_t n) {
  const auto deadline = Clock::now() + kWait;
  while (failures(cap).size() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST_F(IpcClient, StreamsEventsInOrderAndSkipsUndecodablePayloads) {
  listen();
  log::Capture cap;
  HubSender hub = hub_without_receivers();
  HubReceiver rx = hub.subscribe();
  ClientRun client(path, hub);
  accept();
  ASSERT_TRUE(wait_count(cap, kConnected, 1));
  EXPECT_TRUE(client.connected());
  auto connected = cap.records();
  EXPECT_EQ(connected[0].target, "tarnwheel_server::ipc_client");
  EXPECT_EQ(connected[0].level, log::Level::info);
  EXPECT_EQ(connected[0].fields, (decltype(connected[0].fields){{"path", path}}));

  // 200 events in one burst, with an undecodable `{}` after the 100th.
  std::string burst;
  for (int i = 0; i < 200; ++i) {
    burst += frame(event_json(i));
    if (i == 99) burst += frame("{}");
  }
  write_raw(burst);

  std::vector<std::int64_t> expected(200);
  for (int i = 0; i < 200; ++i) expected[std::size_t(i)] = i;
  EXPECT_EQ(receive(rx, 200), expected);
  ASSERT_EQ(cap.count(kUndecodable), 1u);
  for (const auto& r : cap.records()) {
    if (r.message != kUndecodable) continue;
    EXPECT_EQ(r.level, log::Level::error);
    EXPECT_EQ(r.target, "tarnwheel_server::ipc_client");
    EXPECT_THAT(r.field("err"), ::testing::StartsWith("missing field `did`"));
  }
  // The connection survived the bad payload: no failure, no reconnect.
  EXPECT_TRUE(failures(cap).empty());
  EXPECT_EQ(cap.count(kConnected), 1u);
}

// Wake-ups within a burst are coalesced; a receiver that waits (as sessions do) must still
// get every event promptly when the burst ends in an undecodable frame or in a frame whose
// rest has not arrived yet.
TEST_F(IpcClient, WaitingReceiverGetsEveryEventOfABurst) {
  listen();
  log::Capture cap;
  HubSender hub = hub_without_receivers();

  boost::asio::io_context rx_io;
  std::atomic<std::int64_t> received{0};
  std::vector<std::int64_t> order;
  boost::asio::co_spawn(
      rx_io,
      [&, rx = hub.subscribe()]() mutable -> boost::asio::awaitable<void> {
        for (;;) {
          RecvOutcome o = co_await rx.recv();
          if (auto* ev = std::get_if<EventRef>(&o)) order.push_back((*ev)->event.time_us);
          received = std::int64_t(order.size());
        }
      },
      [](std::exception_ptr) {});
  std::thread rx_thread([&] { rx_io.run(); });
  auto wait_received = [&](std::int64_t n) {
    const auto deadline = Clock::now() + kWait;
    while (received < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return received.load();
  };

  ClientRun client(path, hub);
  accept();
  ASSERT_TRUE(wait_count(cap, kConnected, 1));

  std::string burst;
  for (int i = 0; i < 100; ++i) burst += frame(event_json(i));
  write_raw(burst + frame("{}"));
  EXPECT_EQ(wait_received(100), 100) << "burst ending in an undecodable frame";

  const std::string split = frame(event_json(150));
  burst.clear();
  for (int i = 100; i < 150; ++i) burst += frame(event_json(i));
  write_raw(burst + split.substr(0, 10));
  EXPECT_EQ(wait_received(150), 150) << "burst ending in a partial frame";
  write_raw(split.substr(10));
  EXPECT_EQ(wait_received(151), 151);

  rx_io.stop();
  rx_thread.join();
  std::vector<std::int64_t> expected(151);
  for (int i = 0; i < 151; ++i) expected[std::size_t(i)] = i;
  EXPECT_EQ(order, expected);
}

TEST_F(IpcClient, EventsWithoutReceiversAreNotDeliveredLater) {
  listen();
  log::Capture cap;
  HubSender hub = hub_without_receivers();
  ClientRun client(path, hub);
  accept();

  // Frames are handled in order, so once the `{}` is logged the events before it are gone.
  write_raw(frame(event_json(1000)) + frame(event_json(1001)) +
                       frame("{}"));
  ASSERT_TRUE(wait_count(cap, kUndecodable, 1));

  HubReceiver rx = hub.subscribe();
  write_raw(frame(event_json(1)) + frame(event_json(2)));
  EXPECT_EQ(receive(rx, 2), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(rx.try_recv().has_value());
}

// A clean close is followed by a 0.5 s pause and starts the count afresh.
TEST_F(IpcClient, CleanCloseResetsCountAndBackoff) {
  log::Capture cap;
  ClientRun client(path, hub_without_receivers());

  ASSERT_TRUE(wait_failures(cap, 1));  // nobody listening yet
  EXPECT_FALSE(client.connected());
  listen();
  accept();
  ASSERT_TRUE(wait_count(cap, kConnected, 1));
  translator.stop_listening();
  write_raw(frame(event_json(1)) + std::string("\x05\x00", 2));  // half a prefix
  translator.close_connection();

  ASSERT_TRUE(wait_count(cap, kClosedCleanly, 1));
  const auto closed_at = Clock::now();
  ASSERT_TRUE(wait_failures(cap, 2));
  const auto retried_after = Clock::now() - closed_at;

  auto f = failures(cap);
  EXPECT_EQ(f[0].field("consecutive_failures"), "1");
  EXPECT_EQ(f[1].field("consecutive_failures"), "1");
  EXPECT_EQ(f[1].level, log::Level::warn);
  for (const auto& r : cap.records())
    if (r.message == kClosedCleanly) {
      EXPECT_EQ(r.level, log::Level::warn);
      EXPECT_TRUE(r.fields.empty());
    }
  // The pause after the close was the initial 0.5 s, not the 1 s that would follow failure 1.
  EXPECT_GE(retried_after, 450ms);
  EXPECT_LT(retried_after, 950ms);
}

// /health tells the truth from the moment a connection ends, cleanly or broken: not ok
// through the pause before the next attempt. The gauge follows the link.
TEST_F(IpcClient, HealthIsUnavailableAsSoonAsTheStreamEnds) {
  struct Case {
    const char* name;
    std::string last_bytes;   // written just before the translator closes
    std::string_view record;  // how the client reports the end
  };
  const Case cases[] = {
      {"clean close", frame(event_json(1)), kClosedCleanly},
      {"broken stream", std::string("\x10\x00\x00\x00{", 5), kConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslatorPeer peer(dir.file(std::string(c.name) + ".sock"));
    ASSERT_TRUE(peer.listen()) << std::strerror(errno);
    log::Capture cap;
    metrics::Gauge gauge;
    ClientRun client(peer.path(), hub_without_receivers(), BackoffPolicy{10s, 10s}, &gauge);
    const http::Handler route = ws_server_handler(
        std::make_shared<const WsServerState>(hub_without_receivers(), 0, SEND_STALL_TIMEOUT, client.link()));
    const auto health = [&] { return route(http::Request(boost::beast::http::verb::get, "/health", 11), {}).response; };

    ASSERT_TRUE(peer.accept(kWait));
    ASSERT_TRUE(wait_count(cap, kConnected, 1));
    EXPECT_EQ(health().result_int(), 200);
    EXPECT_EQ(gauge.get(), 1);

    ASSERT_TRUE(peer.write_raw(c.last_bytes));
    peer.close_connection();
    ASSERT_TRUE(wait_count(cap, c.record, 1));
    const http::Response res = health();
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "translator disconnected");
    EXPECT_EQ(gauge.get(), 0);
  }
}

// Failures of an established connection count on top of earlier connect failures, with the
// same messages and the same WARN/ERROR switch.
TEST_F(IpcClient, BrokenStreamsCountOnTopOfEarlierFailures) {
  log::Capture cap;
  ClientRun client(path, hub_without_receivers(), BackoffPolicy{20ms, 1'000ms});

  ASSERT_TRUE(wait_failures(cap, 3));
  listen();
  accept();
  ASSERT_TRUE(wait_count(cap, kConnected, 1));
  const std::size_t before = failures(cap).size();  // 3, or more on a slow machine
  write_raw(std::string("\x40\x4b\x4c\x00", 4));  // a length of 5000000
  ASSERT_TRUE(wait_failures(cap, before + 1));
  translator.close_connection();

  accept();  // reconnected after the pause
  ASSERT_TRUE(wait_count(cap, kConnected, 2));
  write_raw(std::string("\x10\x00\x00\x00{\"di", 8));  // cut inside the payload
  translator.close_connection();
  ASSERT_TRUE(wait_failures(cap, before + 2));

  auto f = failures(cap);
  ASSERT_EQ(f.size(), before + 2);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const auto expect_failure = [&](const log::CapturedRecord& r, std::string err, std::size_t count) {
    EXPECT_EQ(r.fields, (Fields{{"err", err}, {"path", path}, {"consecutive_failures", std::to_string(count)}}));
    EXPECT_EQ(r.level, count < 5 ? log::Level::warn : log::Level::error);
    EXPECT_EQ(r.message, count < 5 ? kConnectFailed : kUnreachable);
    EXPECT_EQ(r.target, "tarnwheel_server::ipc_client");
  };
  expect_failure(f[before], "frame 5000000 bytes exceeds MAX_FRAME_BYTES=4194304", before + 1);
  expect_failure(f[before + 1], "early eof", before + 2);
  EXPECT_EQ(cap.count(kClosedCleanly), 0u);
}

// With nobody listening: WARN for attempts 1 to 4, ERROR from 5 on, pauses doubling up to
// the cap, never connected.
TEST_F(IpcClient, UnreachableTranslatorEscalatesWithCappedBackoff) {
  const std::string absent = dir.path + "/absent.sock";
  log::Capture cap;
  ClientRun client(absent, hub_without_receivers(), BackoffPolicy{50ms, 200ms});

  std::vector<Clock::time_point> seen;
  const auto deadline = Clock::now() + kWait;
  while (seen.size() < 8 && Clock::now() < deadline) {
    if (failures(cap).size() > seen.size()) seen.push_back(Clock::now());
    if (!seen.empty()) {
      EXPECT_FALSE(client.connected());
    }
    std::this_thread::sleep_for(1ms);
  }
  auto f = failures(cap);
  ASSERT_GE(f.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f[i].field("consecutive_failures"), std::to_string(i + 1));
    EXPECT_EQ(f[i].level, i < 4 ? log::Level::warn : log::Level::error);
    EXPECT_EQ(f[i].message, i < 4 ? kConnectFailed : kUnreachable);
    EXPECT_EQ(f[i].field("err"), "No such file or directory");
    EXPECT_EQ(f[i].field("path"), absent);
  }
  // Pauses 50, 100, 200, then capped at 200 (uncapped they would reach 800 and 1600).
  EXPECT_GE(seen[3] - seen[2], 190ms);
  EXPECT_LT(seen[7] - seen[6], 600ms);
  EXPECT_EQ(cap.count(kConnected), 0u);
}

// The real schedule: attempts spaced 0.5, 1 and 2 seconds.
TEST_F(IpcClient, DefaultBackoffSchedule) {
  log::Capture cap;
  ClientRun client(dir.path + "/absent.sock", hub_without_receivers());

  std::vector<Clock::time_point> seen;
  const auto deadline = Clock::now() + kWait;
  while (seen.size() < 4 && Clock::now() < deadline) {
    if (failures(cap).size() > seen.size()) seen.push_back(Clock::now());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(seen.size(), 4u);
  const std::chrono::milliseconds expected[] = {500ms, 1000ms, 2000ms};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(seen[i + 1] - seen[i], expected[i] - 30ms);
    EXPECT_LT(seen[i + 1] - seen[i], expected[i] + 700ms);
  }
}

// Paths the client can or can never connect to. The limits are those of sockaddr_un:
// 107 bytes plus the terminating NUL for a file, 108 bytes in all for an abstract name.
TEST_F(IpcClient, SocketPathLimits) {
  const std::string base = dir.path + "/";
  const std::string abstract = std::string(1, '\0') + "tarnwheel-test-" + std::to_string(::getpid()) + "-";
  struct Case {
    std::string name;
    std::string path;
    bool listen;
    std::string err;  // empty: connects
  };
  const Case cases[] = {
      {"file path of 107 bytes", base + std::string(107 - base.size(), 'a'), true, ""},
      {"file path of 108 bytes", base + std::string(108 - base.size(), 'b'), false,
       "path must be shorter than SUN_LEN"},
      {"interior NUL", base + std::string("x\0y", 3), false, "paths must not contain interior null bytes"},
      {"abstract name", abstract + "short", true, ""},
      {"abstract name of 108 bytes", abstract + std::string(108 - abstract.size(), 'c'), true, ""},
      {"abstract name of 109 bytes", abstract + std::string(109 - abstract.size(), 'd'), false,
       "path must be shorter than SUN_LEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslatorPeer peer(c.path);
    if (c.listen) {
      ASSERT_TRUE(peer.listen()) << std::strerror(errno);
    }
    log::Capture cap;
    ClientRun client(c.path, hub_without_receivers(), BackoffPolicy{10ms, 10ms});
    if (c.err.empty()) {
      ASSERT_TRUE(peer.accept(kWait));
      EXPECT_TRUE(wait_count(cap, kConnected, 1));
      continue;
    }
    ASSERT_TRUE(wait_failures(cap, 2));  // every attempt fails the same way
    for (const auto& r : failures(cap)) EXPECT_EQ(r.field("err"), c.err);
  }
}

// Something other than a socket at the path is named for what it is, not left to read as
// a translator that is not running ("Connection refused").
TEST_F(IpcClient, WhatIsAtThePathInsteadOfASocketIsNamed) {
  TempDir dir;
  const struct {
    std::string path, err;
  } cases[] = {
      {dir.write("plain", "x"), "not a socket (a regular file)"},
      {dir.path, "not a socket (a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    log::Capture cap;
    ClientRun client(c.path, hub_without_receivers(), BackoffPolicy{10ms, 10ms});
    ASSERT_TRUE(wait_failures(cap, 2));
    for (const auto& r : failures(cap)) EXPECT_EQ(r.field("err"), c.err);
  }
}

// A translator that has stopped accepting (its backlog full) is a failed connect, never a
// connection: no "connected" record, never connected.
TEST_F(IpcClient, FullBacklogIsAConnectFailure) {
  listen(0);
  std::vector<int> fillers;  // connections nobody accepts, until the kernel refuses more
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    socklen_t len;
    sockaddr_un addr = unix_address(path, len);
    const bool queued = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    fillers.push_back(fd);
    if (!queued) break;
    ASSERT_LT(fillers.size(), 100u);
  }
  log::Capture cap;
  ClientRun client(path, hub_without_receivers(), BackoffPolicy{20ms, 20ms});
  ASSERT_TRUE(wait_failures(cap, 2));
  EXPECT_EQ(cap.count(kConnected), 0u);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(failures(cap)[0].field("err"), "Resource temporarily unavailable");
  for (int fd : fillers) ::close(fd);
}
