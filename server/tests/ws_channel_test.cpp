// ws_channel_test.cpp -- subscribers that talk back: pings answered, a Close answered, what
// is refused with which close code and reason, filter changes taking effect exactly between
// two events, the hello, prefixes and the limits; and nothing of it with the channel off.

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dictionary.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "ws_server/client_reader.hpp"
#include "ws_test_support.hpp"

namespace tarnwheel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const ChannelOptions CHANNEL{true, std::chrono::seconds(10)};

std::int64_t time_of(const std::string& json) {
  auto at = json.find("\"time_us\":");
  return at == std::string::npos ? -1 : std::stoll(json.substr(at + 10));
}

// A server with the channel on.
struct ChannelServer : WsServer {
  explicit ChannelServer(ChannelOptions channel = CHANNEL, std::uint64_t max_subscribers = 100)
      : WsServer(max_subscribers, 1024, SEND_STALL_TIMEOUT, channel) {}
};

// Reads until the server's Close; returns its code and reason ("" when the read failed
// otherwise, e.g. a timeout).
std::pair<int, std::string> read_until_closed(WsClient& client) {
  while (client.read()) {
  }
  const auto& r = client.stream().reason();
  return {static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())};
}

TEST(Channel, PingIsAnsweredWithItsPayload) {
  ChannelServer server;
  WsClient client(server.port(), "/subscribe");
  await_subscribed(server, client);
  std::vector<std::string> pongs;
  client.stream().control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  client.stream().ping("are you there");
  // The pong comes while the client reads; events keep it reading.
  Prober prober(server, commit_event("did:a", -1, "a.b.post"));
  ASSERT_TRUE(wait_until([&] {
    client.read();
    return !pongs.empty();
  }));
  EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
}

TEST(Channel, CloseIsAnsweredAndEndsTheSessionWithItsOwnReason) {
  ChannelServer server;
  const auto base = metrics::subscribers_connected().get();
  const auto closed = counter_value(metrics::subscriber_dropouts_total(), "client_closed");
  WsClient client(server.port(), "/subscribe?wantedDids=did:nobody");
  expect_connected(base + 1);
  // Beast's close sends the client's Close and waits for the server's answer.
  client.stream().close(websocket::close_reason(websocket::close_code::going_away, "bye"));
  EXPECT_EQ(client.stream().reason().code, websocket::close_code::going_away) << "the code is echoed";
  expect_connected(base);
  EXPECT_EQ(counter_value(metrics::subscriber_dropouts_total(), "client_closed"), closed + 1);
}

// One masked client frame with a payload under 126 bytes.
std::string client_frame(std::uint8_t first_byte, std::string_view payload = {}) {
  std::string out{static_cast<char>(first_byte), static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ (1 + (i & 3))));
  return out;
}

// A client that sends its Close and goes at once, without waiting for the answer, while
// the session is busy writing to it: the write fails before the Close is read, and the
// session still ends as the client asked (client_closed), not as a failed send.
TEST(Channel, CloseFollowedByAResetIsAClientCloseNotASendError) {
  ChannelServer server;
  const auto closed = counter_value(metrics::subscriber_dropouts_total(), "client_closed");
  const auto failed = counter_value(metrics::subscriber_dropouts_total(), "send_error");
  const auto base = metrics::subscribers_connected().get();
  // A client whose receive buffer is small and never read: the session soon waits for room.
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  const int small = 4096;
  ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  asio::write(socket, asio::buffer(upgrade_request("/subscribe")));
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    asio::read(socket, asio::buffer(&c, 1));
    head += c;
  }
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 101");
  expect_connected(base + 1);
  const auto sent_before = counter_value(metrics::events_sent_total(), "false");
  for (int i = 0; i < 1000; ++i) server.publish(commit_event("did:a", i, "a.b." + std::string(200, 'x')));
  // Stuck: nothing more gets out for a while.
  std::uint64_t sent = 0;
  ASSERT_TRUE(wait_until([&] {
    const auto now = counter_value(metrics::events_sent_total(), "false");
    const bool still = now == sent && now > sent_before;
    sent = now;
    std::this_thread::sleep_for(50ms);
    return still;
  }));
  const std::string close = client_frame(0x88, std::string("\x03\xe8", 2));
  asio::write(socket, asio::buffer(close));
  const linger abort{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  socket.close();  // unread bytes and SO_LINGER 0: a reset right behind the Close
  expect_connected(base);
  EXPECT_EQ(counter_value(metrics::subscriber_dropouts_total(), "client_closed"), closed + 1);
  EXPECT_EQ(counter_value(metrics::subscriber_dropouts_total(), "send_error"), failed);
}

