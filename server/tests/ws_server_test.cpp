// ws_server_test.cpp -- the subscriber listener end to end over loopback: routes, the
// /subscribe refusal table, /health, /metrics on both listeners, capacity and binding.
#include "ws_server/server.hpp"

#include <gtest/gtest.h>

#include "logging.hpp"
#include "metrics.hpp"
#include "metrics_endpoint.hpp"
#include "ws_test_support.hpp"

namespace tarnwheel {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace field = boost::beast::http;

// One WsServer and one keep-alive connection run the whole table, so each case also checks that
// the preceding refusal left the connection usable. Every request is on /subscribe unless its case
// says otherwise.
TEST(WsServer, RefusalTable) {
  WsServer server;
  // These four header lines make up a full handshake. A case leaves one out or swaps one for a
  // variant, so exactly one check fails.
  const std::string conn = "Connection: keep-alive, Upgrade\r\n";
  const std::string upg = "Upgrade: WebSocket\r\n";
  const std::string ver = "Sec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // "0,1,...,n-1": n distinct wanted keys.
  auto numbers = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(i);
    return list;
  };
  // Fields left out of an initializer take their defaults. A case that lists only name, request,
  // status and body therefore expects a plain-text body, no allow header and a non-HEAD read.
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;       // expected body ("" = empty)
    bool text_body = true;  // content type "text/plain; charset=utf-8"
    bool allow = false;     // carries "allow: GET,HEAD"
    // Marks a HEAD request, so the client reads headers only and the expected body is empty even
    // though content-length is set.
    bool head = false;
  } cases[] = {
      {"head subscribe", simple_request("HEAD", "/subscribe", conn + upg + ver + key), 405, "", true, false, true},
      {"post subscribe", simple_request("POST", "/subscribe", "Content-Length: 0\r\n"), 405, "", false, true},
      {"plain get", simple_request("GET", "/subscribe"), 400, "Connection header did not include 'upgrade'"},
      {"connection without upgrade", simple_request("GET", "/subscribe", "Connection: keep-alive\r\n" + upg + ver + key),
       400, "Connection header did not include 'upgrade'"},
      {"upgrade missing", simple_request("GET", "/subscribe", conn + ver + key), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"upgrade other", simple_request("GET", "/subscribe", conn + "Upgrade: websocket2\r\n" + ver + key), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"version 12", simple_request("GET", "/subscribe", conn + upg + "Sec-WebSocket-Version: 12\r\n" + key), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"version missing", simple_request("GET", "/subscribe", conn + upg + key), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"key missing", simple_request("GET", "/subscribe", conn + upg + ver), 400, "`Sec-WebSocket-Key` header missing"},
      {"http/1.0", simple_request("GET", "/subscribe", conn + upg + ver + key, "1.0"), 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"bad cursor", simple_request("GET", "/subscribe?cursor=x", conn + upg + ver + key), 400,
       "Failed to deserialize query string: invalid digit found in string"},
      {"bad compress", simple_request("GET", "/subscribe?compress=1", conn + upg + ver + key), 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"a DID over the cap", simple_request("GET", "/subscribe?wantedDids=" + numbers(2001), conn + upg + ver + key), 400,
       "Failed to deserialize query string: too many wanted DIDs: at most 2000"},
      {"a collection over the cap",
       simple_request("GET", "/subscribe?wantedCollections=" + numbers(200) + "&wantedCollections=x", conn + upg + ver + key),
       400, "Failed to deserialize query string: too many wanted collections: at most 200"},
      {"trailing slash", simple_request("GET", "/subscribe/", conn + upg + ver + key), 404, "", false},
      {"capital letter", simple_request("GET", "/Health"), 404, "", false},
      {"root", simple_request("GET", "/"), 404, "", false},
      {"unknown path, other method", simple_request("DELETE", "/nothing"), 404, "", false},
      {"put health", simple_request("PUT", "/health", "Content-Length: 0\r\n"), 405, "", false, true},
      {"post metrics", simple_request("POST", "/metrics", "Content-Length: 0\r\n"), 405, "", false, true},
  };
  // One persistent connection serves the whole table: refusals keep it open.
  RawClient client(server.port());
  // SCOPED_TRACE attaches the case name to every failed expectation in this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request is written to the one open connection, and its response is read before the next
    // case is sent.
    auto res = client.roundtrip(c.request, c.head);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    // Indexing a missing field gives an empty string, so the 404 cases (text_body false) assert
    // that no content type is set at all.
    EXPECT_EQ(res[field::field::content_type], c.text_body ? "text/plain; charset=utf-8" : "");
    EXPECT_EQ(res[field::field::allow], c.allow ? "GET,HEAD" : "");
    if (c.head) {
      EXPECT_EQ(res[field::field::content_length], "28");  // "Request method must be `GET`"
    }
  }
}

