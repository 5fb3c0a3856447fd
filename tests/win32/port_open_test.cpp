// What the open learns from the machine before it touches a device, on made-up machines whose
// ttys carry a pty's device number: the kernel's console refused under any of its names, COMn
// through a /dev/COMn link, a ttyS node with no UART, a name that leads elsewhere once looked at,
// the ports a failed open names, and a stable name followed to wherever the adapter came back.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/errors.h"
#include "platform/win32/report.h"
#include "platform/win32/serial.h"
#include "testing/fake_machine.h"
#include "testing/guard.h"
#include "testing/pty.h"
#include "tests/win32/pty.h"

namespace {

using gurivo::test::FakeMachine;
using gurivo::test::OpenPort;
using gurivo::test::Pty;
using gurivo::test::UsbAdapter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::mutex g_mu;
std::vector<std::string> g_lines;
void Collect(const char* line) {
  std::lock_guard lock(g_mu);
  g_lines.emplace_back(line);
}

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_rdev;
}

// Tells whether anything opened a file since the watch began (inotify's IN_OPEN; stat() is no
// open).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
  }
  ~OpenWatch() { close(fd_); }
  bool Opened() const {
    alignas(inotify_event) char buf[4096];
    return read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

class PortOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_mu);
      g_lines.clear();
    }
    win32::SetFailureSink(Collect);
    m_.AddUsb("ttyUSB0", makedev(188, 0), UsbAdapter{});
    m_.Install();
  }
  void TearDown() override { win32::SetFailureSink(nullptr); }
  static std::vector<std::string> Lines() {
    std::lock_guard lock(g_mu);
    return std::exchange(g_lines, {});
  }
  std::string Prefix() const { return std::string(program_invocation_short_name) + ": "; }
  std::string Hint() const {
    return "serial ports here: " + m_.dev() +
           "/ttyUSB0 (FTDI FT232R USB UART, serial A50285BI); start it as: " +
           program_invocation_short_name + " " + m_.dev() + "/ttyUSB0";
  }
  // The console on the made-up ttyS0, which is `pty`'s slave by its device number.
  void ConsoleOn(const Pty& pty) {
    m_.AddUart("ttyS0", DeviceOf(pty.slave_path()), 4, "serial");
    m_.SetConsole("tty0 ttyS0");
  }

  FakeMachine m_;
};

// Every name that reaches the console's device is refused before anything opens it, and the line
// says why.
TEST_F(PortOpenTest, TheConsoleIsRefusedUnderAnyOfItsNames) {
  Pty console;
  ConsoleOn(console);
  m_.Link("ttyS0", console.slave_path());
  m_.Link("serial/by-path/pnp-0000:00-console", "../../ttyS0");
  const std::string by_path = m_.dev() + "/serial/by-path/pnp-0000:00-console";
  const std::string names[] = {console.slave_path(), by_path, "COM1", "\\\\.\\com01"};
  for (const std::string& name : names) {
    OpenWatch watch(console.slave_path());
    EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << name;
    EXPECT_FALSE(watch.Opened()) << name << " was opened";
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_THAT(lines[0], StartsWith(Prefix() + "cannot open " + name));
    EXPECT_THAT(lines[0], HasSubstr(": it is this machine's console, which is never opened as a "
                                    "port; " +
                                    Hint()));
  }
  // A port that is no console still opens.
  Pty other;
  HANDLE h = OpenPort(other.slave_path());
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// With the console on tty0 it is on tty0 and on the virtual terminal in front; a terminal behind
// is a terminal like any other.
TEST_F(PortOpenTest, TheConsoleOnTty0IsTheVirtualTerminalInFront) {
  Pty current, front, behind;
  m_.AddVirtual("tty0", DeviceOf(current.slave_path()));
  m_.AddVirtual("tty1", DeviceOf(front.slave_path()));
  m_.AddVirtual("tty2", DeviceOf(behind.slave_path()));
  m_.SetConsole("tty0");
  m_.ShowVirtualTerminal("tty1");
  for (const std::string& name : {current.slave_path(), front.slave_path()}) {
    EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_THAT(Lines(), ElementsAre(HasSubstr(name + ": it is this machine's console")));
  }
  HANDLE h = OpenPort(behind.slave_path());
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// /dev/tty is the caller's controlling terminal: refused when that is the console.
TEST_F(PortOpenTest, DevTtyIsRefusedWhenTheControllingTerminalIsTheConsole) {
  Pty console;
  ConsoleOn(console);
  m_.SetControllingTerminal(DeviceOf(console.slave_path()));
  EXPECT_EQ(OpenPort("/dev/tty"), INVALID_HANDLE_VALUE);
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr("/dev/tty: it is this machine's console")));
  EXPECT_EQ(OpenPort("/dev/console"), INVALID_HANDLE_VALUE);
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr("/dev/console: it is this machine's console")));
}

