// Port names of the serial layer, tested on their own.
#pragma once

#include <string>
#include <string_view>

namespace win32::detail {

// n for "COMn" and "\\.\COMn" (any case, n >= 1, at most nine decimal digits, "COM01" is 1); 0 for
// any other name.
unsigned ComNumber(std::string_view name);

// The device path the layer opens for `name`. COMn is <dev>/COMn when /dev has that name (a link a
// udev rule made for an adapter, as a Windows user assigns COM1 to one; a dangling link stays the
// answer, so an unplugged adapter fails as such instead of opening another port), else
// <dev>/ttyS(n-1). Any other name is returned as it stands (a device path, links followed at
// open). Looks at <dev> (lstat), opens nothing.
std::string DevicePathForName(std::string_view name, const std::string& dev = "/dev");

// The UUCP lock file name for a device path: "LCK..<name>", where <name> is the path after
// "/dev/", '/' written as '_' ("/dev/ttyS0" -> "LCK..ttyS0", "/dev/pts/3" -> "LCK..pts_3").
std::string UucpLockName(std::string_view device_path);

// The pid a lock file's contents name: ten ASCII digits (HDB, possibly space-padded) or a 4-byte
// binary int (old UUCP). 0 when neither.
long LockFilePid(std::string_view contents);

}  // namespace win32::detail
