// Uses the kernel's termios2 (for the exact bit rate), so <termios.h> is not included here.
#include "testing/e2e/pty.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace gurivo::e2e {

Pty::Pty() {
  // O_CLOEXEC keeps the master out of programs started later; a copy there would hold the pty open
  // after CloseMaster.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  char name[64];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name)) {
    // close may overwrite errno, so it is saved first. A constructor that throws gets no
    // destructor call, so the master is closed here.
    const int error = errno;
    close(master_);
    throw std::system_error(error, std::generic_category(), "pty slave");
  }
  slave_path_ = name;
}

Pty::~Pty() {
  CloseMaster();
}

void Pty::CloseMaster() {
  if (master_ >= 0) close(master_);
  // With -1 a second call, such as the destructor's, does nothing instead of closing a reused
  // descriptor number.
  master_ = -1;
}

bool Pty::SlaveIsFree() const {
  const int fd = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The lock belongs to this one open of the slave, so it conflicts with a lock held through
  // another open, and closing `fd` drops it again.
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return locked;
}

LineSettings Pty::ReadSettings() const {
  termios2 t{};
  if (ioctl(master_, TCGETS2, &t) != 0)
    throw std::system_error(errno, std::generic_category(), "TCGETS2 on the pty master");
  LineSettings s;
  s.output_speed = t.c_ospeed;
  s.input_speed = t.c_ispeed;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      s.data_bits = 5;
      break;
    case CS6:
      s.data_bits = 6;
      break;
    case CS7:
      s.data_bits = 7;
      break;
    default:
      s.data_bits = 8;
      break;
  }
  s.parity = t.c_cflag & PARENB;
  s.two_stop_bits = t.c_cflag & CSTOPB;
  s.rts_cts = t.c_cflag & CRTSCTS;
  s.xon_xoff = t.c_iflag & (IXON | IXOFF);
  return s;
}

}  // namespace gurivo::e2e
