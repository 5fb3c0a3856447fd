// main() of the test programs that run in the rig's guest (gurivo_rig). Their device guard lets
// them open pseudo-terminals and, inside the rig's guest only, the guest's COM1 (/dev/ttyS0, the
// emulated 16550A; the guest's console is ttyS1). Anywhere else they refuse to run.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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
  setenv("GURIVO_SCREEN", "offscreen", 0);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
