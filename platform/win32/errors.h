// What the serial layer makes of an errno: the one place that reads errno values. The front end
// and every device ask here whether a failure means the device has gone, and which Win32 error a
// call reports for it.
#pragma once

#include "platform/win32/serial_types.h"

namespace win32 {

// The Win32 error a call of the layer reports for `error` (an errno value; 0 -> ERROR_SUCCESS).
DWORD Win32ErrorFromErrno(int error);

// True when `error` from a call on an open device means the device has gone (EIO: a hung-up tty,
// such as an unplugged adapter or a pty whose master closed; ENODEV, ENXIO: no device behind the
// descriptor any more).
bool IsRemovalErrno(int error);

}  // namespace win32
