// termios2 comes from <asm/termbits.h>, which cannot share a file with <termios.h>.
#include "testing/pty.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace gurivo::test {

Pty::Pty(Slave slave) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  char name[64];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name)) {
    // close may overwrite errno, so it is saved first. The destructor does not run when a
    // constructor throws, so the master is closed by hand.
    const int error = errno;
    close(master_);
    throw std::system_error(error, std::generic_category(), "pty slave");
  }
  slave_path_ = name;
  if (slave == Slave::HeldOpen) {
    held_slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (held_slave_ < 0) {
      const int error = errno;
      close(master_);
      throw std::system_error(error, std::generic_category(), "open " + slave_path_);
    }
  }
}

Pty::~Pty() {
  CloseMaster();
}

void Pty::CloseMaster() {
  if (held_slave_ >= 0) close(held_slave_);
  if (master_ >= 0) close(master_);
  // With both marked closed, the destructor can call this again after a test has unplugged the
  // port.
  held_slave_ = master_ = -1;
}

void Pty::Write(std::string_view bytes) const {
  // A short write counts as a failure too; the rest is not retried.
  if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("write to pty master");
}

bool Pty::SlaveIsFree() const {
  const int fd = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once instead of waiting. The lock belongs to this open
  // description, so the close below gives it up again.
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
    // CSIZE covers two bits with four values, so what is left here is CS8.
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

void Pty::WriteSettings(const LineSettings& in) const {
  termios2 t{};
  // Starts from the current settings, so flags that LineSettings does not cover keep their values.
  if (ioctl(master_, TCGETS2, &t) != 0)
    throw std::system_error(errno, std::generic_category(), "TCGETS2 on the pty master");
  t.c_cflag &= ~(CBAUD | CIBAUD | CSIZE | PARENB | CSTOPB | CRTSCTS);
  // BOTHER, in the output field and shifted into the input field, makes the kernel take the rates
  // from c_ospeed and c_ispeed as plain numbers, so 12345 bit/s can be asked for though it has no
  // B constant. CLOCAL ignores the modem lines and CREAD enables reception.
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CREAD | CLOCAL;
  t.c_cflag |= in.data_bits == 5 ? CS5 : in.data_bits == 6 ? CS6 : in.data_bits == 7 ? CS7 : CS8;
  if (in.parity) t.c_cflag |= PARENB;
  if (in.two_stop_bits) t.c_cflag |= CSTOPB;
  if (in.rts_cts) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF);
  if (in.xon_xoff) t.c_iflag |= IXON | IXOFF;
  t.c_ospeed = in.output_speed;
  t.c_ispeed = in.input_speed;
  if (ioctl(master_, TCSETS2, &t) != 0)
    throw std::system_error(errno, std::generic_category(), "TCSETS2 on the pty master");
}

}  // namespace gurivo::test
