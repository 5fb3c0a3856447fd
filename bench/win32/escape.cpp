// Cost of one EscapeCommFunction call on a pty (the line codes fail there: ENOTTY, so SETBREAK /
// CLRBREAK, which a pty accepts, are measured too) and on the simulated port.
#include <cstdio>

#include "bench/win32/bench_util.h"
#include "testing/sim_port.h"

using namespace gurivo::bench;

namespace {

constexpr int kCalls = 200000;

// Alternates the two codes by the parity of `i`, so successive calls ask for opposite levels. The
// first 1000 calls are an untimed warm-up, and loop overhead is part of the mean. Return values
// are ignored, so calls that fail are timed like those that succeed.
double NsPerCall(HANDLE h, DWORD a, DWORD b) {
  for (int i = 0; i < 1000; ++i) EscapeCommFunction(h, (i & 1) ? a : b);
  const auto t0 = NowNs();
  for (int i = 0; i < kCalls; ++i) EscapeCommFunction(h, (i & 1) ? a : b);
  return static_cast<double>(NowNs() - t0) / kCalls;
}

}  // namespace

int main() {
  Pty pty;
  HANDLE p = OpenPort(pty.slave_path());
  Configure(p);
  // COM1 is registered before OpenPort asks for it by that name.
  auto sim = gurivo::test::SimPort::Register("COM1");
  HANDLE s = OpenPort("COM1");
  Configure(s);
  std::printf("Cost of one EscapeCommFunction call (%d calls, alternating codes)\n\n", kCalls);
  std::printf("| %-52s | %8s |\n", "call", "ns/call");
  std::printf("|%s|---------:|\n", std::string(54, '-').c_str());
  std::printf("| %-52s | %8.0f |\n", "pty, SETDTR/CLRDTR (fails: ENOTTY)",
              NsPerCall(p, SETDTR, CLRDTR));
  std::printf("| %-52s | %8.0f |\n", "pty, SETRTS/CLRRTS (fails: ENOTTY)",
              NsPerCall(p, SETRTS, CLRRTS));
  std::printf("| %-52s | %8.0f |\n", "pty, SETBREAK/CLRBREAK (succeeds)",
              NsPerCall(p, SETBREAK, CLRBREAK));
  std::printf("| %-52s | %8.0f |\n", "simulated port, SETDTR/CLRDTR (recorded)",
              NsPerCall(s, SETDTR, CLRDTR));
  // Drops what the previous row's 201,000 calls left in the history, so that the RTS row does not
  // start on top of it.
  sim->ClearHistory();
  std::printf("| %-52s | %8.0f |\n", "simulated port, SETRTS/CLRRTS (recorded)",
              NsPerCall(s, SETRTS, CLRRTS));
  CloseHandle(p);
  CloseHandle(s);
  return 0;
}
