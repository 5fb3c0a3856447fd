// The machine's serial ports as the layer lists them from sysfs, on made-up machines: which ttys
// are ports, their names, ids and holders, the text the program prints, the udev rule it offers,
// and the hint a failed open gives.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/port_list.h"
#include "platform/win32/tty_sysfs.h"
#include "testing/fake_machine.h"

namespace {

using gurivo::test::FakeMachine;
using gurivo::test::UsbAdapter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using win32::SerialPortInfo;

// The paths keep the order of the listing, so an ElementsAre on the result checks the sorting as
// well as which ports are there.
std::vector<std::string> Devices(const std::vector<SerialPortInfo>& ports) {
  std::vector<std::string> out;
  out.reserve(ports.size());
  for (const auto& p : ports) out.push_back(p.device);
  return out;
}

// A pid no process has: a child that has been waited for.
pid_t DeadPid() {
  // The child leaves through _exit(), which runs no exit handlers and flushes no stdio buffers
  // copied from the test process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  // Until it is waited for, the child stays a zombie and its pid still counts as existing. Reaping
  // it is what makes the number dead.
  waitpid(child, nullptr, 0);
  return child;
}

// A PC with two UARTs (one on each kind of kernel layout) and the 8250 driver's spare nodes, an
// FTDI adapter, an Arduino on cdc-acm, and the ttys that are no ports.
class PortListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third argument decides whether a ttyS counts as a port: the entries with 4 are listed,
    // and reported as a 16550A, while ttyS1 and ttyS2 with 0 must not appear.
    m_.AddUart("ttyS0", makedev(4, 64), 4, "serial");
    m_.AddUart("ttyS1", makedev(4, 65), 0, "serial8250");  // no UART behind it
    m_.AddUart("ttyS10", makedev(4, 74), 4, "serial", /*serial_base=*/true);
    m_.AddUart("ttyS2", makedev(4, 66), 0, "serial8250");
    // A default UsbAdapter is the FTDI one: ftdi_sio, 0403:6001, serial A50285BI, interface 00 of
    // USB device 1-2. The tests below spell these values out, so a change of the defaults breaks
    // them.
    m_.AddUsb("ttyUSB0", makedev(188, 0), UsbAdapter{});
    UsbAdapter uno;
    uno.vendor_id = "2341";
    uno.product_id = "0043";
    uno.manufacturer = "Arduino (www.arduino.cc)";
    // With no product string the text and the hint show the manufacturer alone, with no gap or
    // stray separator before the serial.
    uno.product = "";
    uno.serial = "75830303934351E0C1D1";
    uno.usb_device = "1-3";
    uno.driver = "cdc_acm";
    uno.acm = true;
    m_.AddUsb("ttyACM0", makedev(166, 0), uno);
    for (const char* name : {"tty", "console", "ptmx", "tty0", "tty1"})
      m_.AddVirtual(name, makedev(5, 0));
    // This sets the console flag of ttyS0, which still keeps its place in the listing but is left
    // out of the failed open's hint.
    m_.SetConsole("ttyS0");
    m_.AddNode("ttyUSB0");
    // The target is relative to the link's own directory, as udev writes it: from serial/by-id,
    // two levels up is the device directory, so it leads to ttyUSB0 there.
    m_.Link("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    m_.Link("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "../../ttyUSB0");
    m_.Link("serial/by-id/usb-Arduino__www.arduino.cc__0043_75830303934351E0C1D1-if00",
            "../../ttyACM0");
  }
  // GoogleTest builds a new fixture for each test, so links, locks and nodes that one test adds
  // are gone in the next.
  FakeMachine m_;
};

