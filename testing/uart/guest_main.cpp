// main() of the test programs that run in the rig's guest (gurivo_rig). Their device guard lets
// them open pseudo-terminals and, inside the rig's guest only, its port under test: the guest's
// COM1 (/dev/ttyS0, the emulated 16550A; the guest's console is ttyS1), or its USB serial ports
// (ttyUSB*, ttyACM*). Anywhere else they refuse to run. In a USB guest, main waits for the port
// to appear before the tests start.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/device.h"
#include "testing/uart/wire.h"

namespace {

bool GuestDevicesOnly(const char* path, unsigned mode, unsigned long long rdev) {
  if (!S_ISCHR(mode)) return false;
  const unsigned kind = major(static_cast<dev_t>(rdev));
  if (kind >= 136 && kind <= 143) return true;
  constexpr unsigned kUsbSerialMajor = 188, kAcmMajor = 166;
  if ((kind == kUsbSerialMajor || kind == kAcmMajor) && gurivo::uart::InRigGuest()) return true;
  return path != nullptr && std::strcmp(path, gurivo::uart::kGuestCom1) == 0 && kind == 4 &&
         minor(static_cast<dev_t>(rdev)) == 64 && gurivo::uart::InRigGuest();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gurivo::uart::InRigGuest() || !gurivo::uart::Wire().Available()) {
    fprintf(stderr, "%s runs only in the real-driver rig's guest: gurivo_rig -- %s\n", argv[0],
            argv[0]);
    return 2;
  }
  win32::test_support::SetDeviceGuard(&GuestDevicesOnly);
  const std::string device = gurivo::uart::GuestDevice();
  const char* port = device == "ftdi"  ? gurivo::uart::kGuestFtdi
                     : device == "acm" ? gurivo::uart::kGuestAcm
                                       : nullptr;
  if (port != nullptr && !gurivo::uart::WaitForPath(port, std::chrono::seconds(90))) {
    fprintf(stderr, "%s: %s did not appear in the guest\n", argv[0], port);
    return 125;
  }
  setenv("GURIVO_SCREEN", "offscreen", 0);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
