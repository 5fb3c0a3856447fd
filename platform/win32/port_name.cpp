/*
 * Maps the name a program gives a port to a device path or lock file name, and reads the pid out
 * of a lock file. DevicePathForName relies on ComNumber, whose 0 means "not a COM name" and lets
 * the name through unchanged. No state is kept between calls.
 */
#include "platform/win32/port_name.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstring>

namespace win32::detail {

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

unsigned ComNumber(std::string_view name) {
  std::string_view rest = name;
  if (rest.substr(0, 4) == "\\\\.\\") rest.remove_prefix(4);
  if (rest.size() <= 3 || !EqualsNoCase(rest.substr(0, 3), "com")) return 0;
  const std::string_view digits = rest.substr(3);
  // Nine digits reach at most 999999999, so n cannot overflow a 32-bit unsigned.
  if (digits.size() > 9) return 0;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::string DevicePathForName(std::string_view name, const std::string& dev) {
  const unsigned n = ComNumber(name);
  if (n == 0) return std::string(name);
  std::string link = dev + "/COM" + std::to_string(n);
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) return link;
  // n is at least 1 here, so n - 1 cannot wrap: COM1 gives ttyS0.
  return dev + "/ttyS" + std::to_string(n - 1);
}

std::string UucpLockName(std::string_view device_path) {
  std::string_view rest = device_path;
  if (rest.substr(0, 5) == "/dev/") rest.remove_prefix(5);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out = "LCK..";
  for (char c : rest) out += (c == '/') ? '_' : c;
  return out;
}

long LockFilePid(std::string_view contents) {
  std::size_t i = 0;
  while (i < contents.size() && contents[i] == ' ') ++i;
  if (i < contents.size() && contents[i] >= '0' && contents[i] <= '9') {
    long pid = 0;
    // The bound ends the loop once pid reaches 100000000, so the result stays below 1000000000 and
    // fits a 32-bit long.
    for (; i < contents.size() && contents[i] >= '0' && contents[i] <= '9' && pid < 100000000L; ++i)
      pid = pid * 10 + (contents[i] - '0');
    return pid;
  }
  if (contents.size() == 4) {
    std::int32_t pid = 0;
    // Copied because the bytes may not be aligned for an int.
    std::memcpy(&pid, contents.data(), 4);
    return pid > 0 ? pid : 0;
  }
  return 0;
}

}  // namespace win32::detail
