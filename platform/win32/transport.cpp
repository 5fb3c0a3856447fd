// The table of serial transports, and test support's entries in it.
#include "platform/win32/transport.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/port_name.h"
#include "platform/win32/rfc2217.h"
#include "platform/win32/tty_device.h"
#include "platform/win32/tty_sysfs.h"

namespace win32::detail {

namespace {

Opened OpenTty(const std::string& name) {
  Opened r;
  // Set before the attempt, so a failed open still says which device was meant.
  r.path = DevicePathForName(name, CurrentMachinePaths().dev);
  r.error = OpenTtyDevice(r.path, CurrentDeviceGuard(), r.device);
  r.win32_error = Win32ErrorFromErrno(r.error);
  return r;
}

// mu covers entries alone; the two guards are atomics, read and set without it.
struct Table {
  std::mutex mu;
  std::vector<Transport> entries{
      {std::string(kRfc2217Prefix), false, OpenRfc2217},
      {"", false, OpenTty},
  };
  std::atomic<test_support::DeviceGuard> guard{nullptr};
  std::atomic<test_support::NetworkGuard> network_guard{nullptr};
};

Table& Transports() {
  static auto* table = new Table;  // never destroyed: ports may be opened during exit
  return *table;
}

}  // namespace

// Returns a copy of the opener, so the open itself runs after the lock is released and a slow one
// holds up no other lookup.
Opener TransportFor(const std::string& name) {
  Table& t = Transports();
  std::lock_guard lock(t.mu);
  const Transport* best = nullptr;
  for (const Transport& entry : t.entries) {
    if (entry.exact) {
      if (entry.name == name) return entry.open;
      continue;
    }
    // Two prefixes of the same length that both match would be the same string, and AddTransport
    // keeps one entry for that, so the order of the entries does not change the result.
    if (name.starts_with(entry.name) && (best == nullptr || entry.name.size() > best->name.size()))
      best = &entry;
  }
  return best->open;  // the empty prefix matches every name
}

void AddTransport(Transport transport) {
  Table& t = Transports();
  std::lock_guard lock(t.mu);
  for (Transport& entry : t.entries) {
    if (entry.exact == transport.exact && entry.name == transport.name) {
      entry.open = std::move(transport.open);
      return;
    }
  }
  t.entries.push_back(std::move(transport));
}

void RemoveTransport(const std::string& name, bool exact) {
  Table& t = Transports();
  std::lock_guard lock(t.mu);
  std::erase_if(t.entries, [&](const Transport& e) {
    // The prefix entry with the empty name stays even when asked for: TransportFor dereferences
    // best unchecked and relies on it.
    return e.exact == exact && e.name == name && !(e.name.empty() && !exact);
  });
}

test_support::DeviceGuard CurrentDeviceGuard() {
  return Transports().guard.load();
}

test_support::NetworkGuard CurrentNetworkGuard() {
  return Transports().network_guard.load();
}

}  // namespace win32::detail

// ---- test support -----------------------------------------------------------------------------

void win32::test_support::RegisterDevice(const std::string& name, DeviceFactory factory) {
  // The factory is kept in the entry and runs at each open of the name. Its return value becomes
  // win32_error, while error stays 0 because no errno is involved.
  detail::AddTransport({name, true, [factory = std::move(factory)](const std::string& opened) {
                          detail::Opened r;
                          r.path = opened;
                          r.win32_error = factory(r.device);
                          return r;
                        }});
}

void win32::test_support::UnregisterDevice(const std::string& name) {
  detail::RemoveTransport(name, true);
}

// Takes effect at the next open: OpenTty loads the guard once and passes it on by value, so an
// open under way keeps the one it started with.
void win32::test_support::SetDeviceGuard(DeviceGuard guard) {
  detail::Transports().guard.store(guard);
}

void win32::test_support::SetNetworkGuard(NetworkGuard guard) {
  detail::Transports().network_guard.store(guard);
}