TEST_F(PortListTest, ListsEveryPortWithItsNamesDriverAndIds) {
  const auto ports = win32::detail::ListSerialPorts(m_.paths());
  const std::string dev = m_.dev();
  // An ASSERT, because the indexes 0 to 3 used below are only valid, and only mean these ports,
  // when the list is exactly this one.
  ASSERT_THAT(Devices(ports),
              ElementsAre(dev + "/ttyACM0", dev + "/ttyS0", dev + "/ttyS10", dev + "/ttyUSB0"))
      << "no spare ttyS node, no virtual tty; numbers in number order";

  const SerialPortInfo& acm = ports[0];
  EXPECT_EQ(acm.driver, "cdc_acm");
  EXPECT_TRUE(acm.usb);
  EXPECT_EQ(acm.vendor_id + ":" + acm.product_id, "2341:0043");
  EXPECT_EQ(acm.manufacturer, "Arduino (www.arduino.cc)");
  EXPECT_EQ(acm.serial, "75830303934351E0C1D1");
  EXPECT_THAT(acm.links,
              ElementsAre(dev + "/serial/by-id/"
                                "usb-Arduino__www.arduino.cc__0043_75830303934351E0C1D1-if00"));

  const SerialPortInfo& s0 = ports[1];
  EXPECT_EQ(s0.driver, "serial");
  EXPECT_EQ(s0.uart, "16550A");
  EXPECT_FALSE(s0.usb);
  EXPECT_TRUE(s0.console);
  EXPECT_THAT(s0.links, IsEmpty());

  EXPECT_EQ(ports[2].driver, "serial") << "the serial core's port and controller looked through";
  EXPECT_FALSE(ports[2].console);

  const SerialPortInfo& ftdi = ports[3];
  EXPECT_EQ(ftdi.driver, "ftdi_sio");
  EXPECT_EQ(ftdi.vendor_id, "0403");
  EXPECT_EQ(ftdi.product_id, "6001");
  EXPECT_EQ(ftdi.manufacturer, "FTDI");
  EXPECT_EQ(ftdi.product, "FT232R USB UART");
  EXPECT_EQ(ftdi.serial, "A50285BI");
  EXPECT_EQ(ftdi.usb_device, "1-2");
  EXPECT_EQ(ftdi.usb_interface, "00");
  // Both links lead to the same tty, and both are reported with their full paths, by-id before
  // by-path.
  EXPECT_THAT(ftdi.links,
              ElementsAre(dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                          dev + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"));
  // Zero stands for no known holder.
  EXPECT_EQ(ftdi.held_by, 0);
}

// What shows without opening a port: a flock() on its node in the kernel's lock table (as
// gurivo, picocom and tio hold a port) and a live UUCP lock file (as minicom does).
TEST_F(PortListTest, AFlockOrALiveLockFileMarksThePortHeldAndADeadLockFileDoesNot) {
  m_.Lock("ttyUSB0", getpid());
  m_.Lock("ttyACM0", DeadPid());
  m_.AddNode("ttyS10");
  // The lock belongs to this open file, so the descriptor has to stay open until the ports have
  // been listed.
  const int node = open((m_.dev() + "/ttyS10").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(node, 0);
  // LOCK_NB makes a lock that can't be had fail the test at once instead of hanging it.
  ASSERT_EQ(flock(node, LOCK_EX | LOCK_NB), 0);
  const auto ports = win32::detail::ListSerialPorts(m_.paths());
  // Closing drops the flock. It comes after the listing, which must see the lock, and before the
  // assertions, since a failed ASSERT returns and would leave the descriptor open.
  close(node);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0].held_by, 0) << "the lock file of a process that has gone";
  EXPECT_EQ(ports[1].held_by, 0);
  EXPECT_EQ(ports[2].held_by, getpid());
  EXPECT_EQ(ports[2].held_how, "flock");
  EXPECT_EQ(ports[3].held_by, getpid());
  EXPECT_EQ(ports[3].held_how, "UUCP lock file");
  EXPECT_EQ(ports[3].held_by_name, win32::detail::ProcessName(getpid()));
  // Without this, the comparison above would also pass if both names came back empty.
  EXPECT_FALSE(ports[3].held_by_name.empty());
}

TEST_F(PortListTest, ACOMnLinkIsOneOfThePortsNames) {
  // COM1 reaches the adapter in two steps, through the by-id link and then ttyUSB0, so the listing
  // has to follow a chain of links.
  m_.Link("COM1", "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  // It leads to the same device as COM1 does, so only its name can keep it out.
  m_.Link("COMx", "ttyUSB0");  // not a COM name
  const auto ports = win32::detail::ListSerialPorts(m_.paths());
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_THAT(ports[3].links, ::testing::Contains(m_.dev() + "/COM1"));
  EXPECT_THAT(ports[3].links, ::testing::Not(::testing::Contains(m_.dev() + "/COMx")));
  EXPECT_THAT(win32::PortListText(ports), HasSubstr("opened as COM1 too"));
}

TEST(PortList, AMachineWithNoPortSaysSoInOneLine) {
  FakeMachine m;
  // Both ttys exist on this machine, so the empty list comes from filtering them out and not from
  // having nothing to read.
  m.AddUart("ttyS0", makedev(4, 64), 0, "serial8250");
  m.AddVirtual("ptmx", makedev(5, 2));
  const auto ports = win32::detail::ListSerialPorts(m.paths());
  EXPECT_THAT(ports, IsEmpty());
  EXPECT_EQ(win32::PortListText(ports), "no serial port found\n");
  // Unlike the list's text, the hint has no newline: it is made to end another message's line.
  EXPECT_EQ(win32::PortsHereHint(ports), "no serial port here (is the adapter plugged in?)");
}

TEST_F(PortListTest, TheTextNamesEachPortAndOffersAUdevRuleForTheAdapter) {
  m_.Lock("ttyUSB0", getpid());
  const std::string d = m_.dev();
  // The pid and the process name differ from run to run, so the expected text takes them from the
  // running test.
  const std::string holder =
      std::to_string(getpid()) + " (" + win32::detail::ProcessName(getpid()) + ")";
  // The whole text is compared. The two USB adapters get a udev rule and the two UARTs none, and
  // the holder's line comes after the port's links and before its rule.
  EXPECT_EQ(
      win32::PortListText(win32::detail::ListSerialPorts(m_.paths())),
      d +
          "/ttyACM0: driver cdc_acm, USB 2341:0043, Arduino (www.arduino.cc), serial "
          "75830303934351E0C1D1\n"
          "  " +
          d +
          "/serial/by-id/usb-Arduino__www.arduino.cc__0043_75830303934351E0C1D1-if00\n"
          "  to make it COM1, the port gurivo opens when started with no name (from the menu),\n"
          "  put this line in /etc/udev/rules.d/99-gurivo.rules and plug it in again:\n"
          "    SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"2341\", ATTRS{idProduct}==\"0043\", "
          "ATTRS{serial}==\"75830303934351E0C1D1\", SYMLINK+=\"COM1\"\n" +
          d +
          "/ttyS0: driver serial, 16550A\n"
          "  the kernel's console: never opened\n" +
          d + "/ttyS10: driver serial, 16550A\n" + d +
          "/ttyUSB0: driver ftdi_sio, USB 0403:6001, FTDI FT232R USB UART, serial A50285BI\n"
          "  " +
          d +
          "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
          "  " +
          d +
          "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"
          "  held by process " +
          holder +
          ", by UUCP lock file\n"
          "  to make it COM1, the port gurivo opens when started with no name (from the menu),\n"
          "  put this line in /etc/udev/rules.d/99-gurivo.rules and plug it in again:\n"
          "    SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
          "ATTRS{serial}==\"A50285BI\", SYMLINK+=\"COM1\"\n");
}

// The adapter's strings are its own: a terminal never gets its control characters.
TEST(PortList, AnAdaptersStringsArePrintedEscaped) {
  FakeMachine m;
  UsbAdapter evil;
  evil.manufacturer = "\x1b]0;owned\x07";
  // The literal is split before "2J" because a hex escape takes every hex digit that follows:
  // unsplit, \x9b2 would be read as one escape.
  evil.product =
      "caf\xc3\xa9 \xc2\x9b"
      "2J";  // é kept; CSI as one C1 character is not
  evil.serial = "A\"B\n";
  m.AddUsb("ttyUSB0", makedev(188, 0), evil);
  const std::string text = win32::PortListText(win32::detail::ListSerialPorts(m.paths()));
  EXPECT_THAT(text, HasSubstr("\\x1B]0;owned\\x07 caf\xc3\xa9 \\xC2\\x9B2J, serial A\"B"));
  // The cast matters where char is signed: the first byte of é, 0xC3, would be -61 there and fail
  // the comparison with 0x20.
  for (char c : text) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "control byte " << int(c);
  }
  EXPECT_THAT(text, HasSubstr("KERNELS==\"1-2\"")) << "a serial no rule can quote: the USB port";
  // A backslash is doubled so that a string holding the characters \xFF can't be mistaken for an
  // escaped byte. 0xFF occurs in no valid UTF-8, so it is escaped.
  EXPECT_EQ(win32::detail::Printable("a\\b\xff"), "a\\\\b\\xFF");
}

TEST(PortList, UdevRules) {
  const auto usb = [](std::string serial, std::string usb_device = "1-2",
                      std::string interface = "00") {
    SerialPortInfo p;
    p.usb = true;
    p.vendor_id = "0403";
    p.product_id = "6010";
    p.serial = std::move(serial);
    p.usb_device = std::move(usb_device);
    p.usb_interface = std::move(interface);
    return p;
  };
  const std::string ids =
      "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6010\", ";
  struct Case {
    SerialPortInfo port;
    std::vector<SerialPortInfo> all;
    std::string rule;
  };
  // Two ports of one adapter share serial and USB device, so a rule on the serial alone would
  // match both. Given both in `all`, the rule for the second adds its interface number, 01.
  const SerialPortInfo dual_a = usb("FT2X", "1-4", "00"), dual_b = usb("FT2X", "1-4", "01");
  SerialPortInfo bad_ids = usb("X");
  // A quote would end the value early in the rule. The ids have no substitute, so the result is an
  // empty rule.
  bad_ids.vendor_id = "04\"3";
  SerialPortInfo uart;
  uart.uart = "16550A";
  // The rule prefers the serial, falls back to the USB port when the serial is empty or unfit, and
  // is empty when that can't be quoted either. In "a b*" the star would be a wildcard to udev and
  // could match other adapters.
  const Case cases[] = {
      {usb("A1"), {}, ids + "ATTRS{serial}==\"A1\", SYMLINK+=\"COM3\""},
      {usb(""), {}, ids + "KERNELS==\"1-2\", SYMLINK+=\"COM3\""},
      {usb("a b*"), {}, ids + "KERNELS==\"1-2\", SYMLINK+=\"COM3\""},
      {usb("", "1-2\""), {}, ""},
      {dual_b,
       {dual_a, dual_b},
       ids + "ATTRS{serial}==\"FT2X\", ENV{ID_USB_INTERFACE_NUM}==\"01\", SYMLINK+=\"COM3\""},
      {bad_ids, {}, ""},
      {uart, {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::UdevRule(c.port, c.all, 3), c.rule)
        << c.port.serial << " " << c.port.usb_device;
  }
}

TEST_F(PortListTest, AFailedOpenNamesThePortsThatExistButTheConsole) {
  const std::string d = m_.dev();
  const std::string program = program_invocation_short_name;
  // ttyS0 is in the list passed in, yet the hint skips it as the console. A UART has no USB
  // strings and is described by its type, and the example command takes the first port named.
  EXPECT_EQ(win32::PortsHereHint(win32::detail::ListSerialPorts(m_.paths())),
            "serial ports here: " + d +
                "/ttyACM0 (Arduino (www.arduino.cc), serial 75830303934351E0C1D1), " + d +
                "/ttyS10 (16550A), " + d +
                "/ttyUSB0 (FTDI FT232R USB UART, serial A50285BI); start one as: " + program + " " +
                d + "/ttyACM0");
  // With a single port the wording changes from "start one as" to "start it as", which needs a
  // machine with just one adapter.
  FakeMachine one;
  one.AddUsb("ttyUSB0", makedev(188, 0), UsbAdapter{});
  EXPECT_EQ(win32::PortsHereHint(win32::detail::ListSerialPorts(one.paths())),
            "serial ports here: " + one.dev() +
                "/ttyUSB0 (FTDI FT232R USB UART, serial A50285BI); start it as: " + program + " " +
                one.dev() + "/ttyUSB0");
}

}  // namespace
