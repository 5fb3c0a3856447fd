// What the serial layer makes of an errno: the one place that reads errno values. The front end
// and every device ask here whether a failure means the device has gone, and which Win32 error a
// call reports for it.
#pragma once

#include <string>

#include "platform/win32/serial_types.h"

namespace win32 {

// The Win32 error a call of the layer reports for `error` (an errno value or one of the layer's
// own codes below; 0 -> ERROR_SUCCESS).
DWORD Win32ErrorFromErrno(int error);

// True when `error` from a call on an open device means the device has gone (EIO: a hung-up tty,
// such as an unplugged adapter or a pty whose master closed; ENODEV, ENXIO: no device behind the
// descriptor any more).
bool IsRemovalErrno(int error);

// The reason a failure line gives (report.h). `error` is the errno the system gave, 0 when the
// failure has none (a check of the layer's own, a latched removal, a simulated port's answer);
// `win32_error` is what the call reports. `opening`: CreateFileA's failure, where ENODEV and ENXIO
// mean no device rather than one removed. `device` is the device path, for the hint that names
// its group when permission is denied.
std::string FailureReason(int error, DWORD win32_error, bool opening, const std::string& device);

// Not an errno value: the tty backend's refusal of the kernel's console (tty_sysfs.h), given where
// an errno would be. A call reports it as ERROR_ACCESS_DENIED.
inline constexpr int kConsoleRefused = 0x10000;
// Not an errno value either: a modem helper could not be stopped, because the program took
// SIGRTMIN+4 while the helper waited in the driver (its device is released when that wait ends).
// A code of its own, so that no failure of the system (ETIMEDOUT from a USB control transfer, a
// network timeout) reads as it. A call reports it as ERROR_BUSY.
inline constexpr int kHelperNotStopped = 0x10001;
// Not an errno value: the tty backend's refusal of the program's own controlling terminal (the
// one it was started from), which opening as a port would put in raw mode under the user's shell.
// A call reports it as ERROR_ACCESS_DENIED.
inline constexpr int kOwnTerminalRefused = 0x10002;

// The reason FailureReason gives for a device that has gone.
inline constexpr const char* kRemovedReason = "the device was removed";

}  // namespace win32