// With the subscriber log on, each filter change by message is recorded with the filter it
// set (at most one record a second per session, the rest counted), so that what a
// subscriber gets can be explained from the log alone.
TEST(Channel, FilterChangesAreRecordedInTheSubscriberLog) {
  log::Capture capture;
  WsServer server(100, 1024, SEND_STALL_TIMEOUT, CHANNEL, {}, WsFeatures{.log_subscribers = true});
  {
    WsClient client(server.port(), "/subscribe");
    await_subscribed(server, client);
    // Each change is seen to take effect (an event only the new filter wants arrives)
    // before the next is sent.
    const std::pair<std::string, Event> steps[] = {
        {R"({"wantedDids":["did:b","did:a"]})", commit_event("did:a", 1, "z.z.post")},
        {R"({"wantedCollections":["a.b.post","c.*"]})", commit_event("did:x", 2, "c.d.post")},
        {R"({})", commit_event("did:y", 3, "z.z.post")},
    };
    for (const auto& [message, wanted] : steps) {
      client.stream().write(asio::buffer(message));
      Prober prober(server, wanted);
      std::optional<WsClient::Message> m;
      while ((m = client.read()) && time_of(m->body) != wanted.time_us) {
      }  // copies of the step before, sent before the change
      ASSERT_TRUE(m);
    }
    client.stream().close(websocket::close_code::normal);
  }
  ASSERT_TRUE(wait_until([&] { return capture.count("subscriber disconnected") == 1; }));
  std::vector<std::string> changes;
  std::uint64_t suppressed = 0;
  for (const auto& r : capture.records()) {
    if (r.message == "subscriber filter changed") {
      EXPECT_FALSE(r.field("peer").empty());
      changes.push_back(r.field("collections") + "|" + r.field("dids"));
    }
    if (r.message == "subscriber filter changes, records suppressed") suppressed += std::stoull(r.field("suppressed"));
  }
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front(), "|did:a,did:b") << "the first change, with the filter it set";
  if (changes.size() == 3) {
    EXPECT_EQ(changes[1], "a.b.post,c.*|");
    EXPECT_EQ(changes[2], "|");
  }
  EXPECT_EQ(changes.size() + suppressed, 3u) << "every change recorded or counted";
}

