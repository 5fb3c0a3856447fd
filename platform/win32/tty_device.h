// The tty backend of the serial layer: a Device on a Linux tty descriptor.
#pragma once

#include <memory>
#include <string>

#include "platform/win32/device.h"

namespace win32::detail {

// Opens `path` exclusively and in raw mode (the order of its checks, and why, beside the code).
// With a guard, stat() is asked first and the opened descriptor must be the same device. Returns
// 0 and sets `device`, or an errno value: EBUSY or EWOULDBLOCK when another program holds the
// port, EPERM when the guard refuses it.
int OpenTtyDevice(const std::string& path, test_support::DeviceGuard guard,
                  std::unique_ptr<Device>& device);

}  // namespace win32::detail
