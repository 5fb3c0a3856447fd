// CPU of a thread parked in WaitCommEvent with an empty mask, over 5 s (goal: 0 ticks); the same
// on the simulated port. Ticks are the thread's utime + stime from /proc/self/task/<tid>/stat.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/win32/bench_util.h"
#include "testing/sim_port.h"

using namespace gurivo::bench;

namespace {

long ThreadTicks(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The thread name sits in parentheses and may itself hold spaces or ')', so splitting starts two
  // characters past the last ')', at field 3.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Takes over h: closing it makes the waiter's WaitCommEvent fail, which is that loop's one way
// out, so the caller must not use h afterwards.
void Measure(const char* what, HANDLE h, double seconds) {
  Configure(h);
  SetCommMask(h, 0);
  DWORD ev = 0;
  WaitCommEvent(h, &ev, nullptr);  // takes the mask change above
  std::atomic<pid_t> tid{0};
  std::atomic<clockid_t> clock{0};
  std::atomic<int> returns{0};
  std::thread waiter([&] {
    clockid_t c;
    pthread_getcpuclockid(pthread_self(), &c);
    clock = c;
    // Stored after clock, so that once the loop below sees a nonzero tid, the clock id is there
    // too.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    for (;;) {
      DWORD e = 0;
      const BOOL ok = WaitCommEvent(h, &e, nullptr);
      ++returns;
      if (!ok) break;
    }
  });
  while (tid == 0) std::this_thread::yield();
  // Lets the waiter reach its wait, so that thread start-up stays out of the first readings.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  timespec c0{}, c1{};
  // The thread's CPU clock shows use that ticks are too coarse for: at 100 ticks/s one tick is 10
  // ms.
  clock_gettime(clock, &c0);
  const long t0 = ThreadTicks(tid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long t1 = ThreadTicks(tid);
  clock_gettime(clock, &c1);
  // Taken before CloseHandle, whose failing return adds one more to the count.
  const int woke = returns;
  CloseHandle(h);
  waiter.join();
  // A negative nanosecond difference corrects the seconds: from 1.9 s to 3.1 s is 2e6 - 8e5 =
  // 1.2e6 µs.
  const double cpu_us = static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e6 +
                        static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e3;
  std::printf("| %-36s | %5.1f s | %5ld | %10.1f | %7d |\n", what, seconds, t1 - t0, cpu_us, woke);
}

}  // namespace

int main() {
  std::printf(
      "CPU of a thread parked in WaitCommEvent with an empty mask (goal: 0 ticks; %ld ticks/s)\n\n",
      sysconf(_SC_CLK_TCK));
  std::printf("| %-36s | %7s | %5s | %10s | %7s |\n", "port", "time", "ticks", "thread µs",
              "wakes");
  std::printf("|%s|--------:|------:|-----------:|--------:|\n", std::string(38, '-').c_str());
  {
    Pty pty;
    Measure("pty, no bytes", OpenPort(pty.slave_path()), 5.0);
  }
  {
    // Bytes keep arriving, but an empty mask does not watch them.
    Pty pty;
    HANDLE h = OpenPort(pty.slave_path());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) {
        [[maybe_unused]] auto n = write(pty.master(), "z", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // h is closed when this returns; the writer can run on until stop is set, since it uses only
    // the master side.
    Measure("pty, a byte every ms", h, 5.0);
    stop = true;
    writer.join();
  }
  {
    auto sim = gurivo::test::SimPort::Register("COM1");
    Measure("simulated port", OpenPort("COM1"), 5.0);
  }
  return 0;
}
