// A byte written to the pty master until the component's OnRXCHAR runs, beside a thread blocked in
// a bare poll() on the same pty, measured in the same run.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/component/stats.h"
#include "src/comthd.h"
#include "src/rs232c.h"
#include "testing/pty.h"

namespace component_bench {
namespace {

using Clock = std::chrono::steady_clock;
// Both receivers take turns, so that a load on the machine falls on both alike.
constexpr int kRounds = 10;
constexpr int kSamples = 200;  // per receiver and round

// The time each byte was seen, published by the receiving thread.
struct Arrival {
  std::atomic<int> count{0};
  std::atomic<Clock::rep> at{0};
  void Seen() {
    at.store(Clock::now().time_since_epoch().count());
    count.fetch_add(1);
  }
};

// Writes kSamples single bytes, each once the previous one has been seen; returns the latencies.
std::vector<double> Measure(int master, Arrival& arrival) {
  std::vector<double> samples;
  samples.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const int before = arrival.count.load();
    const auto t0 = Clock::now();
    if (write(master, "x", 1) != 1) break;
    const auto deadline = t0 + std::chrono::seconds(5);
    while (arrival.count.load() == before && Clock::now() < deadline) std::this_thread::yield();
    if (arrival.count.load() == before) break;
    samples.push_back(MicrosSince(t0, Clock::time_point(Clock::duration(arrival.at.load()))));
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // back in its wait
  }
  return samples;
}

std::vector<double> BarePoll(const gurivo::test::Pty& pty) {
  int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  termios raw{};
  tcgetattr(fd, &raw);
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  Arrival arrival;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buffer[64];
    pollfd p{fd, POLLIN, 0};
    while (!stop.load()) {
      if (poll(&p, 1, 100) > 0 && read(fd, buffer, sizeof buffer) > 0) arrival.Seen();
    }
  });
  std::vector<double> samples = Measure(pty.master(), arrival);
  stop = true;
  reader.join();
  close(fd);
  return samples;
}

std::vector<double> Component(const gurivo::test::Pty& pty) {
  Arrival arrival;
  Trs232c rs(nullptr);
  rs.portname = pty.slave_path();
  rs.OnRXCHAR = [&](vcl::TObject* sender) {
    arrival.Seen();
    PurgeComm(static_cast<tcommthread*>(sender)->hcomm, PURGE_RXCLEAR);
  };
  if (!rs.Open()) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> samples = Measure(pty.master(), arrival);
  rs.Close();
  return samples;
}

void BM_ReceivedByteToHandler(benchmark::State& state) {
  // The slave stays open so that the pty is not hung up between opens.
  gurivo::test::Pty pty(gurivo::test::Pty::Slave::HeldOpen);
  std::vector<double> bare, handler;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> b = BarePoll(pty), h = Component(pty);
      bare.insert(bare.end(), b.begin(), b.end());
      handler.insert(handler.end(), h.begin(), h.end());
    }
  }
  constexpr std::size_t kExpected = std::size_t{kRounds} * kSamples;
  if (bare.size() != kExpected || handler.size() != kExpected) {
    state.SkipWithError("a byte was not seen within 5 s");
    return;
  }
  state.counters["bare_poll_p50_us"] = Percentile(bare, 50);
  state.counters["bare_poll_p99_us"] = Percentile(bare, 99);
  state.counters["handler_p50_us"] = Percentile(handler, 50);
  state.counters["handler_p99_us"] = Percentile(handler, 99);
  state.counters["handler_max_us"] = Percentile(handler, 100);
  state.counters["p50_ratio"] = Percentile(handler, 50) / Percentile(bare, 50);
}
BENCHMARK(BM_ReceivedByteToHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace component_bench

BENCHMARK_MAIN();
