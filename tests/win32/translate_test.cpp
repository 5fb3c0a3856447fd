// Pure parts of the serial layer: DCB -> termios2, UART divisor rates, port names, lock files,
// errno mapping.
#include <asm/termbits.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/port_name.h"
#include "platform/win32/serial.h"
#include "platform/win32/termios2.h"

namespace {

using win32::detail::DcbFromSettings;
using win32::detail::LineSettings;
using win32::detail::TranslateDcb;

// Builds the input for the tests below. The flow characters are fixed at 17 and 19 so the table
// test can look for them in VSTART and VSTOP, and the remaining fields stay zero. Without a flags
// argument only DCB_fBinary is set.
DCB Dcb(DWORD baud, BYTE bits, BYTE parity, BYTE stop, DWORD flags = DCB_fBinary) {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = baud;
  d.ByteSize = bits;
  d.Parity = parity;
  d.StopBits = stop;
  d.Flags = flags;
  d.XonChar = 17;
  d.XoffChar = 19;
  return d;
}

// A cooked-mode starting point, as a fresh tty has.
LineSettings Cooked() {
  LineSettings s{};
  // The table test expects most of these flags to be gone afterwards, so a translation that only
  // added bits to the old settings would fail.
  s.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL | IGNPAR | IXANY;
  s.c_oflag = OPOST | ONLCR;
  // CLOCAL is left out, so the translation has to add it, while HUPCL has to survive. CS7 and
  // PARENB show up as leftovers in an 8N1 row.
  s.c_cflag = B38400 | CS7 | CREAD | HUPCL | PARENB;
  s.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  // Both values are nonzero, so the zeros expected later prove that they were overwritten.
  s.c_cc[VMIN] = 1;
  s.c_cc[VTIME] = 5;
  s.c_ispeed = s.c_ospeed = 38400;
  return s;
}

// One translation case: bits in an "on" mask must all be set, bits in an "off" mask must all be
// clear, and a bit in neither is not judged by the row. The byte size and rate are checked against
// dcb itself.
struct Row {
  const char* what;
  DCB dcb;
  unsigned cflag_on, cflag_off, iflag_on, iflag_off;
};

TEST(TranslateDcb, Table) {
  const unsigned kFlowBits = CRTSCTS;
  const Row rows[] = {
      {"9600 8N1", Dcb(9600, 8, NOPARITY, ONESTOPBIT), CS8, PARENB | CSTOPB | kFlowBits, 0,
       IXON | IXOFF | INPCK},
      {"250000 7E1", Dcb(250000, 7, EVENPARITY, ONESTOPBIT), CS7 | PARENB, PARODD | CMSPAR, 0, 0},
      {"odd", Dcb(19200, 8, ODDPARITY, ONESTOPBIT), PARENB | PARODD, CMSPAR, 0, 0},
      {"mark", Dcb(19200, 8, MARKPARITY, ONESTOPBIT), PARENB | PARODD | CMSPAR, 0, 0, 0},
      {"space", Dcb(19200, 8, SPACEPARITY, ONESTOPBIT), PARENB | CMSPAR, PARODD, 0, 0},
      {"6 bits 2 stop", Dcb(1200, 6, NOPARITY, TWOSTOPBITS), CS6 | CSTOPB, PARENB, 0, 0},
      {"5 bits 1.5 stop", Dcb(110, 5, NOPARITY, ONE5STOPBITS), CS5 | CSTOPB, 0, 0, 0},
      {"cts flow", Dcb(9600, 8, NOPARITY, ONESTOPBIT, DCB_fBinary | DCB_fOutxCtsFlow), CRTSCTS, 0,
       0, 0},
      {"rts handshake",
       Dcb(9600, 8, NOPARITY, ONESTOPBIT, DCB_fBinary | (RTS_CONTROL_HANDSHAKE << 12)), CRTSCTS, 0,
       0, 0},
      {"xon/xoff", Dcb(9600, 8, NOPARITY, ONESTOPBIT, DCB_fBinary | DCB_fOutX | DCB_fInX), 0,
       CRTSCTS, IXON | IXOFF, 0},
      {"parity check", Dcb(9600, 8, EVENPARITY, ONESTOPBIT, DCB_fBinary | DCB_fParity), PARENB, 0,
       INPCK, IXON},
      {"component default", Dcb(9600, 8, NOPARITY, ONESTOPBIT, 1), CS8, PARENB | CRTSCTS | CSTOPB,
       0, IXON | IXOFF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from a new Cooked(), so no row depends on what an earlier one left behind.
    const LineSettings s = TranslateDcb(r.dcb, Cooked());
    // Comparing with the mask, not with zero, demands every bit of it: mark parity needs PARENB,
    // PARODD and CMSPAR together.
    EXPECT_EQ(s.c_cflag & r.cflag_on, r.cflag_on);
    // CSIZE is a two-bit field in which CS5 is 0 and CS8 has both bits set. The "on" mask alone
    // would therefore pass CS8 where CS6 was wanted, so the whole field is compared.
    EXPECT_EQ(s.c_cflag & CSIZE, static_cast<unsigned>(r.dcb.ByteSize == 5   ? CS5
                                                       : r.dcb.ByteSize == 6 ? CS6
                                                       : r.dcb.ByteSize == 7 ? CS7
                                                                             : CS8));
    EXPECT_EQ(s.c_cflag & r.cflag_off, 0u);
    EXPECT_EQ(s.c_iflag & r.iflag_on, r.iflag_on);
    EXPECT_EQ(s.c_iflag & r.iflag_off, 0u);
    // Any rate, by BOTHER, both directions.
    EXPECT_EQ(s.c_cflag & CBAUD, static_cast<unsigned>(BOTHER));
    // The input rate has its own code in the same word, IBSHIFT bits higher. Left at zero it would
    // mean "same as output" and c_ispeed would not count.
    EXPECT_EQ((s.c_cflag >> IBSHIFT) & CBAUD, static_cast<unsigned>(BOTHER));
    EXPECT_EQ(s.c_ospeed, r.dcb.BaudRate);
    EXPECT_EQ(s.c_ispeed, r.dcb.BaudRate);
    // Raw, local, HUPCL kept.
    EXPECT_EQ(s.c_cflag & (CREAD | CLOCAL | HUPCL), static_cast<unsigned>(CREAD | CLOCAL | HUPCL));
    EXPECT_EQ(s.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(s.c_oflag & OPOST, 0u);
    EXPECT_EQ(s.c_iflag & (ICRNL | BRKINT | IXANY | IGNPAR | PARMRK | ISTRIP), 0u);
    // With VMIN and VTIME both 0 a raw read returns at once with whatever has arrived, even
    // nothing.
    EXPECT_EQ(s.c_cc[VMIN], 0);
    EXPECT_EQ(s.c_cc[VTIME], 0);
    EXPECT_EQ(s.c_cc[VSTART], 17);
    EXPECT_EQ(s.c_cc[VSTOP], 19);
  }
}

TEST(TranslateDcb, ByteSizes) {
  const unsigned sizes[] = {CS5, CS6, CS7, CS8};
  for (BYTE bits = 5; bits <= 8; ++bits) {
    const LineSettings s =
        TranslateDcb(Dcb(9600, bits, NOPARITY, bits == 5 ? ONE5STOPBITS : ONESTOPBIT), Cooked());
    // The cast makes the failure message show a number; a BYTE would be printed as a character.
    EXPECT_EQ(s.c_cflag & CSIZE, sizes[bits - 5]) << int(bits);
  }
}

TEST(TranslateDcb, RoundTripThroughDcbFromSettings) {
  // CSTOPB is a single bit for both 1.5 and 2 stop bits, so the way back needs the byte size: 5
  // bits goes with 1.5 here and 7 bits with 2. Likewise CTS flow and RTS handshake both become
  // CRTSCTS, so they are set together to come back unchanged.
  const DCB cases[] = {
      Dcb(250000, 7, MARKPARITY, TWOSTOPBITS, DCB_fBinary | DCB_fOutX),
      Dcb(300, 5, SPACEPARITY, ONE5STOPBITS, DCB_fBinary | DCB_fInX | DCB_fParity),
      Dcb(115200, 8, ODDPARITY, ONESTOPBIT,
          DCB_fBinary | DCB_fOutxCtsFlow | (RTS_CONTROL_HANDSHAKE << 12)),
  };
  for (const DCB& in : cases) {
    // The starting rate, parity and flags differ from those of each case, so one that
    // DcbFromSettings left alone would show.
    DCB out = Dcb(1, 8, 0, 0, DCB_fBinary);
    DcbFromSettings(TranslateDcb(in, Cooked()), out);
    EXPECT_EQ(out.BaudRate, in.BaudRate);
    EXPECT_EQ(out.ByteSize, in.ByteSize);
    EXPECT_EQ(out.Parity, in.Parity);
    EXPECT_EQ(out.StopBits, in.StopBits);
    EXPECT_EQ(out.Flags, in.Flags);
    EXPECT_EQ(out.XonChar, in.XonChar);
    EXPECT_EQ(out.XoffChar, in.XoffChar);
  }
}

TEST(UartRate, IntegerDivisorsWithinOnePercent) {
  using win32::detail::UartRate;
  using win32::detail::WithinOnePercent;
  // Accepted means that the rate the divisor really yields lies within one percent of the one
  // asked for.
  auto accepted = [](std::uint32_t base, std::uint32_t rate) {
    return WithinOnePercent(UartRate(base, rate), rate);
  };
  // Most of these divide 115200 exactly. 110 and 134 do not: divisor 1047 gives about 110.03 and
  // 860 about 133.95, both well within the limit.
  for (std::uint32_t rate : {50u, 75u, 110u, 134u, 150u, 200u, 300u, 600u, 1200u, 1800u, 2400u,
                             4800u, 9600u, 19200u, 38400u, 57600u, 115200u}) {
    SCOPED_TRACE(rate);
    EXPECT_TRUE(accepted(115200, rate));
  }
  EXPECT_DOUBLE_EQ(UartRate(115200, 9600), 9600.0);
  EXPECT_DOUBLE_EQ(UartRate(115200, 100000), 115200.0) << "divisor 1";
  EXPECT_FALSE(accepted(115200, 100000));
  // The exact divisor would be 1.5; 1 gives 115200 and 2 gives 57600.
  EXPECT_FALSE(accepted(115200, 76800)) << "no divisor comes near";
  EXPECT_FALSE(accepted(115200, 250000)) << "above the UART's clock";
  EXPECT_FALSE(accepted(115200, 230400));
  // A rate of zero must yield zero and not a division by zero.
  EXPECT_EQ(UartRate(115200, 0), 0.0);
  EXPECT_FALSE(accepted(115200, 12345)) << "divisor 9 makes 12800, 3.7 % off";
  EXPECT_TRUE(accepted(1500000, 250000)) << "a faster clock makes it exactly";
  EXPECT_TRUE(accepted(4000000, 1000000));
}

// The FT232B class (baud_base 24 MHz): 3 MHz over n + k/8 with n of 14 bits, so below 184 bit/s
// the divisor overflows; 3 and 2 Mbit/s are the special divisors 1 and 1.5, and nothing lies
// between them. A hi-speed chip (60 MHz) has 12 MHz from 1200 bit/s.
TEST(RateModel, FtdiDivisors) {
  using win32::detail::FtdiRate;
  using win32::detail::WithinOnePercent;
  struct Case {
    std::uint32_t base, rate;
    bool made;
  };
  // At 24 MHz, 183 bit/s needs a divisor of about 16393, above the 14-bit limit, while 184 needs
  // about 16304 and fits. At 60 MHz, 300 bit/s is below 1200 and so uses the 3 MHz clock: divisor
  // 10000 fits, where 12 MHz would need 40000.
  const Case cases[] = {
      {24000000, 50, false},      {24000000, 75, false},      {24000000, 110, false},
      {24000000, 134, false},     {24000000, 150, false},     {24000000, 183, false},
      {24000000, 184, true},      {24000000, 300, true},      {24000000, 9600, true},
      {24000000, 100000, true},   {24000000, 115200, true},   {24000000, 921600, true},
      {24000000, 2000000, true},  {24000000, 2500000, false}, {24000000, 3000000, true},
      {24000000, 3500000, false}, {24000000, 4000000, false}, {60000000, 150, false},
      {60000000, 300, true},      {60000000, 12000000, true}, {60000000, 10000000, false},
      {60000000, 7000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " " + std::to_string(c.rate));
    EXPECT_EQ(WithinOnePercent(FtdiRate(c.base, c.rate), c.rate), c.made)
        << "makes " << FtdiRate(c.base, c.rate);
  }
  // 3 MHz / 115200 is about 26.04, which rounds to 26 in steps of 1/8. That makes 24e6 / (26 * 8),
  // about 115385 bit/s.
  EXPECT_DOUBLE_EQ(FtdiRate(24000000, 115200), 24e6 / 208);
  EXPECT_DOUBLE_EQ(FtdiRate(24000000, 2000000), 2e6);
  EXPECT_DOUBLE_EQ(FtdiRate(12345678, 150), 150.0) << "an unknown chip is not judged";
}

// The divisor model only where the driver is known to divide baud_base: a driver that reports
// the current rate or a fixed 9600 there (older cdc-acm, mos7840, greybus) is judged by the
// read-back alone, so its valid rates are not refused.
TEST(RateModel, OnlyKnownDriversAreJudgedByBaudBase) {
  using win32::detail::ModelRate;
  using win32::detail::RateModel;
  using win32::detail::RateModelOf;
  using win32::detail::WithinOnePercent;
  struct Case {
    const char* driver;
    RateModel model;
  };
  const Case drivers[] = {{"serial8250", RateModel::UartDivisor},
                          {"serial", RateModel::UartDivisor},
                          {"serial_cs", RateModel::UartDivisor},
                          {"of_serial", RateModel::UartDivisor},
                          {"ftdi_sio", RateModel::Ftdi},
                          {"cdc_acm", RateModel::Unknown},
                          {"mos7840", RateModel::Unknown},
                          {"pl2303", RateModel::Unknown},
                          {"", RateModel::Unknown}};
  for (const Case& c : drivers) {
    SCOPED_TRACE(c.driver);
    EXPECT_EQ(RateModelOf(c.driver), c.model);
  }
  // The whole chain: driver name to model, model and base to the rate made, then the one percent
  // test. For an Unknown model the base must not matter, not even when it is 0.
  auto accepted = [&](const char* driver, std::uint32_t base, std::uint32_t rate) {
    return WithinOnePercent(ModelRate(RateModelOf(driver), base, rate), rate);
  };
  EXPECT_TRUE(accepted("mos7840", 9600, 115200)) << "a fixed 9600 is no clock";
  EXPECT_TRUE(accepted("cdc_acm", 9600, 57600)) << "nor is the current rate";
  EXPECT_TRUE(accepted("cdc_acm", 0, 57600));
  EXPECT_FALSE(accepted("serial8250", 115200, 100000));
  EXPECT_TRUE(accepted("serial", 115200, 57600));
  // 3 MHz / 150 is 20000, too large for the 14-bit divisor.
  EXPECT_FALSE(accepted("ftdi_sio", 24000000, 150));
  EXPECT_TRUE(accepted("ftdi_sio", 24000000, 100000));
}

TEST(DcbLayout, FlagWordBits) {
  DCB d{};
  DcbSetDtrControl(d, DTR_CONTROL_HANDSHAKE);
  DcbSetRtsControl(d, RTS_CONTROL_TOGGLE);
  // DTR control is a two-bit field at bit 4 and RTS control one at bit 12, giving 0x3020.
  // Comparing the whole word also shows that neither setter touches other bits.
  EXPECT_EQ(d.Flags, (2u << 4) | (3u << 12));
  EXPECT_EQ(DcbDtrControl(d), DTR_CONTROL_HANDSHAKE);
  EXPECT_EQ(DcbRtsControl(d), RTS_CONTROL_TOGGLE);
  EXPECT_EQ(DCB_fAbortOnError, 1u << 14);
  EXPECT_EQ(sizeof(DCB), 28u);
}

TEST(PortName, ComNamesMapToTtyS) {
  // In a /dev with no COMn links (port_open_test.cpp has them).
  const auto path = [](std::string_view name) {
    return win32::detail::DevicePathForName(name, "/no/dev");
  };
  // COM ports count from 1 and ttyS devices from 0, so the number drops by one.
  EXPECT_EQ(path("COM1"), "/no/dev/ttyS0");
  EXPECT_EQ(path("com2"), "/no/dev/ttyS1");
  EXPECT_EQ(path("CoM10"), "/no/dev/ttyS9");
  // The digits are read as a number, so a leading zero makes no difference.
  EXPECT_EQ(path("COM01"), "/no/dev/ttyS0");
  EXPECT_EQ(path("\\\\.\\COM256"), "/no/dev/ttyS255");
  EXPECT_EQ(path("\\\\.\\com3"), "/no/dev/ttyS2");
  // From here on the names are not a COM port in range and come back unchanged; COM0 would
  // otherwise become ttyS-1.
  EXPECT_EQ(path("COM0"), "COM0");
  EXPECT_EQ(path("COM"), "COM");
  EXPECT_EQ(path("COM1x"), "COM1x");
  EXPECT_EQ(path("COM-1"), "COM-1");
  EXPECT_EQ(path("COM1234567890"), "COM1234567890");
  EXPECT_EQ(path("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

TEST(PortName, UucpLockNames) {
  using win32::detail::UucpLockName;
  // The leading /dev/ is dropped and each remaining slash becomes an underscore, so the result is
  // a single file name even for a device in a subdirectory.
  EXPECT_EQ(UucpLockName("/dev/ttyS0"), "LCK..ttyS0");
  EXPECT_EQ(UucpLockName("/dev/pts/3"), "LCK..pts_3");
  EXPECT_EQ(UucpLockName("/dev/serial/by-id/x"), "LCK..serial_by-id_x");
}

TEST(PortName, LockFilePids) {
  using win32::detail::LockFilePid;
  // A lock file may hold the pid as decimal text, padded or not, or as the four raw bytes of an
  // int. Content that is neither yields 0, meaning no pid.
  EXPECT_EQ(LockFilePid("      1234\n"), 1234);
  EXPECT_EQ(LockFilePid("42"), 42);
  const int binary = 777;
  EXPECT_EQ(LockFilePid(std::string_view(reinterpret_cast<const char*>(&binary), 4)), 777);
  EXPECT_EQ(LockFilePid("junk!"), 0);
  EXPECT_EQ(LockFilePid(""), 0);
}

TEST(ErrnoMapping, OneTable) {
  using win32::Win32ErrorFromErrno;
  EXPECT_EQ(Win32ErrorFromErrno(0), ERROR_SUCCESS);
  EXPECT_EQ(Win32ErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Win32ErrorFromErrno(ENODEV), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Win32ErrorFromErrno(ENXIO), ERROR_FILE_NOT_FOUND);
  // A refused permission, a busy device and a lock held elsewhere all become access denied, the
  // error Windows gives for a port already open.
  EXPECT_EQ(Win32ErrorFromErrno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Win32ErrorFromErrno(EBUSY), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Win32ErrorFromErrno(EWOULDBLOCK), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Win32ErrorFromErrno(EINVAL), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Win32ErrorFromErrno(ENOTTY), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(Win32ErrorFromErrno(EIO), ERROR_GEN_FAILURE);
  EXPECT_EQ(Win32ErrorFromErrno(EBADF), ERROR_INVALID_HANDLE);
}

TEST(LastError, PerThread) {
  SetLastError(1234);
  // The new thread must start at 0 and not inherit 1234. The join makes sure its own value of 5 is
  // already stored when the first thread checks that 1234 is still there.
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  }).join();
  EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
