// ws_session_test.cpp -- subscriber sessions end to end: filtering, plain and compressed
// messages, lag, clients that vanish or stall, and the close sequence with its metrics.
#include "ws_server/session.hpp"


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "dictionary.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "ws_server/wire.hpp"
#include "ws_test_support.hpp"

namespace tarnwheel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The time_us of a message body, which the tests use as the event's index.
std::int64_t time_of(const std::string& json) {
  auto at = json.find("\"time_us\":");
  return at == std::string::npos ? -1 : std::stoll(json.substr(at + 10));
}

TEST(Session, FilterTable) {
  WsServer server;
  // time_us is the index; did, kind and payloads vary.
  std::vector<Event> events = {
      commit_event("did:a", 0, "a.b.post"),
      commit_event("did:b", 1, "a.b.post"),
      commit_event("did:a", 2, "a.b.post.extra"),
      commit_event("did:a", 3, "A.b.post"),
      [] {
        auto e = commit_event("did:a", 4, "a.b.post");
        e.commit.reset();  // commit kind without payload
        return e;
      }(),
      identity_event("did:b", 5, "did:a"),  // payload did matches, top-level does not
      account_event("did:a", 6),
      identity_event("did:a", 7, "did:a"),
      [] {
        auto e = identity_event("did:a", 8, "did:a");
        e.commit = commit_event("did:a", 8, "a.b.post").commit;  // identity kind with a commit payload
        return e;
      }(),
  };
  struct Case {
    std::string query;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"?wantedDids=did:a", {0, 2, 3, 4, 6, 7, 8}},
      {"?wantedCollections=a.b.post", {0, 1}},
      {"?wantedCollections=a.b.post&wantedDids=did:a", {0}},
      {"?wantedCollections=a.b.post&wantedCollections=A.b.post,,", {0, 1, 3}},
      {"?wantedDids=+did:b+,%20did:b&unknown=1", {1, 5}},
  };
  // Every client stays connected to the end: a client that goes away is noticed only at
  // the next send to it, so a closed one would leave the gauge at a moment of its choosing.
  const auto base = metrics::subscribers_connected().get();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    WsClient& client = *clients.emplace_back(std::make_unique<WsClient>(server.port(), "/subscribe" + c.query));
    expect_connected(base + static_cast<std::int64_t>(clients.size()));
    // Probes and the last event are ones every case wants; the last marks the end.
    const std::string did = c.query.find("did:b") != std::string::npos ? "did:b" : "did:a";
    await_subscribed(server, client, did);
    for (const auto& e : events) server.publish(e);
    server.publish(commit_event(did, 99, "a.b.post"));
    std::vector<std::int64_t> got;
    for (;;) {
      auto m = client.read();
      ASSERT_TRUE(m.has_value());
      EXPECT_TRUE(m->text);
      auto t = time_of(m->body);
      if (t == 99) break;
      got.push_back(t);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Session, PlainAndCompressedMessagesAndTheirCounters) {
  auto dict = zstd_dictionary();
  ASSERT_TRUE(dict.has_value());
  WsServer server;
  const auto sent_false = counter_value(metrics::events_sent_total(), "false");
  const auto bytes_false = counter_value(metrics::bytes_sent_total(), "false");
  const auto sent_true = counter_value(metrics::events_sent_total(), "true");
  const auto bytes_true = counter_value(metrics::bytes_sent_total(), "true");

  const auto base = metrics::subscribers_connected().get();
  WsClient plain(server.port(), "/subscribe");
  WsClient packed(server.port(), "/subscribe?compress=true");
  expect_connected(base + 2);
  // Every message either client reads is summed, probes included, to compare with the counters.
  std::uint64_t plain_msgs = 0, plain_bytes = 0, packed_msgs = 0, packed_bytes = 0;
  {
    Prober prober(server, commit_event("did:a", -1, "a.b.post"));
    auto p = plain.read();
    auto z = packed.read();
    ASSERT_TRUE(p && z);
    plain_msgs = packed_msgs = 1;
    plain_bytes = p->body.size();
    packed_bytes = z->body.size();
  }

  std::vector<Event> events;
  for (int i = 0; i < 20; ++i) events.push_back(commit_event("did:a", i, "a.b.post", std::string(i * 700, 'c')));
  for (const auto& e : events) server.publish(e);

  Decompressor decompressor(*dict);
  auto decompress = [&](const std::string& frame) {
    Result<std::string> json = decompressor.decompress(frame);
    EXPECT_TRUE(json.ok()) << json.error().message;
    return json ? *json : std::string();
  };
  for (const auto& e : events) {
    const std::string json = encode_event(e);
    std::optional<WsClient::Message> m;
    do {  // skip the probes still in flight
      m = plain.read();
      ASSERT_TRUE(m.has_value());
      EXPECT_TRUE(m->text);
      ++plain_msgs;
      plain_bytes += m->body.size();
    } while (time_of(m->body) < 0);
    EXPECT_EQ(m->body, json);

    std::string unpacked;
    do {
      m = packed.read();
      ASSERT_TRUE(m.has_value());
      EXPECT_FALSE(m->text);
      ++packed_msgs;
      packed_bytes += m->body.size();
      unpacked = decompress(m->body);
    } while (time_of(unpacked) < 0);
    EXPECT_EQ(unpacked, json);
  }

  // Sent messages are counted after their write completes, which may trail the read.
  EXPECT_TRUE(wait_until([&] { return counter_value(metrics::events_sent_total(), "false") == sent_false + plain_msgs; }));
  EXPECT_EQ(counter_value(metrics::bytes_sent_total(), "false"), bytes_false + plain_bytes);
  EXPECT_TRUE(wait_until([&] { return counter_value(metrics::events_sent_total(), "true") == sent_true + packed_msgs; }));
  EXPECT_EQ(counter_value(metrics::bytes_sent_total(), "true"), bytes_true + packed_bytes);
}