// Each refusal closes with its code and a reason saying why; the session ends with reason
// client_error.
TEST(Channel, RefusalsCloseWithCodeAndReason) {
  ChannelServer server;
  struct Case {
    const char* name;
    std::function<void(websocket::stream<tcp::socket>&)> send;
    int code;
    std::string reason;
  } cases[] = {
      {"binary", [](auto& ws) { ws.binary(true); ws.write(asio::buffer(std::string("x"))); }, 1003,
       "binary messages are not accepted"},
      {"too big", [](auto& ws) { ws.write(asio::buffer(std::string(128 * 1024 + 1, ' '))); }, 1008,
       "message too big: at most 131072 bytes"},
      {"too fast",
       [](auto& ws) {
         for (int i = 0; i < 21; ++i) ws.ping("");
       },
       1008, "too many messages: at most 5 a second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto errors = counter_value(metrics::subscriber_dropouts_total(), "client_error");
    WsClient client(server.port(), "/subscribe");
    await_subscribed(server, client);
    c.send(client.stream());
    EXPECT_EQ(read_until_closed(client), std::make_pair(c.code, c.reason));
    EXPECT_TRUE(wait_until([&] { return counter_value(metrics::subscriber_dropouts_total(), "client_error") == errors + 1; }));
  }
}

// A client that opens a message and then sends empty continuation frames without end costs
// its session a parse per frame and never reaches the message's size bound: it is refused
// like any client over the rate, while a neighbour's stream goes on.
TEST(Channel, EmptyContinuationFloodIsRefused) {
  ChannelServer server;
  const auto errors = counter_value(metrics::subscriber_dropouts_total(), "client_error");
  WsClient neighbour(server.port(), "/subscribe");
  await_subscribed(server, neighbour);
  RawClient flooder(server.port(), 10s);
  ASSERT_EQ(flooder.roundtrip(upgrade_request("/subscribe?wantedDids=did:nobody")).result_int(), 101);
  std::string flood = client_frame(0x01);  // a text message, not final
  for (int i = 0; i < 2000; ++i) flood += client_frame(0x00);
  ::send(flooder.socket().native_handle(), flood.data(), flood.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(flooder.socket().native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::string reason = "too many messages: at most 5 a second";
  const std::string close = std::string{'\x88', static_cast<char>(2 + reason.size()), '\x03', '\xf0'} + reason;
  EXPECT_EQ(got, close) << "closed 1008, nothing else sent";
  EXPECT_TRUE(wait_until([&] { return counter_value(metrics::subscriber_dropouts_total(), "client_error") == errors + 1; }));
  server.publish(commit_event("did:a", 7, "a.b.post"));
  auto m = neighbour.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(time_of(m->body), 7);
}

// ---- filter changes under a stream ----

// Event i of the stream: its DID cycles through did:0..3, its collection through
// a.0.post..a.2.post, its time_us is i.
Event stream_event(int i) {
  return commit_event("did:" + std::to_string(i % 4), i, "a." + std::to_string(i % 3) + ".post");
}

// Reads one event's time_us from a message, plain or compressed.
class Reader {
 public:
  explicit Reader(bool compressed) {
    if (!compressed) return;
    decompressor_ = std::make_unique<Decompressor>();
    if (!decompressor_->ready()) throw std::runtime_error("no dictionary");
  }
  std::int64_t time(const WsClient::Message& m) const {
    if (!decompressor_) return m.text ? time_of(m.body) : -100;
    if (m.text) return -100;
    Result<std::string> json = decompressor_->decompress(m.body);
    return json ? time_of(*json) : -100;
  }

 private:
  std::unique_ptr<Decompressor> decompressor_;  // null for plain messages
};

// Whether the events the client got (`got`, the times of the stream events 0..n-1 in the
// order they came) are exactly: those filter 0 wants up to a cut, those filter 1 wants from
// there to the next cut, and so on, every filter taking over in turn and none before the
// client asked for it (the change to filter k+1 was sent once the client had read event
// `sent_after[k]`). The cut is only pinned down by events the two filters disagree on, and
// each such event decides it, so the first consistent cut is the one. "" when they are;
// else what is wrong.
std::string check_cuts(const std::vector<std::int64_t>& got, int n, const std::vector<std::function<bool(int)>>& filters,
                       const std::vector<std::int64_t>& sent_after) {
  std::size_t r = 0, f = 0;
  for (int i = 0; i < n; ++i) {
    const bool received = r < got.size() && got[r] == i;
    while (filters[f](i) != received) {
      if (f + 1 == filters.size() || i <= sent_after[f])
        return "event " + std::to_string(i) + (received ? " arrived" : " is missing") + " under filter " +
               std::to_string(f);
      ++f;
    }
    if (received) ++r;
  }
  if (r != got.size()) return "event " + std::to_string(got[r]) + " out of order or repeated";
  if (f + 1 != filters.size()) return "filter " + std::to_string(f + 1) + " never took effect";
  return "";
}

// One client changes its filter four times while 4,000 events stream at 2,000 a second
// (evenly, so that it is parked when a change comes; or in bursts of 200, so that it is
// behind); another, whose filter never changes, gets each of its events exactly once.
// Plain and compressed.
TEST(Channel, FilterChangesTakeEffectBetweenTwoEvents) {
  constexpr int N = 4000;
  const std::vector<std::function<bool(int)>> filters = {
      [](int i) { return i % 4 <= 1; },                      // the query: did:0, did:1
      [](int i) { return i % 4 == 2; },                      // by DID
      [](int i) { return i % 3 == 1; },                      // by collection
      [](int) { return true; },                              // everything
      [](int i) { return i % 4 % 2 == 1 && i % 3 == 2; },  // DIDs and a collection prefix
  };
  const std::vector<std::string> messages = {
      R"({"wantedDids":["did:2"]})",
      R"({"wantedCollections":["a.1.post"],"ignored":7})",
      R"({})",
      R"({"wantedDids":["did:1, did:3"],"wantedCollections":["a.2.*"]})",
  };
  const std::vector<int> change_at = {800, 1600, 2400, 3200};  // after reading an event past these
  for (bool compressed : {false, true}) {
    for (bool bursts : {false, true}) {
      SCOPED_TRACE(std::string(compressed ? "compressed" : "plain") + (bursts ? ", in bursts" : ", evenly"));
      // A ring that holds the whole stream: no lag, however slow the machine.
      WsServer server(100, 8192, SEND_STALL_TIMEOUT, CHANNEL);
      const std::string form = compressed ? "&compress=true" : "";
      WsClient changing(server.port(), "/subscribe?wantedDids=did:0,did:1" + form);
      WsClient fixed(server.port(), "/subscribe?wantedDids=did:2" + form);
      const Reader reader(compressed), fixed_reader_form(compressed);  // one per thread
      // Each catches up (probes in its own form) before the stream starts.
      auto subscribed = [&](WsClient& client, const std::string& did) {
        Prober prober(server, commit_event(did, -1, "a.0.post"));
        while (true) {
          auto m = client.read();
          ASSERT_TRUE(m);
          if (reader.time(*m) == -1) break;
        }
      };
      subscribed(changing, "did:0");
      subscribed(fixed, "did:2");

      std::thread publisher([&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < N; ++i) {
          server.publish(stream_event(i));
          if (bursts ? (i + 1) % 200 == 0 : true) {
            next += bursts ? std::chrono::milliseconds(100) : std::chrono::microseconds(500);
            std::this_thread::sleep_until(next);
          }
        }
        // Markers each client's last filter wants, so each knows the stream is over.
        server.publish(commit_event("did:3", N, "a.2.post"));
        server.publish(commit_event("did:2", N + 1, "a.0.post"));
      });
      std::vector<std::int64_t> fixed_got;
      std::thread fixed_reader([&] {
        for (;;) {
          auto m = fixed.read();
          if (!m) return;
          const std::int64_t t = fixed_reader_form.time(*m);
          if (t == N + 1) return;
          if (t >= 0) fixed_got.push_back(t);
        }
      });
      std::vector<std::int64_t> got, sent_after;
      for (;;) {
        auto m = changing.read();
        if (!m) break;
        const std::int64_t t = reader.time(*m);
        if (t == N) break;
        if (t < 0) continue;  // a probe still in flight
        got.push_back(t);
        if (sent_after.size() < messages.size() && t >= change_at[sent_after.size()]) {
          changing.stream().text(true);
          boost::system::error_code ec;  // no throw while the threads run
          changing.stream().write(asio::buffer(messages[sent_after.size()]), ec);
          EXPECT_FALSE(ec) << ec.message();
          sent_after.push_back(t);
        }
      }
      publisher.join();
      fixed_reader.join();
      ASSERT_EQ(sent_after.size(), messages.size());
      EXPECT_EQ(check_cuts(got, N, filters, sent_after), "");
      EXPECT_EQ(check_cuts(fixed_got, N, {[](int i) { return i % 4 == 2; }}, {}), "");
    }
  }
}

// An invalid filter message closes with 1008 and the reason, the filter before it
// untouched until then; the query's own texts where the query has the same rule.
TEST(Channel, InvalidFilterMessagesCloseWithTheReason) {
  ChannelServer server;
  std::string many_dids = R"({"wantedDids":[")";
  for (int i = 0; i <= 2000; ++i) many_dids += (i ? "," : "") + std::to_string(i);
  many_dids += R"("]})";
  std::string many_collections = R"({"wantedCollections":[)";
  for (int i = 0; i <= 200; ++i) many_collections += (i ? ",\"" : "\"") + std::to_string(i) + ".*\"";
  many_collections += "]}";
  struct Case {
    std::string message;
    std::string reason;
    const char* limit = nullptr;  // the limit counted, if any
  } cases[] = {
      {"not json", "invalid filter message: expected ident at line 1 column 2"},
      {R"(["a"])", "invalid filter message: expected a JSON object"},
      {R"({"wantedDids":"did:a"})", "invalid filter message: `wantedDids` must be an array of strings"},
      {R"({"wantedCollections":["a",1]})", "invalid filter message: `wantedCollections` must be an array of strings"},
      {R"({"wantedDids":[]} x)", "invalid filter message: trailing characters at line 1 column 19"},
      {many_dids, "too many wanted DIDs: at most 2000", "wanted_dids"},
      {many_collections, "too many wanted collections: at most 200", "wanted_collections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    const auto refusals = c.limit ? counter_value(metrics::subscriber_limit_refusals_total(), c.limit) : 0;
    WsClient client(server.port(), "/subscribe?wantedDids=did:a");
    await_subscribed(server, client);
    client.stream().write(asio::buffer(c.message));
    server.publish(commit_event("did:a", 1, "a.b.post"));
    server.publish(commit_event("did:b", 2, "a.b.post"));
    auto m = client.read();
    // The event before the Close is the old filter's (if the session took it first).
    while (m) {
      EXPECT_EQ(time_of(m->body), 1);
      m = client.read();
    }
    EXPECT_EQ(read_until_closed(client), std::make_pair(1008, c.reason));
    if (c.limit) {
      EXPECT_EQ(counter_value(metrics::subscriber_limit_refusals_total(), c.limit), refusals + 1);
    }
  }
}

