// Port names of the serial layer: pure functions, tested on their own.
#pragma once

#include <string>
#include <string_view>

namespace win32::detail {

// "COMn" and "\\.\COMn" (any case, n >= 1, decimal digits only) -> "/dev/ttyS(n-1)"; any other
// name is returned as it stands (a device path).
std::string DevicePathForName(std::string_view name);

// The UUCP lock file name for a device path: "LCK..<name>", where <name> is the path after
// "/dev/", '/' written as '_' ("/dev/ttyS0" -> "LCK..ttyS0", "/dev/pts/3" -> "LCK..pts_3").
std::string UucpLockName(std::string_view device_path);

// The pid a lock file's contents name: ten ASCII digits (HDB, possibly space-padded) or a 4-byte
// binary int (old UUCP). 0 when neither.
long LockFilePid(std::string_view contents);

}  // namespace win32::detail
