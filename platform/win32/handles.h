// The handle table of the serial layer, and the objects it holds: open ports and event objects.
// Handles are small opaque numbers, never pointers, and are never reused, so a stale handle is only
// ever invalid.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/device.h"
#include "platform/win32/report.h"
#include "platform/win32/serial_types.h"

namespace win32::detail {

struct Object {
  virtual ~Object() = default;
};

// An open port: the front end's state for it, and its device. Every field is guarded by `mu`.
struct Port final : Object {
  std::mutex mu;
  std::condition_variable left_wait;
  std::unique_ptr<Device> device;
  int wake_fd = -1;  // eventfd whose write ends the wait's poll()
  bool closed = false;
  bool removed = false;
  int removed_close_error = 0;  // what letting go of the removed device's descriptor returned
  bool waiting = false;
  bool applied_once = false;
  DWORD mask = 0;
  std::uint64_t generation = 0;       // bumped by every SetCommMask
  std::uint64_t seen_generation = 0;  // the generation when the previous wait returned
  DWORD history = 0;                  // events recorded and not yet reported
  DWORD errors = 0;                   // CE_* bits not yet read by ClearCommError
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  std::string path;   // the device path (for a simulated port, its registered name)
  std::string label;  // the port as failure lines name it
  ReportedFailures reported;

  ~Port() override;
  void WakeWaiter() const;
  // The device has gone (an unplugged adapter, a pty whose master closed): latched, and its
  // descriptor let go of at once, so that the device, plugged back, gets its own name again and
  // opens. The handle stays valid; every call that needs the device fails until CloseHandle. A
  // thread in the wait's poll() is woken first, so that it never polls the closed descriptor
  // again.
  void Removed();
};

// An event object (CreateEventA): an eventfd, signalled while its counter is above 0.
struct Event final : Object {
  int fd = -1;
  bool manual = true;
  ~Event() override;
};

HANDLE InsertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindHandle(HANDLE h);
void EraseHandle(HANDLE h);

// Set the last error and give the call's result.
BOOL Fail(DWORD error);
BOOL Succeed();

}  // namespace win32::detail
