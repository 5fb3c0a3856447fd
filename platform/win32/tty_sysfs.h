// What the machine tells about its ttys without opening one: sysfs (/sys/class/tty and the
// devices behind it), the links in /dev, and UUCP lock files. The port list, the console check of
// the open and the COMn rule read here. Every function takes the folders it reads, so a test can
// give it a made-up machine.
#pragma once

#include <sys/types.h>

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

// The first line of a sysfs attribute file, without its newline; nullopt when unreadable.
std::optional<std::string> ReadAttribute(const std::string& file);

// The device number in a sysfs "dev" file ("4:64").
std::optional<dev_t> ParseDeviceNumber(std::string_view text);

// The device number of the tty `name` ("ttyS0") from <sys>/class/tty/<name>/dev.
std::optional<dev_t> TtyDeviceNumber(const MachinePaths& paths, const std::string& name);

// The devices on which the kernel's console is: each tty named in
// <sys>/class/tty/console/active (and, for the virtual terminal tty0, the terminal it shows),
// and /dev/console itself (5:1).
std::vector<dev_t> ConsoleDevices(const MachinePaths& paths);

// Whether opening device `rdev` reaches the kernel's console. /dev/tty (5:0) stands for the
// caller's controlling terminal, which is looked up.
bool IsConsoleDevice(const MachinePaths& paths, dev_t rdev);

// Whether opening device `rdev` reaches the caller's own controlling terminal (by its number, or
// /dev/tty, 5:0, which stands for it). False without one.
bool IsOwnTerminal(const MachinePaths& paths, dev_t rdev);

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