// A filter message asking for the most a subscriber may want, with real-sized names: 2,000
// did:plc DIDs (32 bytes each) and 200 collections of 300 bytes, nearly twice the 64 KiB a
// message could once hold, is taken and filters as it says.
TEST(Channel, LargestFilterMessageIsTaken) {
  ChannelServer server;
  auto did = [](int i) {
    std::string d = "did:plc:" + std::string(24, 'a');
    for (std::size_t at = d.size(); i > 0; i /= 26) d[--at] = static_cast<char>('a' + i % 26);
    return d;
  };
  auto collection = [](int i) { return "app.example." + std::string(283, 'c') + "." + std::to_string(1000 + i); };
  std::string message = R"({"wantedDids":[)";
  for (int i = 0; i < 2000; ++i) message += (i ? ",\"" : "\"") + did(i) + "\"";
  message += R"(],"wantedCollections":[)";
  for (int i = 0; i < 200; ++i) message += (i ? ",\"" : "\"") + collection(i) + "\"";
  message += "]}";
  ASSERT_EQ(did(1999).size(), 32u);
  ASSERT_EQ(collection(199).size(), 300u);
  ASSERT_GT(message.size(), 64 * 1024u);
  ASSERT_LE(message.size(), ws::MAX_CLIENT_MESSAGE_BYTES);

  WsClient client(server.port(), "/subscribe?wantedDids=did:a");
  await_subscribed(server, client);
  client.stream().write(asio::buffer(message));
  // Only the new filter lets these probes through: once one arrives, it holds.
  await_subscribed(server, client, did(1999), collection(0));
  server.publish(commit_event("did:a", 1, collection(0)));  // the old filter's DID
  server.publish(commit_event(did(0), 2, "a.b.other"));
  server.publish(commit_event(did(1234), 3, collection(199)));
  auto m = client.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(time_of(m->body), 3);
}