// A refused query keeps its fixed body and names the key whose value was refused in a
// header of its own; other refusals name none.
// With the subscriber log on, a refused query names its key in a header beside the fixed
// body; off, the response carries no such header.
TEST(WsServer, QueryRefusalsNameTheirKey) {
  // This server differs from the defaults only by turning on subscriber logging; plain is the
  // reference server with logging off.
  WsServer server(100, 1024, SEND_STALL_TIMEOUT, {}, {}, WsFeatures{.log_subscribers = true});
  WsServer plain;
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n";
  // Builds 0..2000, which is 2001 entries, one past the cap of 2000 that the expected body states.
  std::string dids = "0";
  for (int i = 1; i <= 2000; ++i) dids += "," + std::to_string(i);
  struct Case {
    std::string target;
    std::string headers;
    std::string body;
    std::string key;
  } cases[] = {
      {"/subscribe?cursor=abc", upgrade, "Failed to deserialize query string: invalid digit found in string", "cursor"},
      {"/subscribe?wantedDids=a&compress=yes&cursor=x", upgrade,
       "Failed to deserialize query string: provided string was not `true` or `false`", "compress"},
      {"/subscribe?requireHello=true&requireHello=true", upgrade, "Failed to deserialize query string: unsupported value",
       "requireHello"},
      {"/subscribe?wantedDids=" + dids, upgrade, "Failed to deserialize query string: too many wanted DIDs: at most 2000",
       "wantedDids"},
      {"/subscribe?cursor=abc", "", "Connection header did not include 'upgrade'", ""},
  };
  // The logging server is reached over one kept-alive connection, while each reference request
  // below opens a fresh RawClient.
  RawClient client(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 60));
    auto res = client.roundtrip(simple_request("GET", c.target, c.headers));
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), c.body);
    // Expects the header value to be the query key that caused the refusal. The last case, refused
    // before its query is read, expects it empty.
    EXPECT_EQ(res["Tarnwheel-Refused-Key"], c.key);
    // The same request sent to the logging-off server must produce the same body with no refusal
    // header, so logging changes headers only.
    auto fixed = RawClient(plain.port()).roundtrip(simple_request("GET", c.target, c.headers));
    EXPECT_EQ(fixed.body(), c.body);
    EXPECT_EQ(fixed.count("Tarnwheel-Refused-Key"), 0u);
  }
}

