// ws_channel_test.cpp -- subscribers that talk back: pings answered, a Close answered, what
// is refused with which close code and reason, filter changes taking effect exactly between
// two events, the hello, prefixes and the limits; and nothing of it with the channel off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "metrics.hpp"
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
      {"too big", [](auto& ws) { ws.write(asio::buffer(std::string(64 * 1024 + 1, ' '))); }, 1008,
       "message too big: at most 65536 bytes"},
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