// Collection prefixes (channel on): "a.feed.*" wants every collection under "a.feed.", in
// the query and in a message, beside exact names and with prefixes of several lengths.
TEST(Channel, CollectionPrefixes) {
  ChannelServer server;
  WsClient client(server.port(), "/subscribe?wantedCollections=a.feed.*");
  await_subscribed(server, client, "did:a", "a.feed.probe");
  WsClient other(server.port(), "/subscribe?wantedCollections=a.*,a.feed.post");
  await_subscribed(server, other, "did:a", "a.x");
  const char* published[] = {"a.feed.post", "a.feedx", "a.feed", "b.feed.post", "a.feed.x.y", "a.like"};
  for (int i = 0; i < 6; ++i) server.publish(commit_event("did:a", i, published[i]));
  server.publish(account_event("did:a", 6));
  server.publish(commit_event("did:a", 7, "a.feed.end"));
  std::vector<std::int64_t> got, other_got;
  for (auto m = client.read(); m && time_of(m->body) != 7; m = client.read()) got.push_back(time_of(m->body));
  for (auto m = other.read(); m && time_of(m->body) != 7; m = other.read()) other_got.push_back(time_of(m->body));
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, 4}));
  EXPECT_EQ(other_got, (std::vector<std::int64_t>{0, 1, 2, 4, 5})) << "each once, though found twice";
}