// A Connection value that is not a token list (which the HTTP parser alone would refuse)
// is judged by the upgrade check like any other: it passes when it contains "upgrade" and
// is valid UTF-8. The query is refused next, which shows the check was passed.
TEST(WsServer, ConnectionValuesOutsideTokenListsReachTheUpgradeCheck) {
  // Each request carries an invalid cursor after a valid handshake. The body therefore shows which
  // check refused it: the query message means the Connection check passed.
  WsServer server;
  const std::string rest = "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n";
  const std::string passed = "Failed to deserialize query string: invalid digit found in string";
  const std::string failed = "Connection header did not include 'upgrade'";
  // The connection values include quoting, slashes, semicolons and raw bytes. The two-byte
  // sequence is valid UTF-8, while a lone 0xff byte is not, which is why "upgrade\xff" fails.
  struct Case {
    std::string connection;
    std::string body;
  } cases[] = {
      {"Upgrade foo", passed},
      {"x/Upgrade;", passed},
      {"\"Upgrade\"", passed},
      {"Upgrade, \xc3\xa9", passed},
      {"upgrade\xff", failed},
      {"close x", failed},
  };
  // The failed cases are 400 refusals, so the connection stays open across all of them.
  RawClient client(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    // A field set aside for the check keeps its place: the first Connection value counts.
    auto res = client.roundtrip(
        simple_request("GET", "/subscribe?cursor=x", "Connection: " + c.connection + "\r\nConnection: keep-alive\r\n" + rest));
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), c.body);
  }
  // The other routes answer as usual.
  auto health = client.roundtrip(simple_request("GET", "/health", "Connection: close x\r\n"));
  // /health has no Connection requirement, so "close x" does not cause a refusal. The 503 comes
  // from the default server's translator link, which is not connected here.
  EXPECT_EQ(health.result_int(), 503);
}

