// CPU used by the process over 5 s with the port open on a pty and no handlers assigned, so the
// event thread waits on an empty mask.
#include <sys/times.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <thread>

#include "bench/component/stats.h"
#include "src/rs232c.h"
#include "testing/pty.h"

namespace component_bench {
namespace {

double ProcessCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

clock_t ProcessTicks() {
  tms t{};
  times(&t);
  return t.tms_utime + t.tms_stime;
}

void BM_IdleCpuWithPortOpen(benchmark::State& state) {
  // The slave stays open so that the pty is not hung up between opens.
  gurivo::test::Pty pty(gurivo::test::Pty::Slave::HeldOpen);
  Trs232c rs(nullptr);
  rs.portname = pty.slave_path();
  if (!rs.Open()) {
    state.SkipWithError("Open failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the open settle
  double cpu = 0;
  clock_t ticks = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuMicros();
    const clock_t ticks0 = ProcessTicks();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    cpu = ProcessCpuMicros() - cpu0;
    ticks = ProcessTicks() - ticks0;
  }
  rs.Close();
  state.counters["cpu_us"] = cpu;
  state.counters["ticks"] = static_cast<double>(ticks);
}
BENCHMARK(BM_IdleCpuWithPortOpen)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace component_bench

BENCHMARK_MAIN();
