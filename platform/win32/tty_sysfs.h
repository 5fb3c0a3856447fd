// What the machine tells about its ttys without opening one: sysfs (/sys/class/tty and the
// devices behind it), the links in /dev, and UUCP lock files. The port list, the console check of
// the open and the COMn rule read here. Every function takes the folders it reads, so a test can
// give it a made-up machine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32::detail {

// The folders the layer reads for machine facts.
struct MachinePaths {
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::vector<std::string> lock_dirs = {"/run/lock", "/var/lock"};
  // /proc/self/stat, for the controlling terminal that /dev/tty stands for.
  std::string self_stat = "/proc/self/stat";
  // The kernel's table of file locks, for a port another program holds by flock().
  std::string locks = "/proc/locks";
};

// The paths the layer uses: the machine's own, unless test support set others.
MachinePaths CurrentMachinePaths();

// Reads the start of a small file (a sysfs attribute, a /proc file, a lock file) into `buf` with
// one open(O_RDONLY | O_CLOEXEC | O_NOCTTY | `flags`) and one read(): sysfs and proc hand over a
// whole attribute or single-line file in one read. The count read, or -1 with errno set.
ssize_t ReadSmallFile(const char* path, char* buf, std::size_t size, int flags = 0);

// Where the link `link` points, as its text says; nullopt when it is no link (or is unreadable).
std::optional<std::string> LinkTarget(const std::string& link);

// `path` with every link followed (realpath(3)); nullopt when it does not exist.
std::optional<std::string> RealPath(const std::string& path);

// The first line of a sysfs attribute file (at most 4 KiB, as the kernel gives), without its
// newline; nullopt when unreadable.
std::optional<std::string> ReadAttribute(const std::string& file);

// The device number in a sysfs "dev" file ("4:64").
std::optional<dev_t> ParseDeviceNumber(std::string_view text);

// The device number of the tty `name` ("ttyS0") from <sys>/class/tty/<name>/dev.
std::optional<dev_t> TtyDeviceNumber(const MachinePaths& paths, const std::string& name);

// The names of the ttys the kernel's console is on: each in <sys>/class/tty/console/active and,
// for the virtual terminal tty0, the one it shows (<sys>/class/tty/tty0/active).
std::vector<std::string> ConsoleTtyNames(const MachinePaths& paths);

// The name sysfs gives the tty of device number `rdev`: <sys>/dev/char/<major>:<minor> leads to
// .../tty/<name>. "" when sysfs knows no tty of that number (a pty, another kind of device).
std::string TtyName(const MachinePaths& paths, dev_t rdev);

// Judges device numbers as an open does: the kernel's console under any of its numbers, and the
// caller's own controlling terminal. What it reads of the machine (the controlling terminal from
// <self_stat>, the console's ttys) it reads once, when first needed, so every verdict of one judge
// rests on one reading.
class TerminalJudge {
 public:
  explicit TerminalJudge(const MachinePaths& paths) : paths_(paths) {}

  // Whether opening `rdev` reaches the kernel's console: /dev/console (5:1), a tty the console is
  // on (ConsoleTtyNames), or /dev/tty (5:0) where the controlling terminal is one of them. A
  // device that is no tty sysfs knows (a pty) is none, and nothing is read about the console.
  bool IsConsole(dev_t rdev);

  // Whether opening `rdev` reaches the caller's own controlling terminal (by its number, or
  // /dev/tty, 5:0, which stands for it). False without one.
  bool IsOwnTerminal(dev_t rdev);

 private:
  const std::optional<dev_t>& Controlling();

  const MachinePaths& paths_;
  std::optional<std::optional<dev_t>> controlling_;  // outer: not read yet
  std::optional<std::vector<std::string>> console_names_;
};

// A tty's sysfs folder by its device number: <sys>/dev/char/<major>:<minor>.
std::string TtyFolder(const MachinePaths& paths, dev_t rdev);

// The sysfs name of the driver the tty whose sysfs folder is `tty_folder` is bound to ("serial"
// for a PnP 16550, "serial8250", "ftdi_sio", "cdc_acm"...); "" when it has none (a pty). The
// serial core's own port and controller devices (the "serial-base" bus of Linux 6.5 and later,
// whose driver is "port") are looked through to the hardware's driver.
std::string TtyDriver(const std::string& tty_folder);

// Whether the tty is a serial-core port with no UART behind it: a "type" of 0 (PORT_UNKNOWN), as
// the 8250 driver's spare ttyS nodes have. Opening one reaches nothing.
bool NoUartBehind(const std::string& tty_folder);

// The pid a live UUCP lock file `lock_name` ("LCK..ttyUSB0", port_name.h) in one of the lock
// folders names, the process still there; 0 when there is none. The file is read, never written.
long LockHolder(const MachinePaths& paths, const std::string& lock_name);

// The pid holding a flock() on the file (st_dev, st_ino), as the kernel's table of locks
// (<locks>) shows it; 0 when none does.
long FlockHolder(const MachinePaths& paths, dev_t file_system, ino_t inode);

// The name /proc gives the process `pid` (its comm), "" when it cannot be read.
std::string ProcessName(long pid);

}  // namespace win32::detail

namespace win32::test_support {

// TEST SUPPORT ONLY: the layer reads machine facts (console, COMn links, lock files) under these
// folders from now on; ResetMachinePaths returns to the machine's own.
void SetMachinePaths(const detail::MachinePaths& paths);
void ResetMachinePaths();

}  // namespace win32::test_support
