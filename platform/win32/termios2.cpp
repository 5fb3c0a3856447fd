// The only file of the layer that includes <asm/termbits.h> (it clashes with <termios.h>).
#include "platform/win32/termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace win32::detail {

// Translates between the Win32 DCB and the kernel's termios2 line settings, predicts the baud rate
// a driver's divisor will really give, and moves settings to and from a tty by ioctl. Settings are
// read from the device, rewritten by TranslateDcb on top of MakeRaw so that unmanaged bits
// survive, then written back; DcbFromSettings goes the other way. No state is kept between calls.
// The asserts matter because the ioctl wrappers copy LineSettings and termios2 as raw bytes.
static_assert(sizeof(LineSettings) == sizeof(struct termios2), "LineSettings mirrors termios2");
static_assert(offsetof(LineSettings, c_cc) == offsetof(struct termios2, c_cc));
static_assert(offsetof(LineSettings, c_ispeed) == offsetof(struct termios2, c_ispeed));
static_assert(offsetof(LineSettings, c_ospeed) == offsetof(struct termios2, c_ospeed));
static_assert(sizeof(LineSettings::c_cc) == NCCS);

LineSettings MakeRaw(const LineSettings& current) {
  LineSettings s = current;
  // With IGNPAR and PARMRK both off, a byte with a parity error is read as a plain 0 when INPCK is
  // set. IXON, IXOFF and INPCK are left as found here; TranslateDcb sets them.
  s.c_iflag &= ~static_cast<std::uint32_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                           ICRNL | IXANY | IGNPAR | IUCLC | IMAXBEL | IUTF8);
  s.c_oflag &= ~static_cast<std::uint32_t>(OPOST);
  s.c_lflag &= ~static_cast<std::uint32_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT |
                                           ECHOKE | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
  // CLOCAL keeps a dropped carrier from hanging up the tty.
  s.c_cflag |= CREAD | CLOCAL | HUPCL;
  // VMIN 0 with VTIME 0 makes a read return at once with whatever is queued, even nothing.
  s.c_cc[VMIN] = 0;
  s.c_cc[VTIME] = 0;
  return s;
}

