// The serial layer's internal device interface, and its hooks for test support.
//
// The front end (handles.cpp, open.cpp, serial.cpp) owns handles, validation, the event mask with
// its generation count, the wait and the removed-device latch. Below it, a Device does the
// device's own work: the tty backend (tty_device.cpp) on Linux ttys, and, in test binaries only,
// the simulated port (testing/sim_port.cpp). Which one a name opens is chosen in transport.h.
// Methods returning int return 0 or an errno value; the front end maps it with
// win32::Win32ErrorFromErrno, and one that the device's IsRemoval calls removal latches the device
// as removed. Every method is called with the handle's lock held (only the wait's poll() runs
// without it), so a Device needs a lock only for state that other threads (a test injecting, its
// own helper thread) also touch.
//
// TEST SUPPORT ONLY: the functions in win32::test_support are for testing/ (the simulated port and
// the device guard). Nothing shipped calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32/serial_types.h"

namespace win32::detail {

// The calls of the layer that act on a port; the simulated port records them under this name.
enum class Op : std::uint8_t {
  CreateFile,
  SetupComm,
  GetCommState,
  SetCommState,
  GetCommTimeouts,
  SetCommTimeouts,
  SetCommMask,
  WaitCommEvent,
  ClearCommError,
  PurgeComm,
  EscapeCommFunction,
  CloseHandle
};

enum class Line : std::uint8_t { Dtr, Rts };

// What a device found when asked for events: the EV_* bits (already limited to the mask it was
// given), CE_* bits to add to the error state, and whether it has vanished.
struct Collected {
  DWORD events = 0;
  DWORD errors = 0;
  bool removed = false;
};

class Device {
 public:
  virtual ~Device() = default;

  // Called first in every call on the handle, and when it returns (ok = its result). A non-zero
  // Win32 error from BeginCall fails the call with it (test support's failure injection).
  virtual DWORD BeginCall(Op /*op*/, DWORD /*arg*/) { return 0; }
  virtual void EndCall(Op /*op*/, DWORD /*arg*/, bool /*ok*/) {}

  // The block GetCommState reports before the first SetCommState.
  virtual void InitialDcb(DCB& dcb) = 0;
  virtual int Setup(DWORD in_queue, DWORD out_queue) = 0;
  // Applies line settings and flow control of a block the front end has validated against the
  // Windows rules. Refuses (EINVAL, ENOTTY...) what this device cannot do, leaving it unchanged.
  // DTR/RTS control levels are not its business: the front end calls SetLine for them.
  virtual int ApplyDcb(const DCB& next) = 0;
  virtual void TimeoutsChanged(const COMMTIMEOUTS& /*timeouts*/) {}
  // The handle's wake-up eventfd, given once after open: a helper thread of the device writes to
  // it to end the wait's poll() (the front end then calls Collect).
  virtual void SetWakeFd(int /*fd*/) {}
  // SetCommMask: returns what happened since the last look, unmasked (the front end keeps what
  // the old mask watched), and starts counting afresh for `mask`.
  virtual Collected MaskChanged(DWORD /*mask*/) { return {}; }
  virtual int SetLine(Line line, bool level) = 0;
  virtual int Escape(DWORD code) = 0;  // SETBREAK, CLRBREAK, SETXOFF, SETXON
  virtual int Purge(DWORD flags) = 0;
  // Adds CE_* bits found since the last look to *errors and the EV_* bits of what it found
  // (errors, breaks, modem changes; unmasked) to *events; fills the queue counts.
  virtual int Status(DWORD* errors, DWORD* events, DWORD* in_queue, DWORD* out_queue) = 0;

  // The wait. The front end polls WaitFd() for WaitEvents(mask) (0: the fd is not polled) with
  // WaitTimeoutMs(mask) (-1: none), together with its own wake-up eventfd, and then calls
  // Collect with what poll reported (0 at the start of a wait, to pick up what happened since).
  virtual int WaitFd() const = 0;
  virtual short WaitEvents(DWORD mask) = 0;
  virtual int WaitTimeoutMs(DWORD /*mask*/) { return -1; }
  virtual Collected Collect(DWORD mask, short revents) = 0;
  // Told with the handle's lock held, just before the waiting thread blocks and after it woke.
  virtual void Waiting(bool /*blocked*/) {}
  // The handle is closing, or the device has gone: release everything (the last close drops
  // DTR/RTS). 0, or kHelperNotStopped (errors.h) when a modem helper could not be interrupted
  // (LineWatch::Dispose):
  // the descriptor is then released when the helper's wait ends. Called again at CloseHandle
  // after a removal, when it must do nothing more.
  virtual int Close() = 0;

  // Whether `error`, returned by one of the methods above, means the device has gone. By default a
  // tty's rules (win32::IsRemovalErrno); a transport with its own way of losing a device (a
  // network connection) decides for itself.
  virtual bool IsRemoval(int error) const;
  // The reason a failure line gives for `error` (0: none) and the call's `win32_error` on this
  // device, which is at `path`. By default win32::FailureReason's, with its hints for a tty; a
  // transport gives its own words where it has them.
  virtual std::string Reason(int error, DWORD win32_error, const std::string& path) const;
};

}  // namespace win32::detail

namespace win32::test_support {

// Opens a simulated device: returns ERROR_SUCCESS and sets `device`, or a Win32 error.
using DeviceFactory = std::function<DWORD(std::unique_ptr<detail::Device>& device)>;

// CreateFileA(name) uses `factory` while registered: an entry of the transport table
// (transport.h) for exactly this name, before any COMn mapping. Registering a name again replaces
// its factory.
void RegisterDevice(const std::string& name, DeviceFactory factory);
void UnregisterDevice(const std::string& name);

// Asked, after stat() and before any open, whether the tty backend may open `path` (the name after
// COMn mapping). `mode` and `rdev` are stat's st_mode and st_rdev; the open's fstat must then match
// the same device. A refused or unstattable name fails with ERROR_ACCESS_DENIED. nullptr: no guard.
using DeviceGuard = bool (*)(const char* path, unsigned mode, unsigned long long rdev);
void SetDeviceGuard(DeviceGuard guard);

// Asked before every connection of a network port whether it may go to `address` (a sockaddr_in
// or sockaddr_in6 of `length` bytes). A refused address fails the open with ERROR_ACCESS_DENIED.
// nullptr: no guard.
using NetworkGuard = bool (*)(const void* address, unsigned length);
void SetNetworkGuard(NetworkGuard guard);

}  // namespace win32::test_support
