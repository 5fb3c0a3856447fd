// Timing helpers of the component benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace component_bench {

// The vector is taken by value, so sorting leaves the caller's order alone. The rank is rounded to
// the nearest sample: of 500 samples, p99 gives 0.99 * 499 = 494.01, index 494.
inline double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index =
      static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(samples.size() - 1)));
  return samples[std::min(index, samples.size() - 1)];
}

inline double MicrosSince(std::chrono::steady_clock::time_point t0,
                          std::chrono::steady_clock::time_point t1) {
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace component_bench
