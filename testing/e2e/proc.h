// What /proc says about a program under test: which process runs a given binary below a wrapper,
// and its CPU time, resident memory and sleeps.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace gurivo::e2e {

// `root` and every process below it.
std::vector<pid_t> ProcessTree(pid_t root);
// The process in `root`'s tree (root included) whose executable is `binary`, if any.
std::optional<pid_t> FindProcessRunning(pid_t root, const std::string& binary);

// CPU time of all threads of `pid`, in seconds, to the nanosecond where the kernel keeps
// scheduler statistics (else to the clock tick). Nothing once the process is gone.
std::optional<double> CpuSeconds(pid_t pid);
// Resident memory (VmRSS) in MiB; 0 when the process is gone.
double RssMiB(pid_t pid);
// How often the threads of `pid` went to sleep of their own accord (voluntary context switches),
// which is how often something woke them.
long Sleeps(pid_t pid);

}  // namespace gurivo::e2e
