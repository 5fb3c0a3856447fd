// Runs in the rig's guest (testing/uart): Trs232c::SetDTR on the guest's COM1 (a 16550A on the
// 8250 driver) until the level shows on the wire at the host end. Prints p50/p99 of the call alone
// and of call-to-wire, what one look at the wire costs from the guest (the resolution), and how far
// apart back-to-back calls reach the wire by the host's clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "src/rs232c.h"
#include "testing/uart/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main() {
  gurivo::uart::Wire wire;
  if (!gurivo::uart::InRigGuest() || !wire.Available()) {
    fprintf(stderr, "runs only in the real-driver rig's guest\n");
    return 2;
  }
  Trs232c rs(nullptr);
  rs.portname = "COM1";
  if (!rs.Open()) {
    fprintf(stderr, "cannot open COM1\n");
    return 1;
  }
  wire.WaitLevels(false, false);
  constexpr int kSamples = 200;
  std::vector<double> call, to_wire, look;
  bool level = false;
  for (int i = 0; i < kSamples; ++i) {
    level = !level;
    const auto t0 = Clock::now();
    if (!rs.SetDTR(level)) return 1;
    const auto t1 = Clock::now();
    for (;;) {
      const auto before = Clock::now();
      const bool dtr = wire.Dtr();
      look.push_back(Us(Clock::now() - before));
      if (dtr == level) break;
    }
    call.push_back(Us(t1 - t0));
    to_wire.push_back(Us(Clock::now() - t0));
  }
  // Back to back, without looking: the host's timestamps of the level changes show how far apart
  // they reach the wire, which bounds the delay of each from above.
  const auto from = wire.Lines().size();
  for (int i = 0; i < kSamples; ++i) rs.SetDTR(i % 2 == 0);
  wire.WaitLevels(false, false);
  const auto lines = wire.Lines();
  std::vector<double> apart;
  for (size_t i = from + 1; i < lines.size(); ++i)
    if (lines[i].op == "SET" && lines[i - 1].op == "SET")
      apart.push_back(double(lines[i].ns - lines[i - 1].ns) / 1000.0);
  rs.Close();
  if (apart.empty()) apart.push_back(0);
  printf("| Trs232c::SetDTR on the guest's 8250 UART (%d samples) | p50 | p99 |\n", kSamples);
  printf("|---|---|---|\n");
  printf("| call returns | %.0f us | %.0f us |\n", Percentile(call, .5), Percentile(call, .99));
  printf("| call -> level on the wire, seen from the guest | %.0f us | %.0f us |\n",
         Percentile(to_wire, .5), Percentile(to_wire, .99));
  printf("| one look at the wire from the guest (resolution) | %.0f us | %.0f us |\n",
         Percentile(look, .5), Percentile(look, .99));
  printf(
      "| calls back to back: level changes apart on the wire (host clock) | %.0f us | %.0f us |\n",
      Percentile(apart, .5), Percentile(apart, .99));
  return 0;
}
