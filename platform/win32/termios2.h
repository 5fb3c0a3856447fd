// Line settings of the serial layer as termios2 holds them, and the DCB <-> termios2 translation.
// termios2 itself (<asm/termbits.h>) clashes with <termios.h>, so it appears in termios2.cpp only;
// LineSettings mirrors its layout field for field (checked there), and tests of the translation
// include <asm/termbits.h> for the flag names.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32/serial_types.h"

namespace win32::detail {

struct LineSettings {
  std::uint32_t c_iflag;
  std::uint32_t c_oflag;
  std::uint32_t c_cflag;
  std::uint32_t c_lflag;
  std::uint8_t c_line;
  std::uint8_t c_cc[19];
  std::uint32_t c_ispeed;
  std::uint32_t c_ospeed;
};

// Raw mode, as the layer keeps every port: no input/output processing, no echo or signals,
// BRKINT/IXANY/IGNPAR/PARMRK off, CLOCAL|CREAD on, HUPCL kept on, VMIN = VTIME = 0.
LineSettings MakeRaw(const LineSettings& current);

// Pure: `current` with the line settings of `dcb` (validated by the caller): raw mode; any rate by
// BOTHER, input = output; CS5-CS8; parity NONE ~PARENB, ODD PARENB|PARODD, EVEN PARENB,
// MARK PARENB|PARODD|CMSPAR, SPACE PARENB|CMSPAR; INPCK when fParity; CSTOPB for TWO and ONE5
// (CS5: a 16550 then sends 1.5); CRTSCTS for fOutxCtsFlow or RTS_CONTROL_HANDSHAKE; IXON for
// fOutX, IXOFF for fInX; VSTART/VSTOP = XonChar/XoffChar.
LineSettings TranslateDcb(const DCB& dcb, const LineSettings& current);

// The reverse, for the block a port reports at open: BaudRate, ByteSize, Parity, StopBits (ONE5
// for CSTOPB with CS5), fParity, fOutxCtsFlow with RTS_CONTROL_HANDSHAKE for CRTSCTS, fOutX, fInX,
// XonChar, XoffChar. Other fields are left as they are.
void DcbFromSettings(const LineSettings& settings, DCB& dcb);

// Pure: the rate a UART whose clock gives `baud_base` (TIOCGSERIAL) makes when asked for `rate`:
// divisor = round(baud_base / rate), rate = baud_base / divisor. 0 for a rate above baud_base
// (no divisor makes it; the driver would fall back to another rate) or a rate of 0.
double UartRate(std::uint32_t baud_base, std::uint32_t rate);
// Pure: `actual` is within 1 % of `wanted`.
bool WithinOnePercent(double actual, double wanted);

// How a tty's driver makes a rate from the clock TIOCGSERIAL's baud_base reports, as far as the
// layer knows it. Only where the model is known is baud_base taken as a clock: other drivers fill
// it with something else (the current rate, a fixed 9600), and the read-back check alone applies.
enum class RateModel : std::uint8_t {
  Unknown,
  UartDivisor,  // the 8250 family: baud_base (uartclk / 16) over a whole divisor
  Ftdi,         // ftdi_sio: the chip's divisor in eighths, 14 bits of whole part (FtdiRate)
};
// Pure: the model of the driver the tty's device is bound to, as sysfs names it ("serial8250",
// "serial", "ftdi_sio", "cdc_acm", ... or "" where there is none, as on a pty).
RateModel RateModelOf(std::string_view driver);
// Pure: the rate an FTDI chip makes when asked for `rate`, 0 for none. 48 MHz chips (baud_base
// 24,000,000): 3 MHz over n + k/8, n of 14 bits, so nothing below 184 bit/s; n = 1 and 1.5 only as
// 3 and 2 Mbit/s, and nothing else between them. Hi-speed chips (baud_base 60,000,000): from
// 1200 bit/s 12 MHz over n + k/8, below that as the 48 MHz chips. Any other baud_base: `rate`, the
// chip being unknown.
double FtdiRate(std::uint32_t baud_base, std::uint32_t rate);
// Pure: the rate the hardware makes for `rate` under `model` (0: none); `rate` itself where the
// model is unknown or baud_base is 0.
double ModelRate(RateModel model, std::uint32_t baud_base, std::uint32_t rate);

// TCGETS2 / TCSETS2 (immediate). 0 or errno.
int ReadLineSettings(int fd, LineSettings* settings);
int WriteLineSettings(int fd, const LineSettings& settings);

}  // namespace win32::detail