// requireHello=true: nothing is sent before the first filter message (a ping is still
// answered), then the stream starts with the events published after it; without it within
// the wait, close 1008 and reason hello_timeout.
TEST(Channel, Hello) {
  ChannelServer server(ChannelOptions{true, std::chrono::seconds(2)});
  const auto timeouts = counter_value(metrics::subscriber_dropouts_total(), "hello_timeout");
  {
    WsClient silent(server.port(), "/subscribe?requireHello=true");
    EXPECT_EQ(read_until_closed(silent), std::make_pair(1008, std::string("no filter message within 2 s of connecting (requireHello)")));
    EXPECT_TRUE(wait_until([&] { return counter_value(metrics::subscriber_dropouts_total(), "hello_timeout") == timeouts + 1; }));
  }
  const auto base = metrics::subscribers_connected().get();
  WsClient client(server.port(), "/subscribe?requireHello=true&wantedDids=did:a");
  expect_connected(base + 1);
  for (int i = 0; i < 5; ++i) server.publish(commit_event("did:a", i, "a.b.post"));  // before the hello
  client.stream().write(asio::buffer(std::string(R"({"wantedDids":["did:b"]})")));
  // The hello's filter is in force from the first event sent, which comes after it.
  Prober prober(server, commit_event("did:b", -1, "a.b.post"));
  auto m = client.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(time_of(m->body), -1);
}

// A client library's keep-alive pings (Python websockets, here every 0.1 s, each given 2 s
// for its Pong) keep the connection open through a quiet stream with the channel on; with
// it off they go unanswered and the library gives up on the connection.
TEST(Channel, LibraryPingsKeepAQuietConnectionOpen) {
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (std::system((python + " -c 'import websockets' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3 with websockets is not available";
  const std::string script =
      "import asyncio, sys, websockets\n"
      "async def main(port):\n"
      "    url = f'ws://127.0.0.1:{port}/subscribe?wantedDids=did:nobody'\n"
      "    async with websockets.connect(url, ping_interval=0.1, ping_timeout=2, close_timeout=0.5) as ws:\n"
      "        await asyncio.sleep(3)\n"
      "        print('open' if ws.open else f'closed {ws.close_code}')\n"
      "asyncio.run(main(int(sys.argv[1])))\n";
  for (bool channel : {true, false}) {
    SCOPED_TRACE(channel ? "channel on" : "channel off");
    WsServer server(100, 1024, SEND_STALL_TIMEOUT, ChannelOptions{channel, std::chrono::seconds(10)});
    FILE* pipe = popen((python + " -c \"" + script + "\" " + std::to_string(server.port()) + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) out += line;
    pclose(pipe);
    EXPECT_EQ(out.substr(0, 6), channel ? "open\n" : "closed") << out;  // closed 1006 or 1011
  }
}

// With the channel off nothing the client sends is read: a ping goes unanswered and the
// stream goes on as before.
TEST(Channel, OffReadsNothing) {
  WsServer server;
  WsClient client(server.port(), "/subscribe");
  await_subscribed(server, client);
  bool ponged = false;
  client.stream().control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
    ponged = ponged || kind == websocket::frame_type::pong;
  });
  client.stream().ping("x");
  client.stream().binary(true);
  client.stream().write(asio::buffer(std::string("ignored")));
  for (int i = 0; i < 50; ++i) server.publish(commit_event("did:a", i, "a.b.post"));
  for (int i = 0; i < 50; ++i) {
    auto m = client.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(time_of(m->body), i);
  }
  EXPECT_FALSE(ponged);
}

}  // namespace
}  // namespace tarnwheel
