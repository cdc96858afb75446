// metrics_registry_test.cpp -- creation on first use of the process-wide metrics.
//
// The registry lives as long as the process, so this program holds a single case that
// walks through first uses in order, starting from an untouched registry.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics.hpp"

using namespace tarnwheel::metrics;

TEST(MetricRegistry, MetricsAppearOnFirstUseOnlyAndOnce) {
  EXPECT_EQ(encode_exposition(), "") << "nothing touched yet";

  translator_connected().set(0);
  EXPECT_EQ(encode_exposition(),
            "# HELP tarnwheel_server_translator_connected 1 if the translator UDS is attached, else 0\n"
            "# TYPE tarnwheel_server_translator_connected gauge\n"
            "tarnwheel_server_translator_connected 0\n");

  // A labelled metric without a selected series stays out; a capacity refusal shows the
  // gauge at 0 and only the series that was used.
  (void)subscribers_total();
  (void)subscribers_connected().get();
  subscribers_total().with("rejected_capacity").inc();
  EXPECT_EQ(encode_exposition(),
            "# HELP tarnwheel_server_subscribers_connected Currently-connected WS subscribers\n"
            "# TYPE tarnwheel_server_subscribers_connected gauge\n"
            "tarnwheel_server_subscribers_connected 0\n"
            "# HELP tarnwheel_server_subscribers_total Lifetime count of subscriber connections\n"
            "# TYPE tarnwheel_server_subscribers_total counter\n"
            "tarnwheel_server_subscribers_total{outcome=\"rejected_capacity\"} 1\n"
            "# HELP tarnwheel_server_translator_connected 1 if the translator UDS is attached, else 0\n"
            "# TYPE tarnwheel_server_translator_connected gauge\n"
            "tarnwheel_server_translator_connected 0\n");

  // Concurrent first use of the remaining metrics: each is created and registered once
  // (a second registration would throw) and no update is lost.
  constexpr int THREADS = 8, ROUNDS = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < ROUNDS; ++i) {
        events_sent_total().with(t % 2 ? "true" : "false").inc();
        bytes_sent_total().with("false").add(2);
        subscriber_events_lagged_total().add(3);
        subscriber_dropouts_total().with("send_error").inc();
      }
    });
  }
  for (auto& th : threads) th.join();
  constexpr std::uint64_t N = THREADS * ROUNDS;
  EXPECT_EQ(events_sent_total().with("true").get() + events_sent_total().with("false").get(), N);
  EXPECT_EQ(bytes_sent_total().with("false").get(), 2 * N);
  EXPECT_EQ(subscriber_events_lagged_total().get(), 3 * N);

  const std::string text = encode_exposition();
  EXPECT_EQ(text,
            "# HELP tarnwheel_server_bytes_sent_total Bytes written to subscribers (post-compression)\n"
            "# TYPE tarnwheel_server_bytes_sent_total counter\n"
            "tarnwheel_server_bytes_sent_total{compressed=\"false\"} 160000\n"
            "# HELP tarnwheel_server_events_sent_total Events sent to subscribers\n"
            "# TYPE tarnwheel_server_events_sent_total counter\n"
            "tarnwheel_server_events_sent_total{compressed=\"false\"} 40000\n"
            "tarnwheel_server_events_sent_total{compressed=\"true\"} 40000\n"
            "# HELP tarnwheel_server_subscriber_dropouts_total Subscribers disconnected by reason\n"
            "# TYPE tarnwheel_server_subscriber_dropouts_total counter\n"
            "tarnwheel_server_subscriber_dropouts_total{reason=\"send_error\"} 80000\n"
            "# HELP tarnwheel_server_subscriber_events_lagged_total Events a subscriber missed because the "
            "broadcast buffer lapped them (slow consumer). The connection stays open; this counts the gap size.\n"
            "# TYPE tarnwheel_server_subscriber_events_lagged_total counter\n"
            "tarnwheel_server_subscriber_events_lagged_total 240000\n"
            "# HELP tarnwheel_server_subscribers_connected Currently-connected WS subscribers\n"
            "# TYPE tarnwheel_server_subscribers_connected gauge\n"
            "tarnwheel_server_subscribers_connected 0\n"
            "# HELP tarnwheel_server_subscribers_total Lifetime count of subscriber connections\n"
            "# TYPE tarnwheel_server_subscribers_total counter\n"
            "tarnwheel_server_subscribers_total{outcome=\"rejected_capacity\"} 1\n"
            "# HELP tarnwheel_server_translator_connected 1 if the translator UDS is attached, else 0\n"
            "# TYPE tarnwheel_server_translator_connected gauge\n"
            "tarnwheel_server_translator_connected 0\n");
}
