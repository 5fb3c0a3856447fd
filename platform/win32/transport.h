// The serial transports, chosen by the port's name from one table: a name that starts with an
// entry's prefix, or (test support's simulated ports) is exactly an entry's name, is opened by that
// entry. An exact entry wins over any prefix; of the prefixes, the longest. The tty transport is
// the entry with the empty prefix, so any name no other entry claims is a device path (after COMn
// mapping) opened as a tty.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/win32/device.h"
#include "platform/win32/serial_types.h"

namespace win32::detail {

// What opening a name gave: the device, or why not.
struct Opened {
  std::unique_ptr<Device> device;
  int error = 0;                      // the system's errno for the failure (0: none)
  DWORD win32_error = ERROR_SUCCESS;  // what CreateFileA reports (from `error` when set)
  std::string path;  // what the name means (a device path, the name itself): failure lines show it
  // The failure line's reason, when the transport has its own words; empty: the layer's reason
  // for `error` and `win32_error` (errors.h), with its hints for a device path.
  std::string reason;
};

using Opener = std::function<Opened(const std::string& name)>;

struct Transport {
  std::string name;  // the prefix, or with `exact` the whole name
  bool exact = false;
  Opener open;
};

// The opener of the entry that serves `name`.
Opener TransportFor(const std::string& name);

// Adds `transport` to the table, replacing an entry of the same name and kind.
void AddTransport(Transport transport);
void RemoveTransport(const std::string& name, bool exact);

// The device guard now installed (test_support::SetDeviceGuard), nullptr when none.
test_support::DeviceGuard CurrentDeviceGuard();
// The network guard now installed (test_support::SetNetworkGuard), nullptr when none.
test_support::NetworkGuard CurrentNetworkGuard();

}  // namespace win32::detail
