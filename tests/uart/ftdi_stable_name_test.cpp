// A stable name on the FTDI adapter (runs inside the rig's ftdi guest, after the other FTDI
// cases): the adapter pulled while another program still holds its old tty comes back as
// ttyUSB1, its by-id link follows it (the guest has no udev, so the test makes the link from the
// port list, as udev's persistent-serial rules would), and CLOSE then OPEN by that name drives the
// wire again. At the end the adapter is plugged back as ttyUSB0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/port_list.h"
#include "platform/win32/serial.h"
#include "testing/uart/wire.h"

namespace {

using gurivo::uart::Wire;
using namespace std::chrono_literals;

constexpr auto kReplug = 60s;
constexpr const char* kByIdFolder = "/dev/serial/by-id";
const std::string kByIdName = std::string(kByIdFolder) + "/usb-QEMU_USB_SERIAL-if00-port0";

// Points the by-id link at the tty the port list shows for the adapter (vendor 0403); the tty's
// name, "" when there is none.
std::string LinkTheAdapter() {
  for (const win32::SerialPortInfo& port : win32::ListSerialPorts()) {
    if (!port.usb || port.vendor_id != "0403") continue;
    std::string name = port.device.substr(port.device.rfind('/') + 1);
    mkdir("/dev/serial", 0755);
    mkdir(kByIdFolder, 0755);
    unlink(kByIdName.c_str());
    if (symlink(("../../" + name).c_str(), kByIdName.c_str()) != 0) return "";
    return name;
  }
  return "";
}

HANDLE OpenByName() {
  return CreateFileA(kByIdName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

bool Exists(const char* path) {
  return access(path, F_OK) == 0;
}

// Pulls the adapter and plugs it back until a tty named `expect` is there.
bool Replug(Wire& wire, const char* gone, const char* expect) {
  wire.Monitor("device_del usbser0");
  if (!Wire::WaitFor([&] { return !Exists(gone); }, kReplug)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kReplug;
  while (std::chrono::steady_clock::now() < deadline) {
    wire.Monitor("device_add usb-serial,id=usbser0,chardev=u0");
    if (Wire::WaitFor([&] { return Exists(expect); }, 3s)) return true;
  }
  return Exists(expect);
}

// A port opened by name, with both lines dropped by its first settings.
void Configure(HANDLE h) {
  DCB d{};
  ASSERT_TRUE(GetCommState(h, &d));
  d.BaudRate = 9600;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.Flags = DCB_fBinary;
  DcbSetDtrControl(d, DTR_CONTROL_DISABLE);
  DcbSetRtsControl(d, RTS_CONTROL_DISABLE);
  d.XonChar = 17;
  d.XoffChar = 19;
  ASSERT_TRUE(SetCommState(h, &d)) << GetLastError();
}

TEST(StableName, ReachesTheAdapterAfterItReturnsUnderAnotherNumber) {
  Wire wire;
  ASSERT_TRUE(wire.Available());
  ASSERT_TRUE(gurivo::uart::WaitForPath("/dev/ttyUSB0", kReplug)) << "no adapter";
  ASSERT_EQ(LinkTheAdapter(), "ttyUSB0");

  HANDLE h = OpenByName();
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  Configure(h);
  ASSERT_TRUE(EscapeCommFunction(h, SETDTR));
  ASSERT_TRUE(wire.WaitLevels(true, false));

  // Another program's descriptor keeps ttyUSB0's number taken after the adapter has gone.
  const int holder = open("/dev/ttyUSB0", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(Replug(wire, "/dev/ttyUSB0", "/dev/ttyUSB1")) << wire.MonitorLog();
  EXPECT_FALSE(EscapeCommFunction(h, CLRDTR)) << "the old handle is a vanished device";
  ASSERT_EQ(LinkTheAdapter(), "ttyUSB1");

  // CLOSE, then OPEN by the same name.
  CloseHandle(h);
  h = OpenByName();
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  Configure(h);
  ASSERT_TRUE(wire.WaitLevels(false, false));
  ASSERT_TRUE(EscapeCommFunction(h, SETRTS)) << GetLastError();
  EXPECT_TRUE(wire.WaitLevels(false, true)) << "the adapter under its new number drives the wire";

  // Back as ttyUSB0 for whatever runs next.
  ASSERT_TRUE(CloseHandle(h));
  close(holder);
  EXPECT_TRUE(Replug(wire, "/dev/ttyUSB1", "/dev/ttyUSB0")) << wire.MonitorLog();
  unlink(kByIdName.c_str());
}

}  // namespace
