#include "platform/win32/tty_sysfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/win32/port_name.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_paths_mu;
win32::detail::MachinePaths& Paths() {
  static win32::detail::MachinePaths paths;
  return paths;
}

// The last component of where the link `link` points ("../../bus/usb" -> "usb"); "" when it is
// no link.
std::string LinkName(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return {};
  return target.filename().string();
}

}  // namespace

namespace win32::detail {

MachinePaths CurrentMachinePaths() {
  std::lock_guard lock(g_paths_mu);
  return Paths();
}

std::optional<std::string> ReadAttribute(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) && !in.eof()) return std::nullopt;
  return line;
}

std::optional<dev_t> ParseDeviceNumber(std::string_view text) {
  unsigned long numbers[2] = {0, 0};
  int which = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (numbers[which] > 0xfffffUL) return std::nullopt;
      numbers[which] = numbers[which] * 10 + static_cast<unsigned long>(c - '0');
      digits = true;
    } else if (c == ':' && which == 0 && digits) {
      which = 1;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  if (which != 1 || !digits) return std::nullopt;
  return makedev(static_cast<unsigned>(numbers[0]), static_cast<unsigned>(numbers[1]));
}

std::optional<dev_t> TtyDeviceNumber(const MachinePaths& paths, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return std::nullopt;
  const auto text = ReadAttribute(paths.sys + "/class/tty/" + name + "/dev");
  if (!text) return std::nullopt;
  return ParseDeviceNumber(*text);
}

std::vector<dev_t> ConsoleDevices(const MachinePaths& paths) {
  std::vector<dev_t> devices = {makedev(5, 1)};
  const auto active = ReadAttribute(paths.sys + "/class/tty/console/active");
  if (!active) return devices;
  std::istringstream names(*active);
  std::string name;
  while (names >> name) {
    if (auto rdev = TtyDeviceNumber(paths, name)) devices.push_back(*rdev);
    // tty0 is whichever virtual terminal is in front.
    if (name == "tty0") {
      if (auto shown = ReadAttribute(paths.sys + "/class/tty/tty0/active")) {
        if (auto rdev = TtyDeviceNumber(paths, *shown)) devices.push_back(*rdev);
      }
    }
  }
  return devices;
}

namespace {

// The controlling terminal's device number from a /proc/<pid>/stat line (its seventh field,
// tty_nr); nullopt when there is none.
std::optional<dev_t> ControllingTerminal(const std::string& stat_file) {
  const auto line = ReadAttribute(stat_file);
  if (!line) return std::nullopt;
  const std::size_t end_of_name = line->rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream fields(line->substr(end_of_name + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty_nr = 0;
  if (!(fields >> state >> ppid >> pgrp >> session >> tty_nr) || tty_nr <= 0) return std::nullopt;
  const auto nr = static_cast<unsigned long>(tty_nr);
  return makedev(static_cast<unsigned>((nr >> 8) & 0xfff),
                 static_cast<unsigned>((nr & 0xff) | ((nr >> 12) & 0xfff00)));
}

}  // namespace

bool IsConsoleDevice(const MachinePaths& paths, dev_t rdev) {
  if (rdev == makedev(5, 0)) {
    const auto controlling = ControllingTerminal(paths.self_stat);
    if (!controlling) return false;  // no controlling terminal: opening /dev/tty fails anyway
    rdev = *controlling;
  }
  for (dev_t console : ConsoleDevices(paths)) {
    if (console == rdev) return true;
  }
  return false;
}

bool IsOwnTerminal(const MachinePaths& paths, dev_t rdev) {
  if (rdev == makedev(5, 0)) return ControllingTerminal(paths.self_stat).has_value();
  return ControllingTerminal(paths.self_stat) == rdev;
}

std::string TtyFolder(const MachinePaths& paths, dev_t rdev) {
  return paths.sys + "/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

bool NoUartBehind(const std::string& tty_folder) {
  const auto type = ReadAttribute(tty_folder + "/type");
  return type && *type == "0";
}

std::string TtyDriver(const std::string& tty_folder) {
  std::error_code ec;
  fs::path device = fs::canonical(tty_folder + "/device", ec);
  if (ec) return {};
  // The serial core's port and controller devices sit between a UART's tty and its hardware.
  for (int level = 0; level < 3 && LinkName(device / "subsystem") == "serial-base"; ++level)
    device = device.parent_path();
  return LinkName(device / "driver");
}

long LockHolder(const MachinePaths& paths, const std::string& lock_name) {
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string& dir : paths.lock_dirs) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) continue;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;  // /var/lock -> /run/lock
    seen.push_back(id);
    std::string file = dir;
    file += "/";
    file += lock_name;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) continue;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) continue;
    const long pid = LockFilePid(std::string_view(buf, static_cast<std::size_t>(n)));
    if (pid <= 0 || pid > INT_MAX) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return pid;
  }
  return 0;
}

long FlockHolder(const MachinePaths& paths, dev_t file_system, ino_t inode) {
  std::ifstream in(paths.locks);
  std::string line;
  // "1: FLOCK  ADVISORY  WRITE 1234 00:05:567 0 EOF": the device in hex, the inode in decimal. A
  // request still waiting for the lock has "->" after the number.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where) || pid <= 0) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long node = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &node) != 3)
      continue;
    if (makedev(major_number, minor_number) == file_system && node == inode) return pid;
  }
  return 0;
}

std::string ProcessName(long pid) {
  return ReadAttribute("/proc/" + std::to_string(pid) + "/comm").value_or("");
}

}  // namespace win32::detail

void win32::test_support::SetMachinePaths(const detail::MachinePaths& paths) {
  std::lock_guard lock(g_paths_mu);
  Paths() = paths;
}

void win32::test_support::ResetMachinePaths() {
  SetMachinePaths(detail::MachinePaths{});
}
