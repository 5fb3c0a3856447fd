// The machine's serial ports, listed from sysfs without opening any of them, so no line moves.
//
// A port is a tty in /sys/class/tty with a device behind it (ptys, virtual terminals and the
// console alias have none). A tty of the serial core has a "type" attribute, the UART the driver
// found at probe time (what TIOCGSERIAL's type reports, read without opening the port); 0, no UART,
// is a ttyS node the 8250 driver made for a port that is not there, and is skipped.
//
// For each port: its device node, the other names /dev has for it (udev's stable names in
// /dev/serial/by-id and /dev/serial/by-path, and a /dev/COMn link), the driver, the UART type,
// and for a USB adapter its vendor and product ids and the manufacturer, product and serial
// strings the adapter reports; whether another program holds it (a flock() on its node in the
// kernel's lock table, or a live UUCP lock file: TIOCEXCL cannot be seen without opening); and
// whether it is the kernel's console, which the layer never opens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace win32 {

struct SerialPortInfo {
  std::string device;  // "/dev/ttyUSB0"
  std::vector<std::string>
      links;           // "/dev/serial/by-id/...", "/dev/serial/by-path/...", "/dev/COM1"
  std::string driver;  // "ftdi_sio", "cdc_acm", "serial" (a PnP 16550), ""
  std::string uart;    // "16550A" for a serial-core port, else ""
  bool usb = false;
  std::string vendor_id, product_id;          // "0403", "6001"
  std::string manufacturer, product, serial;  // as the adapter reports them, possibly ""
  std::string usb_device;                     // its sysfs name, "1-2" (the USB port it is on)
  std::string usb_interface;                  // "00": the interface the tty belongs to
  long held_by = 0;          // the process holding it, as far as shows without opening it; 0: none
  std::string held_how;      // "flock" (the kernel's lock table) or "UUCP lock file"
  std::string held_by_name;  // that process's name, "" when unknown
  bool console = false;
};

// Every serial port of this machine, in name order (ttyS2 before ttyS10).
std::vector<SerialPortInfo> ListSerialPorts();

// What `gurivo --list-ports` prints: a paragraph for each port (its names, what it is, whether
// it is held, and for a USB adapter a udev rule that makes it COM1), or one line when there is
// none. Text from the adapter is printed with control characters escaped.
std::string PortListText(const std::vector<SerialPortInfo>& ports);

// One port in a few words: "/dev/ttyUSB0 (FTDI FT232R USB UART, serial A50285BI)".
std::string PortSummary(const SerialPortInfo& port);

// The udev rule that makes `port` (a USB adapter) appear as /dev/COM<n> too, so that COM<n> opens
// it; "" when the adapter's ids cannot be matched safely.
std::string UdevRule(const SerialPortInfo& port, const std::vector<SerialPortInfo>& all, int n);

// What a failed open of a port that does not exist adds to its reason: the ports that do, and
// how to start the program on one ("serial ports here: ...; start it as: gurivo /dev/ttyUSB0").
std::string PortsHereHint(const std::vector<SerialPortInfo>& ports);

}  // namespace win32

namespace win32::detail {

struct MachinePaths;

// The ports of the machine under `paths` (tty_sysfs.h): a made-up one in tests.
std::vector<SerialPortInfo> ListSerialPorts(const MachinePaths& paths);

// `text` with what a terminal would act on written out instead: control characters (C0, DEL, C1)
// and bytes that are not UTF-8 as \xNN, a backslash as two.
std::string Printable(std::string_view text);

}  // namespace win32::detail
