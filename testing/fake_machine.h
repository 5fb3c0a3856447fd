// A made-up machine for the serial layer's machine facts (platform/win32/tty_sysfs.h): a sysfs
// tree, a /dev folder and a lock folder under a temporary folder, shaped as Linux lays them out,
// holding only what a test adds. Install() makes the layer read it instead of the machine's own
// (the console check, COMn links, lock files, the port list); the destructor returns the layer to
// the real machine and removes the folder. Nothing in it is a device: ttys are given the device
// numbers a test chooses (a pty's, to see what the layer does with the device it would open).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/win32/tty_sysfs.h"

namespace gurivo::test {

struct UsbAdapter {
  std::string vendor_id = "0403", product_id = "6001";
  std::string manufacturer = "FTDI", product = "FT232R USB UART", serial = "A50285BI";
  std::string usb_device = "1-2";  // its sysfs name: bus 1, port 2
  std::string interface_number = "00";
  std::string driver = "ftdi_sio";
  bool acm = false;  // cdc-acm: the tty hangs off the interface itself, no usb-serial port
};

class FakeMachine {
 public:
  // Throws std::runtime_error when the folder cannot be made.
  FakeMachine();
  ~FakeMachine();
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  const std::string& root() const { return root_; }
  std::string sys() const { return root_ + "/sys"; }
  std::string dev() const { return root_ + "/dev"; }
  std::string lock_dir() const { return root_ + "/lock"; }
  win32::detail::MachinePaths paths() const;

  // The layer reads this machine from now on, until the destructor.
  void Install() const;

  // A UART on the serial core: /sys/class/tty/<name> with "type" `uart_type` (0: no UART behind
  // it), bound to `driver` ("serial": a PnP port). `serial_base`: the port and controller devices
  // of Linux 6.5 and later between the tty and the hardware.
  void AddUart(const std::string& name, dev_t rdev, int uart_type, const std::string& driver,
               bool serial_base = false);
  // A USB adapter's tty (ttyUSBn, or ttyACMn when `adapter.acm`).
  void AddUsb(const std::string& name, dev_t rdev, const UsbAdapter& adapter);
  // A tty with no device behind it (a pty, a virtual terminal, the console alias).
  void AddVirtual(const std::string& name, dev_t rdev);
  // The console on these ttys (/sys/class/tty/console/active).
  void SetConsole(const std::string& active);
  // The virtual terminal tty0 shows (/sys/class/tty/tty0/active), a tty added with AddVirtual.
  void ShowVirtualTerminal(const std::string& name);
  // A symlink at <dev>/<relative> (folders made as needed) to `target`, replacing one there.
  void Link(const std::string& relative, const std::string& target) const;
  // An empty file at <dev>/<name>, standing for the device node.
  void AddNode(const std::string& name) const;
  // A UUCP lock file <lock>/LCK..<name> in the HDB format naming `pid`.
  void Lock(const std::string& name, long pid) const;
  // /proc/self/stat of a process named `name` whose controlling terminal is `tty` (0: none).
  void SetControllingTerminal(dev_t tty, const std::string& name = "gurivo test") const;

 private:
  void Write(const std::string& path, const std::string& text) const;
  void Symlink(const std::string& target, const std::string& path) const;

  std::string root_;
  int next_pnp_ = 0;
};

}  // namespace gurivo::test
