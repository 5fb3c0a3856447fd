// Modem-input wake latency on the simulated port's UART model: a CTS change → WaitCommEvent
// returns EV_CTS, with the helper thread in the driver's modem wait and with 20 ms sampling (a
// driver without the wait); the cost of stopping the helper (SetCommMask without modem bits); and
// how often a waiting thread woke during 2 s with nothing changing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/win32/bench_util.h"
#include "testing/sim_port.h"

using namespace gurivo::bench;
using gurivo::test::SimPort;

namespace {

void Row(const char* what, std::vector<double>& v) {
  std::printf("| %-44s | %7zu | %8.1f | %8.1f | %8.1f | %9.1f |\n", what, v.size(),
              Percentile(v, 50), Percentile(v, 90), Percentile(v, 99), Percentile(v, 100));
}

std::vector<double> ChangeToEvent(bool helper, int samples) {
  auto port = SimPort::Register("BENCHUART");
  port->ModelUartDriver(helper);
  HANDLE h = OpenPort("BENCHUART");
  SetCommMask(h, EV_CTS);
  std::atomic<std::uint64_t> woke{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      DWORD ev = 0;
      // A return without EV_CTS, such as one caused by a mask change, leaves woke alone and is not
      // timed.
      if (WaitCommEvent(h, &ev, nullptr) && (ev & EV_CTS)) woke = NowNs();
    }
  });
  std::vector<double> us;
  bool cts = false;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(helper ? 300 : 7000));
    // 0 means not woken yet, so it is cleared before the change; clearing it afterwards could wipe
    // out the new time.
    woke = 0;
    // Flipping makes every call a real change: CTS goes on at even i and off at odd i.
    cts = !cts;
    const std::uint64_t t0 = NowNs();
    port->SetModemInputs(cts, false, false, false);
    while (woke.load() == 0) {
    }
    us.push_back(static_cast<double>(woke.load() - t0) / 1000.0);
  }
  // Set before the mask change that ends the pending wait; the other way round, the waiter could
  // find stop still false and block again.
  stop = true;
  SetCommMask(h, 0);
  waiter.join();
  CloseHandle(h);
  return us;
}

std::vector<double> StopHelper(int samples) {
  auto port = SimPort::Register("BENCHUART");
  port->ModelUartDriver(true);
  HANDLE h = OpenPort("BENCHUART");
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    // Watching a modem bit puts the helper into the modem wait. The loop below holds until it is
    // there, so that each sample includes getting it out.
    SetCommMask(h, EV_CTS);
    while (!port->InModemWait()) std::this_thread::yield();
    const std::uint64_t t0 = NowNs();
    // This mask has no modem bit, so the helper has to stop; the time spent inside this call is
    // the sample.
    SetCommMask(h, EV_RXCHAR);
    us.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
  }
  CloseHandle(h);
  return us;
}

int IdleWakeups(bool helper) {
  auto port = SimPort::Register("BENCHUART");
  port->ModelUartDriver(helper);
  HANDLE h = OpenPort("BENCHUART");
  SetCommMask(h, EV_CTS | EV_DSR | EV_RLSD | EV_RING);
  DWORD settle = 0;
  WaitCommEvent(h, &settle, nullptr);  // the mask change itself
  std::thread waiter([&] {
    DWORD ev = 0;
    while (WaitCommEvent(h, &ev, nullptr)) {
      // An empty result means the mask change below ended the wait.
      if (ev == 0) break;
    }
  });
  port->WaitUntilWaiting(std::chrono::seconds(5));
  // Wake-ups from starting the waiter fall before the first reading and so cancel out of the
  // difference.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int before = port->WaitWakeups();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int woke = port->WaitWakeups() - before;
  SetCommMask(h, 0);
  waiter.join();
  CloseHandle(h);
  return woke;
}

}  // namespace

int main() {
  auto helper = ChangeToEvent(true, 2000);
  // Fewer samples, as each one sleeps 7 ms first: 200 take at least 1.4 s, where 2000 would take
  // 14 s.
  auto sampled = ChangeToEvent(false, 200);
  auto stop = StopHelper(2000);
  std::printf("Modem-input wake latency, microseconds (%u CPUs)\n\n",
              std::thread::hardware_concurrency());
  std::printf("| %-44s | %7s | %8s | %8s | %8s | %9s |\n", "what", "samples", "p50", "p90", "p99",
              "max");
  std::printf("|%s|---------:|---------:|---------:|---------:|----------:|\n",
              std::string(46, '-').c_str());
  Row("CTS change -> EV_CTS, helper in modem wait", helper);
  Row("CTS change -> EV_CTS, 20 ms sampling", sampled);
  Row("SetCommMask stopping the helper", stop);
  // The two calls may run in either order but do not overlap, so both can register the same port
  // name.
  std::printf("\nwait wake-ups in 2 s with nothing changing: helper %d, sampling %d\n",
              IdleWakeups(true), IdleWakeups(false));
  return 0;
}
