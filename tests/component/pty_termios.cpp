/*
 * Reads and writes a terminal's speeds, character format and flow control through termios2. Both
 * functions fetch the current settings first, so a write keeps the flags it does not name.
 */
#include "tests/component/pty_termios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace component_test {

bool ReadLineSettings(int fd, LineSettings& out) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  out.out_speed = t.c_ospeed;
  out.in_speed = t.c_ispeed;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      out.data_bits = 5;
      break;
    case CS6:
      out.data_bits = 6;
      break;
    case CS7:
      out.data_bits = 7;
      break;
    default:
      out.data_bits = 8;
      break;
  }
  out.parity = (t.c_cflag & PARENB) != 0;
  out.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
  out.rts_cts = (t.c_cflag & CRTSCTS) != 0;
  out.xon_xoff = (t.c_iflag & (IXON | IXOFF)) != 0;
  return true;
}

bool WriteLineSettings(int fd, const LineSettings& in) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // Old values must go before new ones are ORed in: CS7 over a leftover CS6 would read as CS8.
  t.c_cflag &= ~(CBAUD | CIBAUD | CSIZE | PARENB | CSTOPB | CRTSCTS);
  // BOTHER takes the speed from c_ospeed, and its shifted copy takes the input speed from
  // c_ispeed, so the two may differ.
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CREAD | CLOCAL;
  t.c_cflag |= in.data_bits == 5 ? CS5 : in.data_bits == 6 ? CS6 : in.data_bits == 7 ? CS7 : CS8;
  if (in.parity) t.c_cflag |= PARENB;
  if (in.two_stop_bits) t.c_cflag |= CSTOPB;
  if (in.rts_cts) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF);
  if (in.xon_xoff) t.c_iflag |= IXON | IXOFF;
  t.c_ospeed = in.out_speed;
  t.c_ispeed = in.in_speed;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace component_test
