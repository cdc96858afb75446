// metrics_endpoint_test.cpp -- the metrics listener over loopback: routes, HEAD, 404/405,
// the listening record and the exposition document.
#include "metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include "logging.hpp"
#include "metrics.hpp"
#include "net_test_support.hpp"

namespace tarnwheel {
namespace {

using namespace testing;
namespace bhttp = boost::beast::http;

// Starts the metrics listener on a port the OS picks and drives it over loopback with a raw HTTP
// client, checking the listening log record, the empty and filled exposition, HEAD, and the 404
// and 405 answers. MetricsServer spawns run_metrics_server on its own Runtime and blocks until the
// bind callback reports the port. Routes then sends every request on one client connection,
// reading each response before the next request goes out.
struct MetricsServer {
  MetricsServer() {
    // Held through a shared pointer so the promise lives as long as the copy captured by the
    // callback, not only for the constructor's scope.
    auto bound = std::make_shared<std::promise<unsigned short>>();
    // Port 0 lets the OS choose a free port; the bind callback is the only way the test learns
    // which one.
    done = spawn(rt, run_metrics_server("localhost:0", [bound](const tcp::endpoint& ep) { bound->set_value(ep.port()); }));
    auto f = bound->get_future();
    // A listener that never binds becomes an exception after 20 seconds instead of a hang, so the
    // test fails.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no listener");
    port = f.get();
  }
  std::future<Result<void>> done;
  unsigned short port = 0;
  Runtime rt;
};

TEST(MetricsEndpoint, Routes) {
  log::Capture capture;
  MetricsServer server;
  // The capture must exist before the server starts, or the listening record is missed.
  ASSERT_EQ(capture.count("metrics endpoint listening"), 1u);
  auto rec = capture.records().front();
  EXPECT_EQ(rec.target, "tarnwheel_server");
  // The bind field keeps the address as given, not the port that was bound.
  EXPECT_EQ(rec.field("bind"), "localhost:0");

  RawClient client(server.port);
  // Nothing touched a metric in this program: 200 with an empty document.
  auto empty = client.roundtrip(simple_request("GET", "/metrics"));
  EXPECT_EQ(empty.result_int(), 200);
  EXPECT_EQ(empty[bhttp::field::content_type], "text/plain; version=0.0.4");
  EXPECT_EQ(empty.body(), "");

  metrics::translator_connected().set(1);
  metrics::events_sent_total().with("false").add(5);
  // The query string does not change routing; the body must equal a fresh encoding because no
  // metric changes in between.
  auto full = client.roundtrip(simple_request("GET", "/metrics?name=x"));
  EXPECT_EQ(full.result_int(), 200);
  EXPECT_EQ(full.body(), metrics::encode_exposition());
  EXPECT_NE(full.body().find("tarnwheel_server_events_sent_total{compressed=\"false\"} 5"), std::string::npos);

  // With head set, the parser does not wait for the body that Content-Length announces but never
  // sends, which would otherwise block until the receive timeout.
  auto head = client.roundtrip(simple_request("HEAD", "/metrics"), /*head=*/true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_type], "text/plain; version=0.0.4");
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(full.body().size()));

  // Only the exact path /metrics answers 405 with Allow; a trailing slash, other case or other
  // path gives 404 whatever the method.
  struct Case {
    std::string method, target;
    int status;
    bool allow;
  } cases[] = {{"POST", "/metrics", 405, true},
               {"DELETE", "/metrics?x", 405, true},
               {"GET", "/metrics/", 404, false},
               {"GET", "/Metrics", 404, false},
               {"GET", "/", 404, false},
               {"POST", "/health", 404, false},
               {"GET", "/subscribe", 404, false}};
  for (const auto& c : cases) {
    // The empty Content-Length gives POST and DELETE a defined body, so the shared connection
    // stays in step.
    auto res = client.roundtrip(simple_request(c.method, c.target, "Content-Length: 0\r\n"));
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), "");
    // A missing header reads as an empty string, so "" means no Allow header was sent.
    EXPECT_EQ(res[bhttp::field::allow], c.allow ? "GET,HEAD" : "");
  }
}

}  // namespace
}  // namespace tarnwheel
