// Open/configure/close cycles per second on a pty, beside bare C calls doing the same (open,
// TIOCGEXCL, flock, TIOCEXCL, termios, flush, TIOCNXCL, close). Goal: >= 25,000/s.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "bench/win32/bench_util.h"
#include "testing/sim_port.h"

using namespace gurivo::bench;

namespace {

constexpr int kCycles = 20000;

bool BareCycle(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int exclusive = 0;
  // The chain stops at the first failure, so a pty already marked exclusive is not locked. LOCK_NB
  // makes a held lock fail at once instead of stalling the run.
  bool ok = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive == 0 &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0;
  termios t{};
  ok = ok && tcgetattr(fd, &t) == 0;
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);
  t.c_cflag |= CLOCAL | CREAD | HUPCL;
  ok = ok && tcsetattr(fd, TCSANOW, &t) == 0 && tcflush(fd, TCIOFLUSH) == 0;
  // Released as the layer releases a port: not left exclusive for the next opener.
  ok = ioctl(fd, TIOCNXCL) == 0 && ok;
  close(fd);
  return ok;
}

bool LayerCycle(const char* name) {
  HANDLE h = OpenPort(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = Configure(h);
  // CloseHandle comes first in the expression, so the handle is closed even when Configure failed.
  return CloseHandle(h) && ok;
}

double PerSecond(bool (*cycle)(const char*), const char* name) {
  // Untimed warm-up; a failure here is ignored and shows up in the timed loop if it persists.
  for (int i = 0; i < 200; ++i) cycle(name);
  const auto t0 = NowNs();
  for (int i = 0; i < kCycles; ++i) {
    if (!cycle(name)) {
      std::fprintf(stderr, "cycle %d failed on %s (%u)\n", i, name, GetLastError());
      // A failed run counts as 0, so the std::max in main keeps the other round's figure if that
      // one worked.
      return 0;
    }
  }
  // 20,000 cycles in 0.8 s give 25,000 per second, or 40 µs a cycle.
  return kCycles / (static_cast<double>(NowNs() - t0) / 1e9);
}

}  // namespace

int main() {
  Pty pty;
  auto sim = gurivo::test::SimPort::Register("COM1");
  double bare = 0, layer = 0, simulated = 0;
  for (int r = 0; r < 2; ++r) {  // alternate, keep the best of each
    bare = std::max(bare, PerSecond(BareCycle, pty.slave_path().c_str()));
    layer = std::max(layer, PerSecond(LayerCycle, pty.slave_path().c_str()));
    simulated = std::max(simulated, PerSecond(LayerCycle, "COM1"));
  }
  std::printf("Open/configure/close cycles per second (%d cycles per run, best of 2)\n\n", kCycles);
  std::printf("| %-58s | %10s |\n", "cycle", "per second");
  std::printf("|%s|-----------:|\n", std::string(60, '-').c_str());
  std::printf("| %-58s | %10.0f |\n", "bare C on the pty: open, flock, TIOCEXCL, termios, flush",
              bare);
  std::printf("| %-58s | %10.0f |\n",
              "layer on the pty: CreateFileA, component's Open, CloseHandle", layer);
  std::printf("| %-58s | %10.0f |\n", "layer on the simulated port, same calls", simulated);
  // These are rates, not times: 0.50 means that a cycle through the layer takes twice as long as
  // the bare one.
  std::printf("\nlayer/bare: %.2f; goal >= 25,000/s on the pty\n", layer / bare);
  return 0;
}
