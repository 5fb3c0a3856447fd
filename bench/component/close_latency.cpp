// Close with the event thread blocked in its wait: how long until the port is released.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/component/stats.h"
#include "src/rs232c.h"
#include "testing/pty.h"

namespace component_bench {
namespace {

void BM_CloseWithThreadWaiting(benchmark::State& state) {
  // The slave stays open so that the pty is not hung up between opens.
  gurivo::test::Pty pty(gurivo::test::Pty::Slave::HeldOpen);
  Trs232c rs(nullptr);
  rs.portname = pty.slave_path();
  rs.OnRXCHAR = [](vcl::TObject*) {};  // a watched event, as a component with handlers has
  std::vector<double> samples;
  for (auto _ : state) {
    if (!rs.Open()) {
      state.SkipWithError("Open failed");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the thread reaches its wait
    auto t0 = std::chrono::steady_clock::now();
    bool closed = rs.Close();
    auto t1 = std::chrono::steady_clock::now();
    if (!closed) {
      state.SkipWithError("Close failed");
      break;
    }
    samples.push_back(MicrosSince(t0, t1));
    state.SetIterationTime(samples.back() / 1e6);
  }
  state.counters["p50_us"] = Percentile(samples, 50);
  state.counters["p99_us"] = Percentile(samples, 99);
  state.counters["max_us"] = Percentile(samples, 100);
}
BENCHMARK(BM_CloseWithThreadWaiting)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace component_bench

BENCHMARK_MAIN();