// Admission ignores a requested subprotocol, and valid cursor and requireHello values do not block
// the upgrade.
TEST(WsServer, AdmitsWithTheAcceptValueAndNoSubprotocol) {
  WsServer server;
  RawClient client(server.port());
  auto res = client.roundtrip(simple_request("GET", "/subscribe?cursor=5&requireHello=true",
                                             "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                             "Sec-WebSocket-Protocol: chat\r\n"));
  // 101 Switching Protocols ends plain HTTP on this connection, so nothing more is sent through
  // it.
  EXPECT_EQ(res.result_int(), 101);
  EXPECT_TRUE(field::token_list(res[field::field::connection]).exists("upgrade"));
  EXPECT_EQ(res[field::field::upgrade], "websocket");
  // Fixed accept value for this key, computed as RFC 6455 specifies from the Sec-WebSocket-Key.
  EXPECT_EQ(res[field::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // No subprotocol header is echoed, although the client offered "chat".
  EXPECT_EQ(res.count(field::field::sec_websocket_protocol), 0u);
}

// /health answers from the translator client's link, not from the metric that mirrors it.
TEST(WsServer, HealthFollowsTheTranslatorLink) {
  // The metric is set to 1 before the loop, so a 503 while the link is down shows /health does not
  // read the metric.
  WsServer server;
  RawClient client(server.port());
  metrics::translator_connected().set(1);
  struct Case {
    bool connected;
    int status;
    const char* body;
  } cases[] = {{false, 503, "translator disconnected"}, {true, 200, "ok"}, {false, 503, "translator disconnected"}};
  // The link goes down, up and down again, so the status follows the current link state rather
  // than the first one seen. The query string on /health is ignored.
  for (const auto& c : cases) {
    // Flips the link directly through the server's translator handle; no real translator
    // connection is made.
    server.translator().set_connected(c.connected);
    auto res = client.roundtrip(simple_request("GET", "/health?verbose=1"));
    EXPECT_EQ(res.result_int(), c.status) << c.connected;
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[field::field::content_type], "text/plain; charset=utf-8");
  }
  // After the loop the link is down. HEAD gets the same status and headers as GET, with no body.
  auto head = client.roundtrip(simple_request("HEAD", "/health"), /*head=*/true);
  EXPECT_EQ(head.result_int(), 503);
  // 23 is the length of "translator disconnected": 10 for "translator", 1 for the space, 12 for
  // "disconnected".
  EXPECT_EQ(head[field::field::content_length], "23");
}

// A second, standalone metrics listener starts on an ephemeral port. Its /metrics must match the
// one on the WS listener byte for byte.
TEST(WsServer, MetricsIsTheSameDocumentOnBothListeners) {
  WsServer server;
  // The promise is shared into the bind callback, so the test blocks until the port chosen for
  // ":0" is known.
  auto bound = std::make_shared<std::promise<unsigned short>>();
  spawn(server.runtime(), run_metrics_server("127.0.0.1:0", [bound](const tcp::endpoint& ep) { bound->set_value(ep.port()); }));
  auto metrics_port = bound->get_future().get();
  metrics::translator_connected().set(1);
  // Both metric writes happen before either scrape, so the two responses see the same values.
  metrics::subscribers_total().with("rejected_capacity").add(3);

  RawClient a(server.port()), b(metrics_port);
  auto from_ws = a.roundtrip(simple_request("GET", "/metrics"));
  auto from_metrics = b.roundtrip(simple_request("GET", "/metrics"));
  EXPECT_EQ(from_ws.result_int(), 200);
  EXPECT_EQ(from_ws[field::field::content_type], "text/plain; version=0.0.4");
  EXPECT_EQ(from_ws.body(), from_metrics.body());
  // Both listeners are compared with a fresh encoding. This holds only while nothing else updates
  // metrics between the reads.
  EXPECT_EQ(from_ws.body(), metrics::encode_exposition());
  EXPECT_NE(from_ws.body().find("tarnwheel_server_translator_connected 1"), std::string::npos);
}

// Capacity zero: every handshake that passes validation is refused for capacity, so the order of
// the two checks shows in the statuses.
TEST(WsServer, CapacityZeroRefusesAfterValidation) {
  WsServer server(/*max_subscribers=*/0);
  // Metrics are process-wide and other tests change them, so the gauge and counter are compared
  // against baselines taken here.
  const auto base = metrics::subscribers_connected().get();
  auto before = counter_value(metrics::subscribers_total(), "rejected_capacity");
  RawClient client(server.port());
  // %2B percent-decodes to '+', which is not a digit, so the cursor fails to parse and the request
  // gets 400 before capacity is considered.
  auto bad = client.roundtrip(upgrade_request("/subscribe?cursor=%2B"));
  EXPECT_EQ(bad.result_int(), 400);  // validation comes before capacity
  auto full = client.roundtrip(upgrade_request("/subscribe?compress=true"));
  EXPECT_EQ(full.result_int(), 503);
  EXPECT_EQ(full.body(), "at subscriber capacity");
  // Only the capacity refusal is counted; the earlier 400 does not add to rejected_capacity.
  EXPECT_EQ(counter_value(metrics::subscribers_total(), "rejected_capacity"), before + 1);
  // A refused handshake never counts as a connected subscriber, in the gauge or in the exposition
  // text.
  EXPECT_EQ(metrics::subscribers_connected().get(), base);
  EXPECT_NE(metrics::encode_exposition().find("tarnwheel_server_subscribers_connected " + std::to_string(base)),
            std::string::npos);
}

// Capacity two: fill both slots, see the third refused, then free a slot and check it can be taken
// again.
TEST(WsServer, CapacityTwoAdmitsAgainAfterASessionEnds) {
  WsServer server(/*max_subscribers=*/2);
  const auto base = metrics::subscribers_connected().get();
  // first is held by pointer so it can be destroyed partway through the test while second stays
  // open.
  auto first = std::make_unique<WsClient>(server.port(), "/subscribe");
  WsClient second(server.port(), "/subscribe");
  expect_connected(base + 2);

  // A raw client gets a 503 response. A WsClient would expect the handshake to succeed.
  RawClient third(server.port());
  auto refused = third.roundtrip(upgrade_request("/subscribe"));
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused.body(), "at subscriber capacity");

  // The first client goes away; its session ends on a failed send.
  first.reset();
  // Nothing tells the server at once that the client closed. Each poll publishes an event with a
  // new time, so a send to the dead client fails and its session ends.
  std::int64_t t = 0;
  ASSERT_TRUE(wait_until([&] {
    // The pre-increment makes the first event carry time 1, and each later poll carries the next
    // value.
    server.publish(commit_event("did:a", ++t, "a.b.post"));
    return metrics::subscribers_connected().get() == base + 1;
  }));
  // The freed slot is taken again, bringing the total back to two.
  WsClient fourth(server.port(), "/subscribe");
  expect_connected(base + 2);
}

// Handshakes that all arrive before any session has started (each request's last byte
// held back until every connection has sent the rest): exactly max_subscribers of them
// are admitted, the rest refused and counted, and the gauge ends at the sessions.
TEST(WsServer, HerdOfHandshakesAdmitsExactlyTheLimit) {
  // 200 handshakes race for 10 slots. Sending every request except its last byte first means all
  // of them complete at about the same moment.
  constexpr int LIMIT = 10, HERD = 200;
  WsServer server(LIMIT);
  const auto base = metrics::subscribers_connected().get();
  const auto rejected = counter_value(metrics::subscribers_total(), "rejected_capacity");
  std::vector<std::unique_ptr<RawClient>> herd;
  for (int i = 0; i < HERD; ++i) herd.push_back(std::make_unique<RawClient>(server.port()));
  const std::string request = upgrade_request("/subscribe");
  // First pass: every connection sends all but the final byte, so no request is complete yet.
  for (auto& c : herd) c->send(request.substr(0, request.size() - 1));
  // Second pass: the final bytes go out back to back, making the server judge all of the
  // handshakes together.
  for (auto& c : herd) c->send(request.substr(request.size() - 1));
  int admitted = 0, refused = 0;
  for (auto& c : herd) {
    // Each response is read in order. Only statuses 101 and 503 are counted; any other status
    // would leave the two totals short.
    const int status = c->read_response().result_int();
    admitted += status == 101;
    refused += status == 503;
  }
  EXPECT_EQ(admitted, LIMIT);
  EXPECT_EQ(refused, HERD - LIMIT);
  EXPECT_EQ(counter_value(metrics::subscribers_total(), "rejected_capacity"), rejected + HERD - LIMIT);
  expect_connected(base + LIMIT);
  // The server's own subscriber count must equal the limit exactly, so no slot was lost or taken
  // twice under the race.
  EXPECT_EQ(server.state().subscribers.load(), static_cast<std::uint64_t>(LIMIT));
}

// A 101 that never reaches its client hands nothing over: dropping the reply gives the
// slot and the hub receiver back.
TEST(WsServer, HandOverThatNeverRunsGivesTheSlotBack) {
  // The handler is called directly, with no listener. The test checks what a 101 reply holds while
  // alive and what it gives back when destroyed unused.
  auto hub = create_hub(16);
  // Replaces the hub's own receiver with a default one, so the only receivers left are those the
  // handler creates, and sends report how many there are.
  hub.receiver = HubReceiver();
  // The 1 is the subscriber limit, so one admitted reply fills capacity.
  auto state = std::make_shared<const WsServerState>(hub.sender, 1);
  auto handler = ws_server_handler(state);
  http::Request req(field::verb::get, "/subscribe", 11);
  req.set(field::field::connection, "Upgrade");
  req.set(field::field::upgrade, "websocket");
  req.set(field::field::sec_websocket_version, "13");
  req.set(field::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  {
    // The reply is scoped to this block. Its take_over is never run, so the block's end is where
    // it is destroyed unused.
    http::Reply admitted = handler(req, {});
    EXPECT_EQ(admitted.response.result_int(), 101);
    EXPECT_TRUE(admitted.take_over);
    EXPECT_EQ(state->subscribers.load(), 1u);
    // A send reaches exactly one receiver while the 101 exists, so the subscription is made before
    // the reply leaves the handler.
    EXPECT_EQ(std::get<std::size_t>(hub.sender.send(commit_event("did:a", 1, "a.b.post"))), 1u)
        << "subscribed before the 101";
    // A second handshake is refused while the first reply still holds the only slot.
    EXPECT_EQ(handler(req, {}).response.result_int(), 503);
  }
  // Destroying the reply gave the slot back and dropped its receiver.
  EXPECT_EQ(state->subscribers.load(), 0u);
  // With no receivers left, send reports NoReceivers instead of a count.
  EXPECT_TRUE(std::holds_alternative<NoReceivers>(hub.sender.send(commit_event("did:a", 2, "a.b.post"))));
  // The freed slot lets a new handshake succeed.
  EXPECT_EQ(handler(req, {}).response.result_int(), 101);
}

// An event published the moment the client has read its 101 reaches the client.
TEST(WsServer, EventPublishedRightAfterTheHandshakeIsDelivered) {
  // 100 rounds with a fresh client each time. In each, the event is published as soon as the
  // WsClient constructor returns after reading its 101.
  WsServer server;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    WsClient client(server.port(), "/subscribe");
    // Each round uses its own time value i, so the event read back can be matched to this round
    // and not an earlier one.
    server.publish(commit_event("did:a", i, "a.b.post"));
    auto m = client.read();
    ASSERT_TRUE(m.has_value());
    // Looks for the time_us field followed by a comma, so i=1 does not match a value like 10.
    EXPECT_NE(m->body.find("\"time_us\":" + std::to_string(i) + ","), std::string::npos) << m->body;
  }
}

// Three bind failures (port in use, no port, port out of range) are each tried on both listener
// kinds, and neither must log its listening record.
TEST(WsServer, BindFailuresEndTheTaskWithoutTheListeningRecord) {
  log::Capture capture;
  Runtime rt;
  // Holds an ephemeral port open for the rest of the test, so binding it again fails as already in
  // use.
  auto taken = spawn(rt, http::bind_listener("127.0.0.1:0")).get();
  ASSERT_TRUE(taken.ok());
  const std::string in_use = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());
  struct Case {
    std::string bind;
    std::string error;
  } cases[] = {{in_use, "Address already in use"},
               {"127.0.0.1", "invalid socket address"},
               {"127.0.0.1:99999", "invalid port value"}};
  auto hub = create_hub(16);
  for (const auto& c : cases) {
    // The ws task returns an error result carrying the bind failure's message.
    auto ws = spawn(rt, run_ws_server(c.bind, hub.sender, 10, std::make_shared<const TranslatorLink>())).get();
    ASSERT_FALSE(ws.ok()) << c.bind;
    EXPECT_EQ(ws.error().message, c.error);
    // The metrics listener reports the same messages as the ws listener for the same bad address.
    auto m = spawn(rt, run_metrics_server(c.bind)).get();
    ASSERT_FALSE(m.ok()) << c.bind;
    EXPECT_EQ(m.error().message, c.error);
  }
  // The listening records are counted across the whole capture, so neither listener logged one in
  // any case.
  EXPECT_EQ(capture.count("WS server listening"), 0u);
  EXPECT_EQ(capture.count("metrics endpoint listening"), 0u);
}

// The listening record is logged at info level under the ws_server target, with the bind text
// exactly as configured.
TEST(WsServer, ListeningRecordCarriesTheConfiguredText) {
  log::Capture capture;
  WsServer server;
  // Records are read once construction has finished; this relies on the record being logged during
  // construction.
  auto records = capture.records();
  auto it = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.message == "WS server listening"; });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->level, log::Level::info);
  EXPECT_EQ(it->target, "tarnwheel_server::ws_server");
  // The configured ":0" is logged, not the port the system picked.
  EXPECT_EQ(it->field("bind"), "127.0.0.1:0");
}

}  // namespace
}  // namespace tarnwheel
