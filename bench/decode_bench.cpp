// decode_bench.cpp -- decode_event throughput over the realistic corpus (events/s, MB/s),
// beside simdjson's DOM parse of the very same payloads as the reference, and the cost of
// skipping deep nesting under an unknown key (linear in the payload size).
//
// Run: build/bench/decode_bench --benchmark_min_time=2
// The ratio to report is DecodeEvent/Corpus bytes_per_second over SimdjsonDom/Corpus.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "tarnwheel/ipc.hpp"

namespace {

constexpr int kCorpusEvents = 2000;  // about 1 MB: cache-resident, like a frame just read

// The corpus, generated once: realistic events as the translator writes them.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> events = [] {
    std::vector<std::string> out;
    tarnwheel::corpus::Generator gen(42);
    std::int64_t t = 1700000000000000;
    for (int i = 0; i < kCorpusEvents; ++i) out.push_back(gen.next(t += 137));
    return out;
  }();
  return events;
}

std::int64_t corpus_bytes() {
  std::int64_t n = 0;
  for (const auto& e : corpus()) n += static_cast<std::int64_t>(e.size());
  return n;
}

// Builds an owned Event per payload and frees it, as the daemon does for every frame. (Keeping
// the events alive instead measures fresh-memory allocation and is slower, not faster.)
void DecodeEvent_Corpus(benchmark::State& state) {
  const auto& events = corpus();
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const auto& payload : events) {
      auto r = tarnwheel::decode_event(payload);
      failures += !r.ok();
      benchmark::DoNotOptimize(r);
    }
  }
  if (failures != 0) state.SkipWithError("corpus payload failed to decode");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(DecodeEvent_Corpus)->Unit(benchmark::kMillisecond);

// Reference: simdjson's DOM parse of the same payloads (already padded, parser reused; the
// document it builds stays inside the parser and owns nothing of ours).
void SimdjsonDom_Corpus(benchmark::State& state) {
  std::vector<simdjson::padded_string> padded;
  for (const auto& e : corpus()) padded.emplace_back(e);
  simdjson::dom::parser parser;
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const auto& p : padded) {
      auto doc = parser.parse(p);
      failures += doc.error() != simdjson::SUCCESS;
      benchmark::DoNotOptimize(doc);
    }
  }
  if (failures != 0) state.SkipWithError("simdjson failed to parse the corpus");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(padded.size()));
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(SimdjsonDom_Corpus)->Unit(benchmark::kMillisecond);

// An event whose unknown key holds `range(0)` bytes of nested brackets: the skipper must
// stay linear (complexity fit printed as O(N)).
void DecodeEvent_SkipNested(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0)) / 2;
  const std::string payload = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
                              R"(,"did":"d","time_us":1,"kind":"commit"})";
  for (auto _ : state) {
    auto r = tarnwheel::decode_event(payload);
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(DecodeEvent_SkipNested)->RangeMultiplier(8)->Range(1 << 10, 4 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