TEST(Session, ClientTextAndPingChangeNothing) {
  WsServer server;
  const auto base = metrics::subscribers_connected().get();
  WsClient client(server.port(), "/subscribe");
  expect_connected(base + 1);
  await_subscribed(server, client);
  client.stream().text(true);
  client.stream().write(boost::asio::buffer(std::string("{\"hello\":1}")));
  client.stream().ping({});
  client.stream().binary(true);
  client.stream().write(boost::asio::buffer(std::string(100000, 'b')));
  for (int i = 0; i < 5; ++i) server.publish(commit_event("did:a", i, "a.b.post"));
  std::vector<std::int64_t> got;
  while (got.size() < 5) {
    auto m = client.read();
    ASSERT_TRUE(m.has_value());
    got.push_back(time_of(m->body));
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(metrics::subscribers_connected().get(), base + 1);
}

TEST(Session, ClientGoneEndsOnTheNextSendWithSendError) {
  log::Capture capture;
  WsServer server;
  const auto base = metrics::subscribers_connected().get();
  const auto dropouts = counter_value(metrics::subscriber_dropouts_total(), "send_error");
  const auto opened = counter_value(metrics::subscribers_total(), "opened");
  {
    WsClient client(server.port(), "/subscribe");
    expect_connected(base + 1);
  }  // the client's socket closes without a Close handshake
  const auto sent_before = counter_value(metrics::events_sent_total(), "false");
  std::int64_t published = 0;
  ASSERT_TRUE(wait_until([&] {
    server.publish(commit_event("did:a", ++published, "a.b.post"));
    return capture.count("subscriber disconnected") == 1;
  }));
  expect_connected(base);
  EXPECT_EQ(counter_value(metrics::subscriber_dropouts_total(), "send_error"), dropouts + 1);
  EXPECT_EQ(counter_value(metrics::subscribers_total(), "opened"), opened + 1);
  // The failed send is not counted.
  EXPECT_LT(counter_value(metrics::events_sent_total(), "false") - sent_before, static_cast<std::uint64_t>(published));

  auto records = capture.records();
  auto failed = std::find_if(records.begin(), records.end(),
                             [](const auto& r) { return r.message == "subscriber send failed, closing"; });
  auto gone = std::find_if(records.begin(), records.end(),
                           [](const auto& r) { return r.message == "subscriber disconnected"; });
  ASSERT_NE(failed, records.end());
  ASSERT_NE(gone, records.end());
  EXPECT_LT(failed - records.begin(), gone - records.begin());
  EXPECT_EQ(failed->level, log::Level::debug);
  EXPECT_FALSE(failed->field("err").empty());
  EXPECT_EQ(gone->level, log::Level::info);
  EXPECT_EQ(gone->field("reason"), "send_error");
}

// Filtered subscribers that hang up while nothing they want is published: each session
// notices the hang-up without sending anything, ends through the usual close sequence, and
// its slot is free again at once; also when the client sent more than the socket's
// receive window before its FIN, which then waits behind bytes nobody asked for.
TEST(Session, FilteredSubscribersThatHangUpLeavePromptlyWithoutAnyEvent) {
  struct Case {
    const char* name;
    bool reset;          // close with an RST instead of a FIN
    const char* err;     // the DEBUG record's err
    std::size_t sent;    // bytes the client sends before it closes
  } cases[] = {{"FIN", false, "client closed the connection", 0},
               {"RST", true, "Connection reset by peer", 0},
               {"FIN behind 256 KiB", false, "client closed the connection", 256 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    constexpr int N = 5;
    WsServer server(/*max_subscribers=*/N);
    const auto base = metrics::subscribers_connected().get();
    const auto dropouts = counter_value(metrics::subscriber_dropouts_total(), "send_error");
    {
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int i = 0; i < N; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_EQ(clients.back()->roundtrip(upgrade_request("/subscribe?wantedDids=did:gone" + std::to_string(i))).result_int(),
                  101);
      }
      expect_connected(base + N);
      const std::string junk(c.sent, 'j');
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      for (auto& client : clients) {
        for (std::size_t at = 0; at < junk.size() && std::chrono::steady_clock::now() < deadline;) {
          const ssize_t n = ::send(client->socket().native_handle(), junk.data() + at, junk.size() - at, MSG_DONTWAIT);
          if (n > 0) at += static_cast<std::size_t>(n);
          else std::this_thread::sleep_for(1ms);
        }
      }
      if (c.reset) {
        const linger abort{1, 0};
        for (auto& client : clients)
          setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }  // every client closes
    EXPECT_TRUE(wait_until([&] { return metrics::subscribers_connected().get() == base; }, 5s))
        << "gauge " << metrics::subscribers_connected().get();
    EXPECT_EQ(counter_value(metrics::subscriber_dropouts_total(), "send_error"), dropouts + N);
    EXPECT_EQ(server.state().subscribers.load(), 0u);
    RawClient next(server.port());
    EXPECT_EQ(next.roundtrip(upgrade_request("/subscribe")).result_int(), 101) << "the slots are free";

    std::size_t failed = 0, gone = 0;
    for (const auto& r : capture.records()) {
      if (r.message == "subscriber send failed, closing") {
        ++failed;
        EXPECT_EQ(r.field("err"), c.err);
      }
      if (r.message == "subscriber disconnected") {
        ++gone;
        EXPECT_EQ(r.field("reason"), "send_error");
      }
    }
    EXPECT_EQ(failed, static_cast<std::size_t>(N));
    EXPECT_EQ(gone, static_cast<std::size_t>(N));
  }
}

// Subscribers with every kind of filter come and go while events flow: each one gets,
// from its first message on, exactly the events it wants, in order, none twice and none
// missed, whether its session was parked or reading the ring itself at the time; and
// every session leaves once its client has gone.
TEST(Session, SessionsComingAndGoingWhileEventsFlowGetExactlyTheirEvents) {
  WsServer server(/*max_subscribers=*/1000, /*hub_capacity=*/1 << 16);
  const auto base = metrics::subscribers_connected().get();
  const auto lagged = metrics::subscriber_events_lagged_total().get();
  // Event i: account did:(i mod 3), collection c.(i mod 2).
  auto event_at = [](std::int64_t i) {
    return commit_event("did:" + std::to_string(i % 3), i, "c." + std::to_string(i % 2));
  };
  struct Filter {
    std::string query;
    std::function<bool(std::int64_t)> wants;
  };
  const std::vector<Filter> filters = {
      {"", [](std::int64_t) { return true; }},
      {"?wantedDids=did:0", [](std::int64_t i) { return i % 3 == 0; }},
      {"?wantedCollections=c.1", [](std::int64_t i) { return i % 2 == 1; }},
      {"?wantedDids=did:1&wantedCollections=c.0", [](std::int64_t i) { return i % 3 == 1 && i % 2 == 0; }},
      {"?wantedDids=did:never", [](std::int64_t) { return false; }},
  };
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (std::int64_t i = 0; !stop; ++i) {
      server.publish(event_at(i));
      if (i % 8 == 0) std::this_thread::sleep_for(200us);
    }
  });
  std::atomic<int> checked{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        const Filter& f = filters[static_cast<std::size_t>(t + round) % filters.size()];
        WsClient client(server.port(), "/subscribe" + f.query);
        if (f.query.find("never") != std::string::npos) continue;  // gone before anything it could want
        std::int64_t prev = -1;
        for (int k = 0; k < 30; ++k) {
          auto m = client.read();
          ASSERT_TRUE(m.has_value());
          const std::int64_t i = time_of(m->body);
          ASSERT_TRUE(f.wants(i)) << f.query << " got " << i;
          if (prev >= 0) {
            std::int64_t expected = prev + 1;
            while (!f.wants(expected)) ++expected;
            ASSERT_EQ(i, expected) << f.query;
          }
          prev = i;
        }
        ++checked;
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  publisher.join();
  EXPECT_EQ(checked.load(), 32);
  expect_connected(base);
  EXPECT_EQ(metrics::subscriber_events_lagged_total().get(), lagged);
}

TEST(Session, LaggingSubscriberIsToldTheGapAndKeepsStreaming) {
  log::Capture capture;
  WsServer server(/*max_subscribers=*/100, /*hub_capacity=*/16);
  const auto lagged_before = metrics::subscriber_events_lagged_total().get();
  const auto base = metrics::subscribers_connected().get();
  WsClient client(server.port(), "/subscribe");
  expect_connected(base + 1);
  await_subscribed(server, client);

  // 64 KiB events: a few fill the socket buffers, the rest lap the 16-slot hub.
  constexpr int N = 600;
  for (int i = 0; i < N; ++i) server.publish(commit_event("did:a", i, "a.b.post", std::string(64 * 1024, 'x')));

  std::vector<std::int64_t> got;
  while (got.empty() || got.back() != N - 1) {
    auto m = client.read();
    ASSERT_TRUE(m.has_value());
    got.push_back(time_of(m->body));
  }
  std::uint64_t lag_logged = 0;
  for (const auto& r : capture.records())
    if (r.message == "subscriber lagged, event gap; continuing") {
      EXPECT_EQ(r.level, log::Level::warn);
      lag_logged += std::stoull(r.field("lag"));
    }
  const auto lagged = metrics::subscriber_events_lagged_total().get() - lagged_before;
  EXPECT_GT(lagged, 0u);
  EXPECT_EQ(lag_logged, lagged);
  // Every event is either delivered, in order, or counted as lost.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_EQ(got.size() + lagged, static_cast<std::size_t>(N));
  EXPECT_EQ(metrics::subscribers_connected().get(), base + 1);
}

TEST(Session, StalledClientIsDroppedAfterTheSendBound) {
  log::Capture capture;
  const auto base = metrics::subscribers_connected().get();
  WsServer server(/*max_subscribers=*/1, /*hub_capacity=*/1024,
                  /*send_timeout=*/300ms);
  const auto dropouts = counter_value(metrics::subscriber_dropouts_total(), "send_error");
  // Completes the handshake with a tiny receive buffer, then reads nothing.
  RawClient stalled(server.port());
  int small = 4096;
  setsockopt(stalled.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(stalled.roundtrip(upgrade_request("/subscribe")).result_int(), 101);
  expect_connected(base + 1);
  for (int i = 0; i < 200; ++i) server.publish(commit_event("did:a", i, "a.b.post", std::string(64 * 1024, 'x')));

  ASSERT_TRUE(capture.wait_for([](const auto& r) { return r.message == "subscriber disconnected"; }, 20s));
  expect_connected(base);
  EXPECT_EQ(counter_value(metrics::subscriber_dropouts_total(), "send_error"), dropouts + 1);
  bool timed_out = false;
  for (const auto& r : capture.records())
    timed_out |= r.message == "subscriber send failed, closing" && r.field("err") == "send timed out";
  EXPECT_TRUE(timed_out);
  // The slot is free again.
  WsClient next(server.port(), "/subscribe");
  expect_connected(base + 1);
}

// A client that stalls long enough to be dropped in the middle of a message and then
// reads again must find only whole messages, then the cut-off message's own bytes or a
// Close frame at a message boundary: no Close frame spliced into the unfinished payload.
// The counters hold exactly the messages that got out whole, also when the write that
// failed carried several.
TEST(Session, SubscriberDroppedMidMessageGetsNoBytesSplicedIntoIt) {
  // Default buffers, so that the drain below is quick; either way the messages are more
  // than the socket buffers of both ends hold. Big ones go one per write, small ones many.
  struct Case {
    std::size_t payload;
    int count;
  } cases[] = {{64 * 1024, 400}, {1000, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    log::Capture capture;
    const auto sent_before = counter_value(metrics::events_sent_total(), "false");
    const auto bytes_before = counter_value(metrics::bytes_sent_total(), "false");
    const auto base = metrics::subscribers_connected().get();
    WsServer server(/*max_subscribers=*/1, /*hub_capacity=*/32768,
                    /*send_timeout=*/300ms);
    RawClient slow(server.port());
    ASSERT_EQ(slow.roundtrip(upgrade_request("/subscribe")).result_int(), 101);
    expect_connected(base + 1);
    std::vector<std::string> frames;  // what each event must look like on the wire
    std::vector<std::size_t> payloads;
    for (int i = 0; i < c.count; ++i) {
      Event e = commit_event("did:a", i, "a.b.post", std::string(c.payload, 'x'));
      const std::string json = encode_event(e);
      std::uint8_t header[ws::MAX_FRAME_HEADER];
      frames.push_back(std::string(reinterpret_cast<char*>(header),
                                   ws::write_frame_header(ws::Opcode::text, json.size(), header)) +
                       json);
      payloads.push_back(json.size());
      server.publish(std::move(e));
    }
    // Start reading again while the session is still closing, as a slow client would.
    ASSERT_TRUE(capture.wait_for([](const auto& r) { return r.message == "subscriber send failed, closing"; }, 30s));
    std::string wire = boost::beast::buffers_to_string(slow.buffer().data());
    boost::system::error_code ec;
    char chunk[65536];
    while (!ec) wire.append(chunk, slow.socket().read_some(boost::asio::buffer(chunk), ec));
    ASSERT_EQ(ec, boost::asio::error::eof);

    std::size_t at = 0, next = 0;
    while (next < frames.size() && wire.compare(at, frames[next].size(), frames[next]) == 0)
      at += frames[next++].size();
    const std::string rest = wire.substr(at);
    ASSERT_LT(next, frames.size()) << "the session cannot have sent everything into a stalled socket";
    // After the last whole message: a Close frame, or the start of the message that was
    // cut off, or nothing (the Close frame is bounded like any send, and a client that
    // drains too slowly for the bound does not get it either).
    const bool close_at_boundary = rest == std::string("\x88\x00", 2);
    const bool cut_message = !rest.empty() && rest.size() < frames[next].size() && frames[next].starts_with(rest);
    EXPECT_TRUE(close_at_boundary || cut_message || rest.empty())
        << next << " whole messages, then " << rest.size() << " bytes";
    EXPECT_EQ(counter_value(metrics::events_sent_total(), "false") - sent_before, next);
    std::uint64_t payload_bytes = 0;
    for (std::size_t i = 0; i < next; ++i) payload_bytes += payloads[i];
    EXPECT_EQ(counter_value(metrics::bytes_sent_total(), "false") - bytes_before, payload_bytes);
  }
}

// A third-party subscriber: Python's websockets with zstandard and the dictionary file.
TEST(Session, ThirdPartyPythonSubscriberDecompressesWithTheDictionaryFile) {
  const std::string script = std::string(TARNWHEEL_SOURCE_DIR) + "/server/tests/python_subscriber.py";
  const std::string dict = std::string(TARNWHEEL_SOURCE_DIR) + "/server/data/tarnwheel.dict";
  if (!std::filesystem::exists(dict)) GTEST_SKIP() << "no dictionary file " << dict;
  // The Debian interpreter first: python3-websockets and python3-zstandard install there.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (std::system((python + " -c 'import websockets, zstandard' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3 with websockets and zstandard is not available";

  WsServer server;
  const int count = 5;
  const std::string cmd = python + " " + script + " " + std::to_string(server.port()) + " " + dict + " " +
                          std::to_string(count) + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[8192];
  {
    // Probes until the script prints its first message: then it is surely subscribed.
    Prober prober(server, commit_event("did:py", -1, "a.b.post"));
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  }
  std::string want;
  for (int i = 0; i < count; ++i) {
    auto e = commit_event("did:py", i, "a.b.post");
    e.commit->rkey = "k\xC3\xA9y";  // non-ASCII survives the round trip
    want += encode_event(e) + "\n";
    server.publish(std::move(e));
  }
  std::string got;
  while (std::fgets(line, sizeof line, pipe))
    if (time_of(line) >= 0 || std::string_view(line).find("time_us") == std::string_view::npos) got += line;
  EXPECT_EQ(pclose(pipe), 0) << got;
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tarnwheel
