// log_bench.cpp -- what one log record costs the thread that writes it, in both layouts.
//
// The record is the translator client's ERROR for an undecodable payload, written to
// /dev/null, so the figure is the caller's share: formatting, the time stamp and queueing
// the line for the writer thread (whose own work is not counted under callgrind's toggle). Each benchmark runs a fixed number of records, so instruction counts
// under callgrind divide evenly:
//   valgrind --tool=callgrind --toggle-collect='tarnwheel::log::Sink::emit*'
//            build/bench/log_bench --benchmark_filter=Text
// then (Ir of the run) / 200000 = instructions per record on the caller.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_sink.hpp"

namespace {

using namespace tarnwheel::log;

constexpr int kRecords = 200000;

void write_records(benchmark::State& state, bool json) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> ignored;
  {
    // A queue large enough that no record of the loop is dropped: the figure is the path
    // every record takes, not the rarer notice of a record lost.
    Sink sink(Filter::parse_lenient("info", ignored), json, false, fd, LineWriter::Limits{std::size_t{1} << 30, kRecords});
    const Field fields[] = {{"err", Disp{"unknown variant `comit`, expected one of `commit`, `identity`, `account`"}}};
    for (auto _ : state) sink.write(Level::error, target::ipc_client, "failed to deserialise event from IPC", fields);
    state.SetItemsProcessed(state.iterations());
  }
  ::close(fd);
}

void BM_TextRecord(benchmark::State& state) { write_records(state, false); }
void BM_JsonRecord(benchmark::State& state) { write_records(state, true); }

BENCHMARK(BM_TextRecord)->Iterations(kRecords);
BENCHMARK(BM_JsonRecord)->Iterations(kRecords);

}  // namespace

BENCHMARK_MAIN();
