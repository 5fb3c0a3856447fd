// The serial layer's tests on pseudo-terminals (testing/pty.h): the slave's termios2 in the
// layer's own layout, opening a port as the component does, counting descriptors and threads.
#pragma once

#include <set>
#include <string>

#include "platform/win32/serial.h"
#include "platform/win32/termios2.h"
#include "testing/pty.h"

namespace gurivo::test {

// The slave's termios2 as the master sees it (TCGETS2 on the master), every flag.
win32::detail::LineSettings Termios(const Pty& pty);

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
