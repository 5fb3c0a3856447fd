// A pseudo-terminal for the component benchmarks: the master end stays with the benchmark, the
// component opens the slave by its path.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>
#include <cmath>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace component_bench {

class PtyPair {
 public:
  PtyPair() {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    char path[PATH_MAX];
    if (ttyname_r(slave, path, sizeof path) != 0) throw std::runtime_error("ttyname_r failed");
    path_ = path;
    // The slave end stays open so that the pty is not hung up between opens.
    slave_ = slave;
  }
  ~PtyPair() {
    close(slave_);
    close(master_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_; }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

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
