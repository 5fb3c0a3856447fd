// gurivo-device-path NAME: prints the device path the serial layer opens for the port name NAME
// ("COM1" -> /dev/ttyS0; any other name as it stands), so that scripts follow the layer's own
// rule instead of a copy of it. Opens nothing.
#include <cstdio>

#include "platform/win32/port_name.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: gurivo-device-path NAME\n", stderr);
    return 2;
  }
  std::puts(win32::detail::DevicePathForName(argv[1]).c_str());
  return 0;
}
