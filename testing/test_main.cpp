// main() of every test binary: the device guard first (only simulated ports and pseudo-terminals
// can be opened), and the off-screen window backend for in-process GUI tests.
#include <gmock/gmock.h>

#include <cstdlib>

#include "testing/guard.h"

int main(int argc, char** argv) {
  gurivo::test::InstallDeviceGuard();
  setenv("GURIVO_SCREEN", "offscreen", 0);
  unsetenv("DISPLAY");
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
