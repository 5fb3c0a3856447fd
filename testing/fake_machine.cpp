/*
 * Builds a small sysfs, /dev and lock tree in a fresh temporary folder and points the win32 layer
 * at it. The methods that add a tty write its attribute files in a folder under sys/devices, then
 * link to that folder from class/tty by name and from dev/char by device number, so a lookup from
 * either side reaches the same files. Parent folders are made on the way, so a test can add things
 * in any order. Install hands over paths, not contents, so what is added after it lands where the
 * layer was told to look.
 */
#include "testing/fake_machine.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace gurivo::test {

namespace {

std::string Numbers(dev_t rdev) {
  return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

}  // namespace

FakeMachine::FakeMachine() {
  // mkdtemp replaces the six X's inside this buffer with the name it made, so the string must be
  // writable, and it holds the real folder only after the call.
  std::string pattern = (fs::temp_directory_path() / "gurivo-machine-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* folder : {"/sys/class/tty", "/sys/dev/char", "/sys/bus", "/dev", "/lock"})
    fs::create_directories(root_ + folder);
}

FakeMachine::~FakeMachine() {
  // The layer goes back to the real paths before the tree is deleted, so it is not left pointing
  // at a removed folder. The error code overload keeps a failed removal from throwing out of the
  // destructor.
  win32::test_support::ResetMachinePaths();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

win32::detail::MachinePaths FakeMachine::paths() const {
  win32::detail::MachinePaths p;
  p.sys = sys();
  p.dev = dev();
  p.lock_dirs = {lock_dir()};
  // This file does not exist until SetControllingTerminal writes it.
  p.self_stat = root_ + "/self-stat";
  return p;
}

void FakeMachine::Install() const {
  win32::test_support::SetMachinePaths(paths());
}

void FakeMachine::Write(const std::string& path, const std::string& text) const {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void FakeMachine::Symlink(const std::string& target, const std::string& path) const {
  fs::create_directories(fs::path(path).parent_path());
  std::error_code ec;
  // Removes the link itself, not what it points to. A path that does not exist is no error here;
  // if something cannot be removed, create_symlink throws because the path is still taken.
  fs::remove(path, ec);
  fs::create_symlink(target, path);
}

void FakeMachine::AddUart(const std::string& name, dev_t rdev, int uart_type,
                          const std::string& driver, bool serial_base) {
  // Each call takes the next number, so two UARTs do not share a hardware folder: the first is
  // 00:00, the second 00:01.
  const std::string hardware = sys() + "/devices/pnp0/00:0" + std::to_string(next_pnp_++);
  // The link's target is not created, which a symlink allows; the last part of its text carries
  // the driver's name.
  Symlink(sys() + "/bus/pnp/drivers/" + driver, hardware + "/driver");
  Symlink(sys() + "/bus/pnp", hardware + "/subsystem");
  std::string parent = hardware;
  if (serial_base) {
    // Each level repeats its parent's name with a suffix: under 00:00 the controller is 00:00:0
    // and the port 00:00:0.0. The tty then hangs off the port, so the hardware is two levels
    // further up.
    const std::string controller = hardware + "/" + fs::path(hardware).filename().string() + ":0";
    const std::string port = controller + "/" + fs::path(controller).filename().string() + ".0";
    Symlink(sys() + "/bus/serial-base/drivers/ctrl", controller + "/driver");
    Symlink(sys() + "/bus/serial-base", controller + "/subsystem");
    Symlink(sys() + "/bus/serial-base/drivers/port", port + "/driver");
    Symlink(sys() + "/bus/serial-base", port + "/subsystem");
    parent = port;
  }
  const std::string tty = parent + "/tty/" + name;
  Write(tty + "/dev", Numbers(rdev) + "\n");
  Write(tty + "/type", std::to_string(uart_type) + "\n");
  Symlink(parent, tty + "/device");
  Symlink(tty, sys() + "/class/tty/" + name);
  Symlink(tty, sys() + "/dev/char/" + Numbers(rdev));
}

void FakeMachine::AddUsb(const std::string& name, dev_t rdev, const UsbAdapter& adapter) {
  const std::string device = sys() + "/devices/pci0000:00/0000:00:14.0/usb1/" + adapter.usb_device;
  Write(device + "/idVendor", adapter.vendor_id + "\n");
  Write(device + "/idProduct", adapter.product_id + "\n");
  if (!adapter.manufacturer.empty()) Write(device + "/manufacturer", adapter.manufacturer + "\n");
  if (!adapter.product.empty()) Write(device + "/product", adapter.product + "\n");
  if (!adapter.serial.empty()) Write(device + "/serial", adapter.serial + "\n");
  // stoi drops the leading zero for the folder name while the attribute keeps both digits: device
  // 1-2 with interface "00" gives the folder 1-2:1.0 and a bInterfaceNumber of 00.
  const std::string interface = device + "/" + adapter.usb_device + ":1." +
                                std::to_string(std::stoi(adapter.interface_number));
  Write(interface + "/bInterfaceNumber", adapter.interface_number + "\n");
  Symlink(sys() + "/bus/usb/drivers/" + adapter.driver, interface + "/driver");
  std::string parent = interface;
  if (!adapter.acm) {  // usb-serial: a port device of its own between interface and tty
    parent = interface + "/" + name;
    Symlink(sys() + "/bus/usb-serial/drivers/" + adapter.driver, parent + "/driver");
    Symlink(sys() + "/bus/usb-serial", parent + "/subsystem");
  }
  const std::string tty = parent + "/tty/" + name;
  Write(tty + "/dev", Numbers(rdev) + "\n");
  Symlink(parent, tty + "/device");
  Symlink(tty, sys() + "/class/tty/" + name);
  Symlink(tty, sys() + "/dev/char/" + Numbers(rdev));
}

void FakeMachine::AddVirtual(const std::string& name, dev_t rdev) {
  // No device link is made here, unlike for a UART or a USB tty, and that absence is what marks
  // the tty as virtual.
  const std::string tty = sys() + "/devices/virtual/tty/" + name;
  Write(tty + "/dev", Numbers(rdev) + "\n");
  Symlink(tty, sys() + "/class/tty/" + name);
  Symlink(tty, sys() + "/dev/char/" + Numbers(rdev));
}

void FakeMachine::SetConsole(const std::string& active) {
  Write(sys() + "/devices/virtual/tty/console/active", active + "\n");
  Write(sys() + "/devices/virtual/tty/console/dev", "5:1\n");
  Symlink(sys() + "/devices/virtual/tty/console", sys() + "/class/tty/console");
}

void FakeMachine::ShowVirtualTerminal(const std::string& name) {
  Write(sys() + "/devices/virtual/tty/tty0/active", name + "\n");
}

void FakeMachine::Link(const std::string& relative, const std::string& target) const {
  Symlink(target, dev() + "/" + relative);
}

void FakeMachine::AddNode(const std::string& name) const {
  Write(dev() + "/" + name, "");
}

void FakeMachine::Lock(const std::string& name, long pid) const {
  std::string text = std::to_string(pid);
  // Pads the pid with spaces on the left to ten characters, so 1234 gets six. The test on the size
  // keeps the unsigned subtraction from wrapping for longer numbers.
  text.insert(0, text.size() < 10 ? 10 - text.size() : 0, ' ');
  Write(lock_dir() + "/LCK.." + name, text + "\n");
}

void FakeMachine::SetControllingTerminal(dev_t tty, const std::string& name) const {
  // Packs the number as the kernel prints it in stat: the low eight minor bits at the bottom, the
  // major from bit 8, the remaining minor bits from bit 20. For 136:0 that is 136 * 256 = 34816;
  // for 136:300 it is 34816 + 44 + 1048576 = 1083436.
  const unsigned long nr = (static_cast<unsigned long>(major(tty)) << 8) | (minor(tty) & 0xff) |
                           ((static_cast<unsigned long>(minor(tty)) & ~0xffUL) << 12);
  Write(root_ + "/self-stat", std::to_string(getpid()) + " (" + name + ") S 1 1 1 " +
                                  std::to_string(tty == 0 ? 0 : nr) + " 0 0\n");
}

}  // namespace gurivo::test