LineSettings TranslateDcb(const DCB& dcb, const LineSettings& current) {
  LineSettings s = MakeRaw(current);

  s.c_iflag &= ~static_cast<std::uint32_t>(IXON | IXOFF | INPCK);
  if (dcb.Flags & DCB_fOutX) s.c_iflag |= IXON;
  if (dcb.Flags & DCB_fInX) s.c_iflag |= IXOFF;
  if (dcb.Flags & DCB_fParity) s.c_iflag |= INPCK;

  // The old rate bits must go first: left beside BOTHER they would select a fixed rate, and the
  // numbers in c_ispeed and c_ospeed would be ignored.
  s.c_cflag &= ~static_cast<std::uint32_t>(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD |
                                           CMSPAR | CSTOPB | CRTSCTS);
  s.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  s.c_ispeed = s.c_ospeed = dcb.BaudRate;

  switch (dcb.ByteSize) {
    case 5:
      s.c_cflag |= CS5;
      break;
    case 6:
      s.c_cflag |= CS6;
      break;
    case 7:
      s.c_cflag |= CS7;
      break;
    // Sizes outside 5-8 end up as 8 bits, and unknown parities below as none, so the caller has to
    // validate the block beforehand.
    default:
      s.c_cflag |= CS8;
      break;
  }
  switch (dcb.Parity) {
    case ODDPARITY:
      s.c_cflag |= PARENB | PARODD;
      break;
    case EVENPARITY:
      s.c_cflag |= PARENB;
      break;
    case MARKPARITY:
      s.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case SPACEPARITY:
      s.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (dcb.StopBits == TWOSTOPBITS || dcb.StopBits == ONE5STOPBITS) s.c_cflag |= CSTOPB;
  // CRTSCTS switches both directions together, so asking for either CTS flow or RTS handshake
  // turns on both.
  if ((dcb.Flags & DCB_fOutxCtsFlow) || DcbRtsControl(dcb) == RTS_CONTROL_HANDSHAKE)
    s.c_cflag |= CRTSCTS;

  s.c_cc[VSTART] = static_cast<std::uint8_t>(dcb.XonChar);
  s.c_cc[VSTOP] = static_cast<std::uint8_t>(dcb.XoffChar);
  return s;
}

// Overwrites only the fields that termios2 can express; the other flags and fields keep the
// caller's values, so dcb must be initialised first.
void DcbFromSettings(const LineSettings& s, DCB& dcb) {
  dcb.BaudRate = s.c_ospeed;
  switch (s.c_cflag & CSIZE) {
    case CS5:
      dcb.ByteSize = 5;
      break;
    case CS6:
      dcb.ByteSize = 6;
      break;
    case CS7:
      dcb.ByteSize = 7;
      break;
    default:
      dcb.ByteSize = 8;
      break;
  }
  if (!(s.c_cflag & PARENB)) {
    dcb.Parity = NOPARITY;
  } else if (s.c_cflag & CMSPAR) {
    dcb.Parity = (s.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  } else {
    dcb.Parity = (s.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  }
  if (!(s.c_cflag & CSTOPB)) {
    dcb.StopBits = ONESTOPBIT;
  } else {
    // CSTOPB has two meanings: 1.5 stop bits with 5 data bits, 2 with more.
    dcb.StopBits = (s.c_cflag & CSIZE) == CS5 ? ONE5STOPBITS : TWOSTOPBITS;
  }
  dcb.Flags &= ~(DCB_fParity | DCB_fOutxCtsFlow | DCB_fOutX | DCB_fInX);
  if (s.c_iflag & INPCK) dcb.Flags |= DCB_fParity;
  if (s.c_iflag & IXON) dcb.Flags |= DCB_fOutX;
  if (s.c_iflag & IXOFF) dcb.Flags |= DCB_fInX;
  if (s.c_cflag & CRTSCTS) {
    dcb.Flags |= DCB_fOutxCtsFlow;
    DcbSetRtsControl(dcb, RTS_CONTROL_HANDSHAKE);
  }
  dcb.XonChar = static_cast<char>(s.c_cc[VSTART]);
  dcb.XoffChar = static_cast<char>(s.c_cc[VSTOP]);
}

// Rounds to the nearest whole divisor. With base 115200, a rate of 50000 gives divisor 2 and so
// 57600. A result of 0 means unreachable and fails WithinOnePercent for any nonzero rate.
double UartRate(std::uint32_t baud_base, std::uint32_t rate) {
  if (rate == 0 || rate > baud_base) return 0;
  const std::uint64_t divisor = (std::uint64_t{baud_base} + rate / 2) / rate;
  return static_cast<double>(baud_base) / static_cast<double>(divisor);
}

bool WithinOnePercent(double actual, double wanted) {
  return actual >= wanted * 0.99 && actual <= wanted * 1.01;
}

RateModel RateModelOf(std::string_view driver) {
  // The 8250 family as sysfs names its drivers: the platform ports, PNP and PCI ("serial"), PC
  // Card and device-tree ports. Variants with fractional divisors are left out.
  for (std::string_view uart : {"serial8250", "serial", "serial_cs", "of_serial"})
    if (driver == uart) return RateModel::UartDivisor;
  if (driver == "ftdi_sio") return RateModel::Ftdi;
  return RateModel::Unknown;
}

namespace {

// An FTDI divisor in eighths of `clock` (Hz), rounded as the driver rounds it: whole part of 14
// bits, and 1 and 1.5 only.
double FtdiEighths(std::uint64_t clock, std::uint32_t rate) {
  // For 3000000 Hz and 115200 baud this is 208 eighths (a divisor of 26), which gives about 115385
  // baud.
  const std::uint64_t eighths = (clock * 8 + rate / 2) / rate;
  constexpr std::uint64_t kMax = (std::uint64_t{1} << 14) * 8 - 1;  // 16383 7/8
  if (eighths < 8 || eighths > kMax) return 0;
  // Between 1 and 2 only 8 and 12 eighths pass: 2500000 baud on 3000000 Hz gives 10 and is
  // refused.
  if (eighths < 16 && eighths != 8 && eighths != 12) return 0;
  return static_cast<double>(clock * 8) / static_cast<double>(eighths);
}

}  // namespace

double FtdiRate(std::uint32_t baud_base, std::uint32_t rate) {
  if (rate == 0) return 0;
  switch (baud_base) {
    case 24000000:
      return FtdiEighths(3000000, rate);
    case 60000000:
      // Low rates need the slower clock: 300 baud from 12000000 Hz would take 320000 eighths,
      // beyond kMax, but from 3000000 Hz only 80000.
      return rate >= 1200 ? FtdiEighths(12000000, rate) : FtdiEighths(3000000, rate);
    default:
      return rate;
  }
}

double ModelRate(RateModel model, std::uint32_t baud_base, std::uint32_t rate) {
  // Without a known clock the requested rate is returned unchanged, so a comparison against it
  // cannot refuse the rate.
  if (baud_base == 0) return rate;
  switch (model) {
    case RateModel::UartDivisor:
      return UartRate(baud_base, rate);
    case RateModel::Ftdi:
      return FtdiRate(baud_base, rate);
    case RateModel::Unknown:
      break;
  }
  return rate;
}

// Returns 0 or the errno value; on failure *settings is left untouched.
int ReadLineSettings(int fd, LineSettings* settings) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  std::memcpy(settings, &t, sizeof t);
  return 0;
}

int WriteLineSettings(int fd, const LineSettings& settings) {
  struct termios2 t {};
  std::memcpy(&t, &settings, sizeof t);
  // TCSETS2 takes effect at once, without draining output or flushing input. Success does not
  // prove that the driver took every setting, so compare by reading back.
  return ioctl(fd, TCSETS2, &t) != 0 ? errno : 0;
}

}  // namespace win32::detail
