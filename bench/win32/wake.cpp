// Wake latency: WaitCommEvent for a byte written to the pty master, beside a bare poll() on the
// same pty in the same run; and WaitCommEvent ended by SetCommMask from another thread. Goals
// p50 within 2x the bare poll's, p99 <= 200 us; SetCommMask p99 <= 200 us.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/win32/bench_util.h"

using namespace gurivo::bench;

namespace {

// Per round: with two rounds, each row of the table rests on 10,000 samples.
constexpr int kSamples = 5000;
constexpr int kRounds = 2;  // bare and layer alternate, so both see the same machine state

void SettleWaiter() {
  // Give the other thread time to block again before the next sample.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

std::vector<double> BarePoll(const Pty& pty) {
  const int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  tcgetattr(fd, &t);
  // Raw mode is needed for the single "x": in canonical mode the slave has nothing to read until a
  // line ends, so poll() would not report it.
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  std::atomic<std::uint64_t> woke{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    char buf[64];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms timeout lets the loop notice stop when no more bytes come, so the join below
      // does not hang.
      if (poll(&p, 1, 100) > 0) {
        const std::uint64_t t1 = NowNs();
        [[maybe_unused]] auto n = read(fd, buf, sizeof buf);
        // The time was taken before the read, so draining is not counted, but it is published
        // after it. Published earlier, it would let the main thread write the next byte in time
        // for this same read to swallow it, and that sample would never see a wake.
        woke = t1;
      }
    }
  });
  std::vector<double> us;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < kSamples; ++i) {
    woke = 0;
    const std::uint64_t t0 = NowNs();
    [[maybe_unused]] auto n = write(pty.master(), "x", 1);
    while (woke.load() == 0) {
    }
    us.push_back(static_cast<double>(woke.load() - t0) / 1000.0);
    SettleWaiter();
  }
  stop = true;
  waiter.join();
  close(fd);
  return us;
}

std::vector<double> LayerByte(const Pty& pty) {
  HANDLE h = OpenPort(pty.slave_path());
  Configure(h);
  SetCommMask(h, EV_RXCHAR);
  std::atomic<std::uint64_t> woke{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      DWORD ev = 0;
      // Returns for a mask change carry no EV_RXCHAR and are not taken for a sample.
      if (WaitCommEvent(h, &ev, nullptr) && (ev & EV_RXCHAR)) {
        const std::uint64_t t1 = NowNs();
        PurgeComm(h, PURGE_RXCLEAR);
        // Published only after the purge, for the same reason as in BarePoll: a purge running
        // later could discard the next sample's byte and leave the main thread spinning. The purge
        // itself is not in the measured time.
        woke = t1;
      }
    }
  });
  std::vector<double> us;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < kSamples; ++i) {
    woke = 0;
    const std::uint64_t t0 = NowNs();
    [[maybe_unused]] auto n = write(pty.master(), "x", 1);
    while (woke.load() == 0) {
    }
    us.push_back(static_cast<double>(woke.load() - t0) / 1000.0);
    SettleWaiter();
  }
  // stop goes first: the mask change then wakes the waiter, which finds stop set and leaves its
  // loop instead of waiting again.
  stop = true;
  SetCommMask(h, 0);
  waiter.join();
  CloseHandle(h);
  return us;
}

std::vector<double> LayerMask(const Pty& pty) {
  HANDLE h = OpenPort(pty.slave_path());
  Configure(h);
  std::atomic<std::uint64_t> woke{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      // Preset to a nonzero value, so that ev == 0 below shows that the call itself stored an
      // empty result.
      DWORD ev = 1;
      if (WaitCommEvent(h, &ev, nullptr) && ev == 0) woke = NowNs();
    }
  });
  std::vector<double> us;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < kSamples; ++i) {
    woke = 0;
    const std::uint64_t t0 = NowNs();
    // The mask is 0 on every pass, so what ends the wait is the call itself, not a new value. No
    // byte is written in this test.
    SetCommMask(h, 0);
    while (woke.load() == 0) {
    }
    us.push_back(static_cast<double>(woke.load() - t0) / 1000.0);
    SettleWaiter();
  }
  stop = true;
  SetCommMask(h, 0);
  waiter.join();
  CloseHandle(h);
  return us;
}

void Row(const char* what, std::vector<double>& v) {
  const double p50 = Percentile(v, 50), p90 = Percentile(v, 90), p99 = Percentile(v, 99),
               max = Percentile(v, 100);
  std::printf("| %-44s | %7zu | %8.1f | %8.1f | %8.1f | %9.1f |\n", what, v.size(), p50, p90, p99,
              max);
}

}  // namespace

int main() {
  Pty pty;
  std::vector<double> bare, layer, mask;
  for (int r = 0; r < kRounds; ++r) {
    auto b = BarePoll(pty);
    // Samples of both rounds are pooled, so the percentiles below are taken over all of them and
    // are not averages of two per-round figures.
    bare.insert(bare.end(), b.begin(), b.end());
    auto l = LayerByte(pty);
    layer.insert(layer.end(), l.begin(), l.end());
    auto m = LayerMask(pty);
    mask.insert(mask.end(), m.begin(), m.end());
  }
  std::printf("Wake latency, microseconds (%u CPUs)\n\n", std::thread::hardware_concurrency());
  std::printf("| %-44s | %7s | %8s | %8s | %8s | %9s |\n", "wake", "samples", "p50", "p90", "p99",
              "max");
  std::printf("|%s|---------:|---------:|---------:|---------:|----------:|\n",
              std::string(46, '-').c_str());
  Row("bare poll() on the pty slave, byte at master", bare);
  Row("WaitCommEvent(EV_RXCHAR), byte at master", layer);
  Row("WaitCommEvent ended by SetCommMask (thread)", mask);
  // A layer median of 12 µs against a bare one of 8 µs gives 1.50, within the goal of 2.
  const double ratio = Percentile(layer, 50) / Percentile(bare, 50);
  std::printf(
      "\np50 ratio layer/bare: %.2f (goal <= 2); layer p99 %.1f us, mask p99 %.1f us (goal <= "
      "200)\n",
      ratio, Percentile(layer, 99), Percentile(mask, 99));
  return 0;
}
