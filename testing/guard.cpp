/*
 * Restricts the serial layer to pseudo-terminals by handing it a predicate that judges a device by
 * file type and major number and ignores its path.
 */
#include "testing/guard.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/win32/device.h"

namespace gurivo::test {

namespace {

// Unix98 pseudo-terminal slaves: character majors 136-143.
bool OnlyPseudoTerminals(const char* /*path*/, unsigned mode, unsigned long long rdev) {
  // A device number means something only for device nodes, so the type is checked first.
  if (!S_ISCHR(mode)) return false;
  const unsigned major_number = major(static_cast<dev_t>(rdev));
  return major_number >= 136 && major_number <= 143;
}

}  // namespace

void InstallDeviceGuard() {
  win32::test_support::SetDeviceGuard(&OnlyPseudoTerminals);
}

}  // namespace gurivo::test
