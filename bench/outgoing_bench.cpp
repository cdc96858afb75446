// outgoing_bench.cpp -- encoding and compression speed and size on the generated corpus.
//
// Reports MB/s of JSON text produced (encode) or consumed (compress), and for compression
// the mean frame size per event. Run: build/bench/outgoing_bench
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>  // header-only Boost.JSON, this program only
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "dictionary.hpp"
#include "published_event.hpp"
#include "tarnwheel/event.hpp"

namespace {

using tarnwheel::Value;

constexpr int kEvents = 10000;

// The benchmark builds Events from the corpus with Boost.JSON so it does not depend on the
// daemon's decoder; the tree follows the same rules (sorted unique keys, number kinds).
Value to_value(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(j.get_bool());
    case boost::json::kind::int64:
      if (j.get_int64() >= 0) return Value(static_cast<std::uint64_t>(j.get_int64()));
      return Value(j.get_int64());
    case boost::json::kind::uint64: return Value(j.get_uint64());
    case boost::json::kind::double_: return Value(j.get_double());
    case boost::json::kind::string: return Value(std::string(j.get_string()));
    case boost::json::kind::array: {
      Value::Array a;
      for (const auto& e : j.get_array()) a.push_back(to_value(e));
      return Value(std::move(a));
    }
    case boost::json::kind::object: {
      Value::Object o;
      for (const auto& m : j.get_object()) o.emplace_back(std::string(m.key()), to_value(m.value()));
      std::stable_sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      return Value(std::move(o));
    }
  }
  return Value();
}

std::string str(const boost::json::object& o, const char* k) { return std::string(o.at(k).as_string()); }

tarnwheel::Event to_event(const std::string& line) {
  const auto j = boost::json::parse(line).as_object();
  tarnwheel::Event e;
  e.did = str(j, "did");
  e.time_us = j.at("time_us").to_number<std::int64_t>();
  const std::string kind = str(j, "kind");
  if (kind == "commit") {
    e.kind = tarnwheel::EventKind::commit;
    const auto& c = j.at("commit").as_object();
    tarnwheel::Commit commit;
    commit.rev = str(c, "rev");
    const std::string op = str(c, "operation");
    commit.operation = op == "create"   ? tarnwheel::CommitOperation::create
                       : op == "update" ? tarnwheel::CommitOperation::update
                                        : tarnwheel::CommitOperation::delete_;
    commit.collection = str(c, "collection");
    commit.rkey = str(c, "rkey");
    if (c.contains("cid")) commit.cid = str(c, "cid");
    if (c.contains("record")) commit.record = to_value(c.at("record"));
    e.commit = std::move(commit);
  } else if (kind == "identity") {
    e.kind = tarnwheel::EventKind::identity;
    const auto& i = j.at("identity").as_object();
    e.identity = tarnwheel::Identity{i.at("seq").to_number<std::int64_t>(), str(i, "did"), str(i, "time"),
                                     i.contains("handle") ? std::optional(str(i, "handle")) : std::nullopt};
  } else {
    e.kind = tarnwheel::EventKind::account;
    const auto& a = j.at("account").as_object();
    e.account = tarnwheel::Account{a.at("seq").to_number<std::int64_t>(), str(a, "did"), str(a, "time"),
                                   a.at("active").as_bool(),
                                   a.contains("status") ? std::optional(str(a, "status")) : std::nullopt};
  }
  return e;
}

struct Corpus {
  std::vector<tarnwheel::Event> events;
  std::vector<std::string> texts;  // encode_event of each event
  Corpus() {
    // Seed 2: the dictionary was trained on seed 1, and measuring on the training events
    // would flatter it.
    tarnwheel::corpus::Generator gen(2);
    for (int i = 0; i < kEvents; ++i) {
      events.push_back(to_event(gen.next(1719792000000000 + i * 700)));
      texts.push_back(tarnwheel::encode_event(events.back()));
    }
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

void BM_Encode(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    std::string r = tarnwheel::encode_event(c.events[i]);
    bytes += r.size();
    benchmark::DoNotOptimize(r);
    i = (i + 1) % c.events.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["json_bytes_per_event"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Encode);

// Sizes are measured once, untimed, over the same first kSizeSample events for every
// variant, so they compare whatever number of iterations each one ran.
constexpr std::size_t kSizeSample = 1000;

template <class Compress>
void run_compression(benchmark::State& state, Compress compress) {
  const auto& c = corpus();
  std::size_t i = 0, in = 0;
  for (auto _ : state) {
    const std::string frame = compress(c.texts[i]);
    in += c.texts[i].size();
    benchmark::DoNotOptimize(frame.data());
    i = (i + 1) % c.texts.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(in));
  std::size_t sample_in = 0, sample_out = 0;
  for (std::size_t k = 0; k < kSizeSample; ++k) {
    sample_in += c.texts[k].size();
    sample_out += compress(c.texts[k]).size();
  }
  state.counters["json_bytes_per_event"] = static_cast<double>(sample_in) / kSizeSample;
  state.counters["frame_bytes_per_event"] = static_cast<double>(sample_out) / kSizeSample;
  state.counters["ratio"] = static_cast<double>(sample_in) / static_cast<double>(sample_out);
}

// compress_event: per-thread context, dictionary prepared once.
void BM_CompressPreparedDictionary(benchmark::State& state) {
  run_compression(state, [](const std::string& s) { return *tarnwheel::compress_event(s); });
}
BENCHMARK(BM_CompressPreparedDictionary);

// The fresh-context procedure: new context and dictionary load for every message.
void BM_CompressFreshContext(benchmark::State& state) {
  run_compression(state, [](const std::string& s) { return *tarnwheel::compress_event_fresh(s); });
}
BENCHMARK(BM_CompressFreshContext);

// Level 3 with no dictionary, same streaming calls, reused context: what the dictionary buys.
void BM_CompressNoDictionary(benchmark::State& state) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, tarnwheel::ZSTD_LEVEL);
  std::string buf(ZSTD_compressBound(1 << 16), '\0');
  run_compression(state, [&](const std::string& s) {
    ZSTD_inBuffer in{s.data(), s.size(), 0};
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end) > 0) {
    }
    return std::string(buf.data(), out.pos);
  });
}
BENCHMARK(BM_CompressNoDictionary);

// One event handed to many sessions: the first asks for the frame, the rest share it. The
// event is moved into its published form and back, so no copy is measured.
void BM_PublishedEventFanOut(benchmark::State& state) {
  std::vector<tarnwheel::Event> events = corpus().events;
  const int sessions = static_cast<int>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    tarnwheel::PublishedEvent published(std::move(events[i]));
    for (int s = 0; s < sessions; ++s) benchmark::DoNotOptimize(published.zstd().ok());
    events[i] = std::move(published.event);
    i = (i + 1) % events.size();
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishedEventFanOut)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
