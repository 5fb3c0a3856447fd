// gurivo --list-ports on the rig's real drivers: the port under test listed with its driver and
// ids, the spare ttyS nodes of the 8250 driver left out, the guest's console marked, and not one
// line moved while it runs. Runs inside the rig's 8250, ftdi and acm guests.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/report.h"
#include "platform/win32/serial.h"
#include "testing/uart/wire.h"

namespace {

using gurivo::uart::GuestDevice;
using gurivo::uart::Wire;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

struct Listing {
  int status = -1;
  std::string text;
};

Listing ListPorts() {
  Listing r;
  FILE* out = popen(GURIVO_BINARY " --list-ports", "r");
  if (out == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) r.text.append(buf, n);
  const int raw = pclose(out);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

bool HasLine(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex("(^|\n)" + pattern + "(\n|$)"));
}

TEST(ListPorts, ListsThePortUnderTestAndMovesNoLine) {
  Wire wire;
  ASSERT_TRUE(wire.Available());
  const std::string device = GuestDevice();
  const bool ftdi = device == "ftdi", acm = device == "acm";
  if (ftdi) {
    ASSERT_TRUE(gurivo::uart::WaitForPath(gurivo::uart::kGuestFtdi, 60s));
  }
  if (acm) {
    ASSERT_TRUE(gurivo::uart::WaitForPath(gurivo::uart::kGuestAcm, 60s));
  }
  std::this_thread::sleep_for(300ms);
  const std::size_t lines = wire.Lines().size(), settings = wire.Settings().size();
  // On cdc-acm the gadget end sees each line change as a control request.
  const std::size_t requests = acm ? gurivo::uart::GadgetRequests().size() : 0;

  const Listing listing = ListPorts();
  ASSERT_EQ(listing.status, 0) << listing.text;
  // The guest's UARTs: in the 8250 guest COM1 under test; the console on COM2. The 8250 driver's
  // other nodes have no UART behind them.
  if (device == "8250") {
    EXPECT_TRUE(HasLine(listing.text, "/dev/ttyS0: driver [a-z0-9_]+, 16550A")) << listing.text;
  }
  EXPECT_TRUE(HasLine(
      listing.text, "/dev/ttyS1: driver [a-z0-9_]+, 16550A\n  the kernel's console: never opened"))
      << listing.text;
  EXPECT_THAT(listing.text, Not(HasSubstr("/dev/ttyS2:")));
  EXPECT_THAT(listing.text, Not(HasSubstr("/dev/ttyS3:")));
  if (ftdi) {
    // QEMU's usb-serial is an FT232 by its ids.
    EXPECT_TRUE(HasLine(listing.text, "/dev/ttyUSB0: driver ftdi_sio, USB 0403:6001, .*"))
        << listing.text;
    EXPECT_THAT(listing.text, HasSubstr("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", "
                                        "ATTRS{idProduct}==\"6001\", "));
  }

  if (acm) {
    // The g_serial gadget by its ids, the tty on the interface itself.
    EXPECT_TRUE(HasLine(listing.text, "/dev/ttyACM0: driver cdc_acm, USB 0525:a4a7, .*"))
        << listing.text;
  }

  std::this_thread::sleep_for(500ms);
  if (acm) {
    EXPECT_EQ(gurivo::uart::GadgetRequests().size(), requests)
        << "the port was opened or its lines moved while the ports were listed";
  }
  EXPECT_EQ(wire.Lines().size(), lines) << "a line moved while the ports were listed";
  EXPECT_EQ(wire.Settings().size(), settings) << "the port was configured while listed";
}

std::mutex g_mu;
std::vector<std::string> g_lines;
void Collect(const char* line) {
  std::lock_guard lock(g_mu);
  g_lines.emplace_back(line);
}

// COM3 is a ttyS node with no UART behind it: refused without opening it, naming the ports there
// are.
TEST(ListPorts, ASpareTtySNodeIsRefusedWithThePortsThatExist) {
  if (GuestDevice() != "8250") GTEST_SKIP() << "the 8250 guest's nodes";
  win32::SetFailureSink(Collect);
  const HANDLE h = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
  const DWORD error = GetLastError();
  win32::SetFailureSink(nullptr);
  ASSERT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::lock_guard lock(g_mu);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_THAT(g_lines[0], HasSubstr("cannot open COM3 (/dev/ttyS2): No such device; serial ports "
                                    "here: /dev/ttyS0 (16550A); start it as: "));
}

}  // namespace
