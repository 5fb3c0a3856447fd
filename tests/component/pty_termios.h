// The line settings of a pseudo-terminal as the kernel holds them (termios2), read or written
// through either end. Kept apart because <asm/termbits.h> cannot share a file with <termios.h>.
#pragma once

#include <cstdint>

namespace component_test {

struct LineSettings {
  std::uint32_t out_speed = 0;  // bit/s
  std::uint32_t in_speed = 0;
  int data_bits = 0;
  bool parity = false;
  bool two_stop_bits = false;
  bool rts_cts = false;
  bool xon_xoff = false;  // output or input software flow control
};

// False when the ioctl fails.
bool ReadLineSettings(int fd, LineSettings& out);
bool WriteLineSettings(int fd, const LineSettings& in);

}  // namespace component_test
