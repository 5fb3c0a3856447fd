/*
 * Helpers for the serial port tests: they open ports, read a pty's line settings, and count
 * descriptors and threads through /proc. Leak checks take a baseline first and compare with it
 * later.
 */
#include "tests/win32/pty.h"

#include <dirent.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace gurivo::test {

win32::detail::LineSettings Termios(const Pty& pty) {
  win32::detail::LineSettings s{};
  if (win32::detail::ReadLineSettings(pty.master(), &s) != 0)
    throw std::runtime_error("TCGETS2 on master");
  return s;
}

HANDLE OpenPort(const std::string& name) {
  // Share mode 0 asks for exclusive use; the caller checks for INVALID_HANDLE_VALUE and closes the
  // handle.
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;  // includes opendir's own descriptor in fd/: compare counts, not absolutes
}

std::set<int> ThreadIds() {
  // Runs once, before the first listing, so what the first thread sets up is in the baseline.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::set<int> ids;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) throw std::runtime_error("opendir /proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
  }
  closedir(d);
  return ids;
}

int ThreadsSince(const std::set<int>& before) {
  int n = 0;
  // Ended threads don't offset new ones: {10, 11} before and {10, 12} now gives 1.
  for (int id : ThreadIds()) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

}  // namespace gurivo::test
