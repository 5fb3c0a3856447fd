// main() of every test binary: the device guard first (only simulated ports and pseudo-terminals
// can be opened), and no real display for in-process GUI tests.
#include <gmock/gmock.h>

#include <cstdlib>

#include "testing/guard.h"

int main(int argc, char** argv) {
  gurivo::test::InstallDeviceGuard();
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  unsetenv("DISPLAY");
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
