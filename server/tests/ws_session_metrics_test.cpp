// ws_session_metrics_test.cpp -- what a fresh process's exposition shows around a
// session's first send; alone in its program because the registry is process-wide.
#include <gtest/gtest.h>

#include "logging.hpp"
#include "metrics.hpp"
#include "ws_test_support.hpp"

namespace tarnwheel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(SessionMetrics, ConnectRecordAndSeriesAppearOnlyWithTheirFirstSend) {
  log::Capture capture;
  WsServer server;
  const auto base = metrics::subscribers_connected().get();
  WsClient client(server.port(), "/subscribe?compress=false");
  expect_connected(base + 1);
  ASSERT_TRUE(capture.wait_for([](const auto& r) { return r.message == "subscriber connected"; }, 20s));
  for (const auto& r : capture.records())
    if (r.message == "subscriber connected") {
      EXPECT_EQ(r.target, "tarnwheel_server::ws_server");
      EXPECT_EQ(r.field("compress"), "false");
    }
  // Connected but nothing sent yet: no events_sent series exists.
  EXPECT_EQ(metrics::encode_exposition().find("tarnwheel_server_events_sent_total"), std::string::npos);
  await_subscribed(server, client);
  ASSERT_TRUE(wait_until([] {
    return metrics::encode_exposition().find("tarnwheel_server_events_sent_total{compressed=\"false\"}") !=
           std::string::npos;
  }));
  EXPECT_EQ(metrics::encode_exposition().find("compressed=\"true\""), std::string::npos);
}

}  // namespace
}  // namespace tarnwheel
