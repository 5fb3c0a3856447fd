#include "platform/win32/tty_sysfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/win32/port_name.h"

namespace {

std::mutex g_paths_mu;
win32::detail::MachinePaths& Paths() {
  static win32::detail::MachinePaths paths;
  return paths;
}

// The last component of where the link `link` points ("../../bus/usb" -> "usb"); "" when it is
// no link.
std::string LinkName(const std::string& link) {
  const auto target = win32::detail::LinkTarget(link);
  if (!target) return {};
  return target->substr(target->rfind('/') + 1);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next whitespace-separated field of `rest`, taken off it; "" at its end.
std::string_view NextField(std::string_view& rest) {
  std::size_t begin = 0;
  while (begin < rest.size() && IsSpace(rest[begin])) ++begin;
  std::size_t end = begin;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  const std::string_view field = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return field;
}

// `field` as a whole number in `base`; nullopt unless every character is part of it.
template <typename T>
std::optional<T> ParseNumber(std::string_view field, int base = 10) {
  T value{};
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
  if (error != std::errc() || end != field.data() + field.size() || field.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

namespace win32::detail {

MachinePaths CurrentMachinePaths() {
  std::lock_guard lock(g_paths_mu);
  return Paths();
}

std::optional<std::string> LinkTarget(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

std::optional<std::string> RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  std::free(real);
  return out;
}

ssize_t ReadSmallFile(const char* path, char* buf, std::size_t size, int flags) {
  int fd = -1;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  ssize_t n = -1;
  do {
    n = read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  close(fd);
  errno = error;
  return n;
}

std::optional<std::string> ReadAttribute(const std::string& file) {
  char buf[4096];
  const ssize_t n = ReadSmallFile(file.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  return std::string(text.substr(0, text.find('\n')));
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

std::vector<std::string> ConsoleTtyNames(const MachinePaths& paths) {
  std::vector<std::string> names;
  const auto active = ReadAttribute(paths.sys + "/class/tty/console/active");
  if (!active) return names;
  std::string_view fields = *active;
  for (std::string_view name = NextField(fields); !name.empty(); name = NextField(fields)) {
    names.emplace_back(name);
    // tty0 is whichever virtual terminal is in front.
    if (name == "tty0") {
      if (auto shown = ReadAttribute(paths.sys + "/class/tty/tty0/active");
          shown && !shown->empty())
        names.push_back(std::move(*shown));
    }
  }
  return names;
}

std::string TtyName(const MachinePaths& paths, dev_t rdev) {
  const auto target = LinkTarget(TtyFolder(paths, rdev));
  if (!target) return {};
  std::string_view to = *target;
  const std::size_t slash = to.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view name = to.substr(slash + 1);
  to = to.substr(0, slash);
  // A tty's folder is in its class folder, "tty", beside or under its parent device.
  if (to != "tty" && !(to.size() > 4 && to.substr(to.size() - 4) == "/tty")) return {};
  return std::string(name);
}

namespace {

// The controlling terminal's device number from a /proc/<pid>/stat line (its seventh field,
// tty_nr); nullopt when there is none.
std::optional<dev_t> ControllingTerminal(const std::string& stat_file) {
  // The line is a few hundred bytes: pid, (name), then 50 numbers.
  char buf[1024];
  const ssize_t n = ReadSmallFile(stat_file.c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view fields(buf, static_cast<std::size_t>(n));
  // The name may hold spaces, parentheses and newlines: the fields start after the last ')'.
  const std::size_t end_of_name = fields.rfind(')');
  if (end_of_name == std::string_view::npos) return std::nullopt;
  fields.remove_prefix(end_of_name + 1);
  if (NextField(fields).empty()) return std::nullopt;  // state
  for (int skipped = 0; skipped < 3; ++skipped) {      // ppid, pgrp, session
    if (!ParseNumber<long>(NextField(fields))) return std::nullopt;
  }
  const auto tty_nr = ParseNumber<long>(NextField(fields));
  if (!tty_nr || *tty_nr <= 0) return std::nullopt;
  const auto nr = static_cast<unsigned long>(*tty_nr);
  return makedev(static_cast<unsigned>((nr >> 8) & 0xfff),
                 static_cast<unsigned>((nr & 0xff) | ((nr >> 12) & 0xfff00)));
}

}  // namespace

const std::optional<dev_t>& TerminalJudge::Controlling() {
  if (!controlling_) controlling_ = ControllingTerminal(paths_.self_stat);
  return *controlling_;
}

bool TerminalJudge::IsConsole(dev_t rdev) {
  if (rdev == makedev(5, 0)) {
    const std::optional<dev_t>& controlling = Controlling();
    if (!controlling) return false;  // no controlling terminal: opening /dev/tty fails anyway
    rdev = *controlling;
  }
  if (rdev == makedev(5, 1)) return true;
  // The console is on ttys the kernel registered, each of which sysfs shows.
  const std::string name = TtyName(paths_, rdev);
  if (name.empty()) return false;
  if (!console_names_) console_names_ = ConsoleTtyNames(paths_);
  return std::find(console_names_->begin(), console_names_->end(), name) != console_names_->end();
}

bool TerminalJudge::IsOwnTerminal(dev_t rdev) {
  if (rdev == makedev(5, 0)) return Controlling().has_value();
  return Controlling() == rdev;
}

std::string TtyFolder(const MachinePaths& paths, dev_t rdev) {
  return paths.sys + "/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

bool NoUartBehind(const std::string& tty_folder) {
  const auto type = ReadAttribute(tty_folder + "/type");
  return type && *type == "0";
}

std::string TtyDriver(const std::string& tty_folder) {
  const std::string link = tty_folder + "/device";
  // A tty with no device (a pty, a virtual terminal) costs one lookup, not realpath's walk.
  if (access(link.c_str(), F_OK) != 0) return {};
  auto real = RealPath(link);
  if (!real) return {};
  std::string device = std::move(*real);
  // The serial core's port and controller devices sit between a UART's tty and its hardware.
  for (int level = 0; level < 3 && LinkName(device + "/subsystem") == "serial-base"; ++level)
    device.erase(std::max<std::size_t>(device.rfind('/'), 1));
  return LinkName(device + "/driver");
}

long LockHolder(const MachinePaths& paths, const std::string& lock_name) {
  // Where /var/lock leads to /run/lock the same file is read twice: one open more, never a
  // different answer.
  for (const std::string& dir : paths.lock_dirs) {
    std::string file = dir;
    file += "/";
    file += lock_name;
    char buf[64];
    const ssize_t n = ReadSmallFile(file.c_str(), buf, sizeof buf, O_NONBLOCK | O_NOFOLLOW);
    if (n <= 0) continue;
    const long pid = LockFilePid(std::string_view(buf, static_cast<std::size_t>(n)));
    if (pid <= 0 || pid > INT_MAX) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return pid;
  }
  return 0;
}

namespace {

// The pid a line of the kernel's lock table gives for a flock() on (file_system, inode); 0 when
// it is about something else. "1: FLOCK  ADVISORY  WRITE 1234 00:05:567 0 EOF": the device in
// hex, the inode in decimal. A request still waiting for the lock has "->" after the number.
long FlockLineHolder(std::string_view line, dev_t file_system, ino_t inode) {
  NextField(line);  // "1:"
  if (NextField(line) != "FLOCK") return 0;
  NextField(line);  // ADVISORY or MANDATORY
  NextField(line);  // READ or WRITE
  const auto pid = ParseNumber<long>(NextField(line));
  if (!pid || *pid <= 0) return 0;
  std::string_view where = NextField(line);
  const std::size_t first = where.find(':');
  const std::size_t second = where.find(':', first == std::string_view::npos ? first : first + 1);
  if (second == std::string_view::npos) return 0;
  const auto major_number = ParseNumber<unsigned>(where.substr(0, first), 16);
  const auto minor_number = ParseNumber<unsigned>(where.substr(first + 1, second - first - 1), 16);
  const auto node = ParseNumber<unsigned long long>(where.substr(second + 1));
  if (!major_number || !minor_number || !node) return 0;
  return makedev(*major_number, *minor_number) == file_system && *node == inode ? *pid : 0;
}

}  // namespace

long FlockHolder(const MachinePaths& paths, dev_t file_system, ino_t inode) {
  const int fd = open(paths.locks.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  // The whole table, a line for each lock on the machine, then its lines from the start.
  std::string table;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    table.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  std::string_view rest = table;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (const long pid = FlockLineHolder(rest.substr(0, end), file_system, inode)) return pid;
    rest.remove_prefix(std::min(end + 1, rest.size()));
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
