// hub_bench.cpp -- cost of the event hub: send with 0..10,000 receivers (idle or
// draining on another thread) and recv throughput between two threads.
//
// Events are small (short strings, no heap allocation to copy) so the figures are the
// hub's own cost: one allocation of the shared event, the slot write, waking waiters.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub.hpp"

using namespace tarnwheel;
namespace asio = boost::asio;

namespace {

Event small_event(std::int64_t i) {
  Event e;
  e.did = "did:plc:x";
  e.time_us = i;
  return e;
}

// send() with N receivers that never read (they only lag): no waiters to wake.
void BM_SendIdleReceivers(benchmark::State& state) {
  auto [tx, first] = create_hub(4096);
  first = HubReceiver();
  std::vector<HubReceiver> receivers;
  for (int64_t i = 0; i < state.range(0); ++i) receivers.push_back(tx.subscribe());
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tx.send(small_event(i++)));
  state.SetItemsProcessed(state.iterations());
  state.counters["ns/event"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendIdleReceivers)->Arg(0)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// Receivers as coroutines on one io_context thread, each taking every event it can
// (recv, then try_recv until empty), the way sessions do.
struct DrainingReceivers {
  DrainingReceivers(HubSender& tx, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
      asio::co_spawn(
          io,
          [rx = tx.subscribe(), this]() mutable -> asio::awaitable<void> {
            for (;;) {
              RecvOutcome o = co_await rx.recv();
              std::uint64_t n = 1;
              while (!std::holds_alternative<Closed>(o)) {
                auto more = rx.try_recv();
                if (!more) break;
                o = std::move(*more);
                ++n;
              }
              taken.fetch_add(n, std::memory_order_relaxed);
              if (std::holds_alternative<Closed>(o)) co_return;
            }
          },
          asio::detached);
    }
    io.poll();  // every receiver is waiting now
    thread = std::thread([this] { io.run(); });
  }
  ~DrainingReceivers() {
    io.stop();
    thread.join();
  }
  asio::io_context io{1};
  std::atomic<std::uint64_t> taken{0};
  std::thread thread;
};

void BM_SendDrainingReceivers(benchmark::State& state) {
  auto [tx, first] = create_hub(4096);
  first = HubReceiver();
  auto receivers = std::make_unique<DrainingReceivers>(tx, state.range(0));
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tx.send(small_event(i++)));
  state.SetItemsProcessed(state.iterations());
  state.counters["ns/event"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  receivers.reset();
}
BENCHMARK(BM_SendDrainingReceivers)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// One producer thread sends as fast as it can; one receiver on another thread takes
// events with recv/try_recv. Reports events taken per second (lagged ones not counted).
void BM_RecvThroughputTwoThreads(benchmark::State& state) {
  constexpr std::int64_t BATCH = 100000;
  std::uint64_t taken_total = 0, lagged_total = 0;
  for (auto _ : state) {
    auto ends = create_hub(4096);
    std::optional<HubSender> tx(std::move(ends.sender));
    asio::io_context io(1);
    std::uint64_t taken = 0, lagged = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            RecvOutcome o = co_await ends.receiver.recv();
            for (;;) {
              if (std::holds_alternative<Closed>(o)) co_return;
              if (auto* l = std::get_if<Lagged>(&o)) lagged += l->count;
              else ++taken;
              auto more = ends.receiver.try_recv();
              if (!more) break;
              o = std::move(*more);
            }
          }
        },
        asio::detached);
    io.poll();
    std::thread producer([&] {
      for (std::int64_t i = 0; i < BATCH; ++i) (void)tx->send(small_event(i));
      tx.reset();
    });
    io.run();
    producer.join();
    taken_total += taken;
    lagged_total += lagged;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(taken_total));
  state.counters["lagged_share"] =
      static_cast<double>(lagged_total) / static_cast<double>(taken_total + lagged_total);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(taken_total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecvThroughputTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same pair of threads with the producer held back so the receiver never falls a
// full ring behind: the sustained rate of the receive path without loss.
void BM_RecvThroughputNoLoss(benchmark::State& state) {
  constexpr std::int64_t BATCH = 100000, WINDOW = 1024;
  std::uint64_t taken_total = 0;
  for (auto _ : state) {
    auto ends = create_hub(4096);
    std::optional<HubSender> tx(std::move(ends.sender));
    asio::io_context io(1);
    std::atomic<std::int64_t> taken{0};
    bool lagged = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            RecvOutcome o = co_await ends.receiver.recv();
            for (;;) {
              if (std::holds_alternative<Closed>(o)) co_return;
              if (std::holds_alternative<Lagged>(o)) lagged = true;
              taken.fetch_add(1, std::memory_order_relaxed);
              auto more = ends.receiver.try_recv();
              if (!more) break;
              o = std::move(*more);
            }
          }
        },
        asio::detached);
    io.poll();
    std::thread producer([&] {
      for (std::int64_t i = 0; i < BATCH; ++i) {
        while (i - taken.load(std::memory_order_relaxed) >= WINDOW) std::this_thread::yield();
        (void)tx->send(small_event(i));
      }
      tx.reset();
    });
    io.run();
    producer.join();
    if (lagged) state.SkipWithError("receiver lagged");
    taken_total += static_cast<std::uint64_t>(taken.load());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(taken_total));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(taken_total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecvThroughputNoLoss)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