// The terminal the program was started from is refused by its name and as /dev/tty: opened, it
// would be put in raw mode under the user's shell and stop taking Ctrl-C. Another pty opens.
TEST_F(PortOpenTest, TheProgramsOwnTerminalIsRefused) {
  Pty own, other;
  m_.SetControllingTerminal(DeviceOf(own.slave_path()));
  for (const std::string& name : {own.slave_path(), std::string("/dev/tty")}) {
    EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << name;
    EXPECT_THAT(Lines(), ElementsAre(HasSubstr(name + ": it is the terminal this program was "
                                                      "started from, which is never opened as a "
                                                      "port")));
  }
  HANDLE h = OpenPort(other.slave_path());
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// The program's name, which /proc shows beside the terminal, may hold a newline and ") ".
TEST_F(PortOpenTest, TheOwnTerminalIsFoundWhateverTheProgramIsCalled) {
  Pty own;
  m_.SetControllingTerminal(DeviceOf(own.slave_path()), "gu\nri) S 1");
  m_.Link("ttyUSB8", own.slave_path());
  const std::string name = m_.dev() + "/ttyUSB8";
  EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE);
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr(name + ": it is the terminal this program was")));
}

TEST_F(PortOpenTest, COMnOpensTheDevCOMnLinkFirstThenTtyS) {
  Pty adapter, uart;
  m_.Link("ttyS2", uart.slave_path());
  m_.Link("COM3", adapter.slave_path());
  HANDLE h = OpenPort("com3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DCB dcb{};
  ASSERT_TRUE(GetCommState(h, &dcb));
  dcb.BaudRate = 4800;
  ASSERT_TRUE(SetCommState(h, &dcb));
  EXPECT_EQ(adapter.ReadSettings().output_speed, 4800u) << "COM3 is the linked adapter";
  EXPECT_NE(uart.ReadSettings().output_speed, 4800u);
  ASSERT_TRUE(CloseHandle(h));

  // Unplugged, udev leaves no link: ttyS2 again.
  ASSERT_EQ(unlink((m_.dev() + "/COM3").c_str()), 0);
  h = OpenPort("COM3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(GetCommState(h, &dcb));
  dcb.BaudRate = 2400;
  ASSERT_TRUE(SetCommState(h, &dcb));
  EXPECT_EQ(uart.ReadSettings().output_speed, 2400u);
  ASSERT_TRUE(CloseHandle(h));

  // A link left dangling is the adapter missing, not a reason to drive another port.
  m_.Link("COM3", m_.dev() + "/ttyUSB7");
  OpenWatch watch(uart.slave_path());
  EXPECT_EQ(OpenPort("COM3"), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(watch.Opened());
  EXPECT_THAT(Lines(),
              ElementsAre(StartsWith(Prefix() + "cannot open COM3 (" + m_.dev() + "/COM3): ")));
}

// The open of a port that is not there names the ports that are, instead of asking whether a
// device is plugged in when one is. (The test guard refuses a missing name itself, so its reason
// is asked for directly.)
TEST_F(PortOpenTest, AMissingPortNamesThePortsThatExist) {
  for (int error : {ENOENT, ENODEV, ENXIO}) {
    EXPECT_EQ(win32::FailureReason(error, ERROR_FILE_NOT_FOUND, true, "/dev/ttyS0"),
              std::system_category().message(error) + "; " + Hint());
  }
  EXPECT_EQ(win32::FailureReason(ENODEV, ERROR_FILE_NOT_FOUND, false, "/dev/ttyUSB0"),
            "the device was removed")
      << "a device that goes away once open is no missing port";
}

// A ttyS node the 8250 driver made for a UART that is not there is not opened.
TEST_F(PortOpenTest, ANodeWithNoUartBehindItIsNotOpened) {
  Pty spare;
  m_.AddUart("ttyS3", DeviceOf(spare.slave_path()), 0, "serial8250");
  m_.Link("ttyS3", spare.slave_path());
  OpenWatch watch(spare.slave_path());
  EXPECT_EQ(OpenPort("COM4"), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(watch.Opened());
  EXPECT_THAT(Lines(), ElementsAre(Prefix() + "cannot open COM4 (" + m_.dev() +
                                   "/ttyS3): No such device; " + Hint()));
}

// The link the swapping guard below replaces, and the device it then leads to.
struct Swap {
  std::string link, to;
};
Swap g_swap;

// A device guard that lets ptys through, as the tests' own does, after replacing the link
// `g_swap.link` by one to `g_swap.to`: the guard is asked after the open has looked at the name
// and before it opens it.
bool SwapLinkThenAllowPtys(const char* /*path*/, unsigned mode, unsigned long long rdev) {
  const std::string fresh = g_swap.link + ".new";
  if (symlink(g_swap.to.c_str(), fresh.c_str()) == 0)
    std::rename(fresh.c_str(), g_swap.link.c_str());
  const unsigned major_number = major(static_cast<dev_t>(rdev));
  return S_ISCHR(mode) && major_number >= 136 && major_number <= 143;
}

// A name that leads to another device once looked at (a link replaced between the look and the
// open) is judged again on the device it opened, which is let go.
TEST_F(PortOpenTest, ADeviceSwappedInAfterTheLookIsJudgedAgain) {
  struct Case {
    const char* what;
    std::function<void(FakeMachine&, dev_t)> make;  // makes the swapped-in device what it is
    std::string reason;
  };
  const Case cases[] = {
      {"the console",
       [](FakeMachine& m, dev_t rdev) {
         m.AddUart("ttyS0", rdev, 4, "serial");
         m.SetConsole("ttyS0");
       },
       ": it is this machine's console"},
      {"the own terminal", [](FakeMachine& m, dev_t rdev) { m.SetControllingTerminal(rdev); },
       ": it is the terminal this program was started from"},
      {"a node with no UART",
       [](FakeMachine& m, dev_t rdev) { m.AddUart("ttyS3", rdev, 0, "serial8250"); },
       ": No such device"},
  };
  const std::string name = m_.dev() + "/ttyUSB9";
  Pty ptys[2 * std::size(cases)];  // all open till the end, so no number comes back as another
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Pty& looked_at = ptys[2 * i];
    const Pty& swapped_in = ptys[2 * i + 1];
    c.make(m_, DeviceOf(swapped_in.slave_path()));
    m_.Link("ttyUSB9", looked_at.slave_path());
    g_swap = {name, swapped_in.slave_path()};
    win32::test_support::SetDeviceGuard(&SwapLinkThenAllowPtys);
    const HANDLE h = OpenPort(name);
    gurivo::test::InstallDeviceGuard();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
    EXPECT_THAT(Lines(), ElementsAre(HasSubstr(name + c.reason))) << c.what;
    EXPECT_TRUE(swapped_in.SlaveIsFree()) << c.what;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

// An adapter pulled out and plugged back comes back under another number; its stable name follows
// it, and the next open reaches it there.
TEST_F(PortOpenTest, AStableNameReachesTheAdapterAfterItReturnsUnderAnotherNumber) {
  const std::string by_id = m_.dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  Pty first;
  m_.Link("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", first.slave_path());
  HANDLE h = OpenPort(by_id);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

  first.CloseMaster();  // pulled out
  DWORD errors = 0;
  EXPECT_FALSE(ClearCommError(h, &errors, nullptr));
  CloseHandle(h);
  Pty second;  // plugged back: another tty
  m_.Link("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", second.slave_path());

  h = OpenPort(by_id);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DCB dcb{};
  ASSERT_TRUE(GetCommState(h, &dcb));
  dcb.BaudRate = 1200;
  ASSERT_TRUE(SetCommState(h, &dcb));
  EXPECT_EQ(second.ReadSettings().output_speed, 1200u);
  EXPECT_FALSE(second.SlaveIsFree()) << "held exclusively under its new number";
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_TRUE(second.SlaveIsFree());
}

}  // namespace
