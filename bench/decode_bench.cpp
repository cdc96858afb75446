// decode_bench.cpp -- decode_event throughput over the realistic corpus (events/s, MB/s),
// beside simdjson's DOM parse of the very same payloads as the reference, and the cost of
// skipping deep nesting under an unknown key (linear in the payload size).
//
// Run: build/bench/decode_bench --benchmark_filter=Corpus --benchmark_repetitions=5
// After the table it prints decode_event's throughput as a share of simdjson's (medians when
// repeated).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "tarnwheel/event.hpp"

namespace {

constexpr int kCorpusEvents = 2000;  // about 1 MB, the same bytes for both parsers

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

// The console table, then the corpus throughputs side by side with their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      if (median || !medians_.contains(name)) bytes_per_second_[name] = it->second.value;
      if (median) medians_[name] = true;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = bytes_per_second_.find("DecodeEvent_Corpus");
    const auto ref = bytes_per_second_.find("SimdjsonDom_Corpus");
    if (ours == bytes_per_second_.end() || ref == bytes_per_second_.end()) return;
    std::printf("\ndecode_event %.0f MB/s, simdjson DOM parse %.0f MB/s: %.2f of simdjson (goal >= 0.50)\n",
                ours->second / 1e6, ref->second / 1e6, ours->second / ref->second);
  }

 private:
  std::map<std::string, double> bytes_per_second_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
