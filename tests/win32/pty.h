// A pseudo-terminal for the serial layer's tests: the layer opens the slave by name, the test
// drives the master.
#pragma once

#include <set>
#include <string>

#include "platform/win32/serial.h"
#include "platform/win32/termios2.h"

namespace gurivo::test {

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  void Write(const std::string& bytes) const;
  void CloseMaster();
  // The slave's termios as the master sees it (TCGETS2 on the master).
  win32::detail::LineSettings Settings() const;

 private:
  int master_ = -1;
  std::string slave_;
};

// Opens `name` as the component does.
HANDLE OpenPort(const std::string& name);

// Descriptors in /proc/self/fd and threads in /proc/self/task.
int CountEntries(const char* dir);
// The ids of this process's threads (/proc/self/task), read after one thread has come and gone,
// so that a runtime's own thread started with the first one (ThreadSanitizer's) is in every
// reading.
std::set<int> ThreadIds();
// The threads listed now that were not in `before`. Linux still lists a joined thread for a moment
// while it finishes its exit, so a count that should fall is waited for (Eventually), and a count
// against ids rather than a total is not thrown by such a thread in `before`.
int ThreadsSince(const std::set<int>& before);

}  // namespace gurivo::test
