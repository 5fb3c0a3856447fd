// Shared helpers of the serial layer's benchmarks: a pty, a clock, percentiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/serial.h"

namespace gurivo::bench {

struct Pty {
  Pty();
  ~Pty();
  int master = -1;
  std::string slave;
};

std::uint64_t NowNs();
// p in [0, 100]; sorts `v`.
double Percentile(std::vector<double>& v, double p);
HANDLE OpenPort(const std::string& name);
// The component's Open settings.
bool Configure(HANDLE h);

}  // namespace gurivo::bench
