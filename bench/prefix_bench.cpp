// prefix_bench.cpp -- what collection prefixes cost per event: a dispatcher offering each
// event to 100 parked subscribers that want prefixes, and one subscription's filter rule.
//
// The prefixes match no event, so nothing is written and the figures are the matching
// alone (plus the hub's send, the same in every row). Each subscriber wants P prefixes of
// P distinct lengths, the shape that costs most when the index is probed once per prefix
// length. Events carry the corpus's collections (21-25 bytes, 3 dots) or, the worst a
// translator may send, one long name of 40 segments (about 300 bytes).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hub.hpp"
#include "ws_server/dispatcher.hpp"

using namespace tarnwheel;
namespace asio = boost::asio;

namespace {

// A parked subscriber that is never handed anything (its prefixes match nothing).
class IdleSession final : public Subscriber {
 public:
  explicit IdleSession(Subscription s) : Subscriber(std::move(s)) { set_stage(SessionStage::streaming); }
  std::size_t frame(std::span<const Delivery> deliveries, Batch& batch, Region& region) override {
    for (std::size_t i = 0; i < deliveries.size(); ++i) batch.add(region, ws::Opcode::text, "x");
    return deliveries.size();
  }
  bool written(const Batch&, const Region&, long, std::uint64_t, bool framed_all) override { return framed_all; }
  void unparked(std::uint64_t) override {}
  void hung_up(std::uint32_t) override {}
  void client_sent() override {}
  void resume(std::shared_ptr<Dispatcher>) override {}
};

// Subscriber `s`'s P prefixes: "s<s>." followed by 0..P-1 "q" and a final ".", so each has
// its own length and none is a prefix of an event's collection.
std::vector<std::string> prefixes_of(int s, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("s" + std::to_string(s) + "." + std::string(std::size_t(i), 'q') + ".");
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> collections(bool long_names) {
  if (!long_names)
    return {"com.example.feed.post", "com.example.feed.like", "com.example.feed.repost", "com.example.graph.follow",
            "com.example.graph.block", "com.example.actor.profile"};
  std::string name = "com.example";
  for (int i = 0; i < 40; ++i) name += ".segment" + std::to_string(i % 10);
  return {name};
}

Event commit_event(std::int64_t i, const std::string& collection) {
  Event e;
  e.did = "did:plc:abcdefghijklmnopqrstuvwx";
  e.time_us = i;
  e.kind = EventKind::commit;
  e.commit = Commit{"3aaa", CommitOperation::create, collection, "3bbb", std::nullopt, std::nullopt};
  return e;
}

// A dispatcher with 100 parked subscribers of range(0) prefixes each; per iteration 64
// events are published and one pass offers them. range(1): long collection names.
void BM_DispatchPrefixes(benchmark::State& state) {
  constexpr int SUBSCRIBERS = 100;
  asio::io_context io{1};
  HubEnds hub = create_hub(1024);
  auto dispatcher = Dispatcher::start(io, hub.sender);
  std::vector<int> fds;
  for (int s = 0; s < SUBSCRIBERS; ++s) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      state.SkipWithError("socketpair failed");
      return;
    }
    fds.insert(fds.end(), {pair[0], pair[1]});
    Subscription sub;
    sub.set_collection_prefixes(prefixes_of(s, static_cast<int>(state.range(0))));
    auto session = std::make_unique<IdleSession>(std::move(sub));
    HubReceiver rx = hub.sender.subscribe();
    Subscriber& adopted = dispatcher->adopt(std::move(session), pair[0]);
    dispatcher->park(adopted, rx.position());
  }
  const std::vector<std::string> names = collections(state.range(1) != 0);
  std::vector<Event> events;
  for (int i = 0; i < 64; ++i) events.push_back(commit_event(i, names[std::size_t(i) % names.size()]));
  for (auto _ : state) {
    for (const Event& e : events) (void)hub.sender.send(Event(e));
    io.restart();
    io.poll();
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["ns/event"] = benchmark::Counter(static_cast<double>(state.iterations() * 64),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  dispatcher.reset();
  io.stop();
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_DispatchPrefixes)->ArgsProduct({{1, 20, 200}, {0, 1}});

// One subscription's rule (a subscriber that reads the ring itself, or one found by DID
// whose collection condition is checked at delivery), with range(0) prefixes.
void BM_SubscriptionPrefixes(benchmark::State& state) {
  Subscription sub;
  sub.set_collection_prefixes(prefixes_of(0, static_cast<int>(state.range(0))));
  const std::vector<std::string> names = collections(state.range(1) != 0);
  std::vector<Event> events;
  for (int i = 0; i < 64; ++i) events.push_back(commit_event(i, names[std::size_t(i) % names.size()]));
  for (auto _ : state)
    for (const Event& e : events) benchmark::DoNotOptimize(sub.wants(e));
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["ns/event"] = benchmark::Counter(static_cast<double>(state.iterations() * 64),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SubscriptionPrefixes)->ArgsProduct({{1, 4, 20, 200}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
