/*
 * Opens serial handles, gives them a fixed 9600 baud, 8N1 setup, and supplies the monotonic clock
 * and percentile pick for timing them. Configure works on a handle that OpenPort returned. It
 * stops with false when a buffer, state or timeout call fails.
 */
#include "bench/win32/bench_util.h"

#include <unistd.h>
#include <cmath>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace gurivo::bench {

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Takes the nearest rank: of 5 samples, p = 50 gives lround(0.5 * 4) = 2, the middle one.
  const auto i =
      static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

HANDLE OpenPort(const std::string& name) {
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

bool Configure(HANDLE h) {
  if (!SetupComm(h, 1024, 1024)) return false;
  DCB d{};
  GetCommState(h, &d);
  d.BaudRate = 9600;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.Flags = 1;
  d.XonChar = 19;
  d.XoffChar = 17;
  if (!SetCommState(h, &d)) return false;
  COMMTIMEOUTS t{0, 0, 30000, 0, 30000};
  if (!SetCommTimeouts(h, &t)) return false;
  SetCommMask(h, 0);
  return PurgeComm(h, 0x0F) != FALSE;
}

}  // namespace gurivo::bench
