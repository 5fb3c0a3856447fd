// Line settings of the serial layer as termios2 holds them, and the DCB <-> termios2 translation.
// termios2 itself (<asm/termbits.h>) clashes with <termios.h>, so it appears in termios2.cpp only;
// LineSettings mirrors its layout field for field (checked there), and tests of the translation
// include <asm/termbits.h> for the flag names.
#pragma once

#include <cstdint>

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

// TCGETS2 / TCSETS2 (immediate). 0 or errno.
int ReadLineSettings(int fd, LineSettings* settings);
int WriteLineSettings(int fd, const LineSettings& settings);

}  // namespace win32::detail
