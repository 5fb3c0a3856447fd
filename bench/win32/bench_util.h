// Shared helpers of the serial layer's benchmarks: a clock, percentiles, the component's open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/serial.h"
#include "testing/pty.h"

namespace gurivo::bench {

using test::Pty;

std::uint64_t NowNs();
// p in [0, 100]; sorts `v`.
double Percentile(std::vector<double>& v, double p);
HANDLE OpenPort(const std::string& name);
// The component's Open settings.
bool Configure(HANDLE h);

}  // namespace gurivo::bench
