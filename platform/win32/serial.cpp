// The front end of the serial layer's calls on a port and on event objects: validation, the event
// mask with its generation count, the wait, and the removed-device latch. The handle table is in
// handles.cpp, opening in open.cpp; device work is below, behind detail::Device.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>

#include "platform/win32/device.h"
#include "platform/win32/errors.h"
#include "platform/win32/handles.h"
#include "platform/win32/report.h"
#include "platform/win32/serial.h"

using win32::detail::Collected;
using win32::detail::Device;
using win32::detail::Line;
using win32::detail::Op;

namespace {

using win32::detail::Fail;
using win32::detail::Port;
using win32::detail::Succeed;

// How long a wait whose poll() failed waits before it returns the failure.
constexpr int kFailedWaitPauseMs = 50;

// One call on a port: finds it, takes its lock, lets the device see (and maybe fail) the call,
// and tells it the result at the end.
class PortCall {
 public:
  PortCall(HANDLE h, Op op, DWORD arg = 0) : op_(op), arg_(arg) {
    // Port is final: its type alone says whether the object is one, without a dynamic_cast.
    if (auto object = win32::detail::FindHandle(h)) {
      const win32::detail::Object& found = *object;
      if (typeid(found) == typeid(Port)) port_ = std::static_pointer_cast<Port>(std::move(object));
    }
    if (!port_) return;
    lock_ = std::unique_lock(port_->mu);
    if (port_->closed) {
      lock_.unlock();
      port_.reset();
      return;
    }
    injected_ = port_->device->BeginCall(op_, arg_);
  }
  ~PortCall() {
    if (port_ && !port_->closed) port_->device->EndCall(op_, arg_, result_ == TRUE);
    if (!line_.empty()) {
      if (lock_.owns_lock()) lock_.unlock();
      win32::detail::Report(line_);
    }
  }
  PortCall(const PortCall&) = delete;
  PortCall& operator=(const PortCall&) = delete;

  // FALSE with the error when the call cannot go on (bad handle, injected failure).
  bool Usable() {
    if (!port_) {
      Fail(ERROR_INVALID_HANDLE);
      return false;
    }
    if (injected_ != ERROR_SUCCESS) {
      Error(injected_);
      return false;
    }
    return true;
  }
  // For calls that need the device: also fails at once on a removed device.
  bool DeviceUsable() {
    if (!Usable()) return false;
    if (port_->removed) {
      Error(ERROR_GEN_FAILURE);
      return false;
    }
    return true;
  }
  Port& port() { return *port_; }
  std::shared_ptr<Port> shared() { return port_; }
  std::unique_lock<std::mutex>& lock() { return lock_; }

  BOOL Ok() {
    port_->reported.Succeeded(win32::detail::ActionOf(op_, arg_));
    return result_ = Succeed();
  }
  BOOL Error(DWORD error) {
    Note(0, error);
    return result_ = Fail(error);
  }
  // A device errno: mapped, and the device latched as removed if it has vanished.
  BOOL Errno(int e) {
    if (port_->device->IsRemoval(e)) port_->Removed();
    const DWORD error = win32::Win32ErrorFromErrno(e);
    Note(e, error);
    return result_ = Fail(error);
  }

 private:
  // Words for a failure not reported on this port yet, printed once the lock is let go. A wait
  // that CloseHandle ends has not failed.
  void Note(int e, DWORD error) {
    if (op_ == Op::WaitCommEvent && error == ERROR_OPERATION_ABORTED) return;
    const std::string_view action = win32::detail::ActionOf(op_, arg_);
    const std::string reason = port_->device->Reason(e, error, port_->path);
    if (port_->reported.IsNew(action, reason, port_->removed))
      line_ = win32::detail::FailureLine(action, port_->label, reason);
  }

  Op op_;
  DWORD arg_;
  std::shared_ptr<Port> port_;
  std::unique_lock<std::mutex> lock_;
  DWORD injected_ = ERROR_SUCCESS;
  BOOL result_ = FALSE;
  std::string line_;
};

// The Windows rules and what Linux cannot do, as SetCommState's comment in serial.h lists them.
// ERROR_SUCCESS when acceptable.
DWORD ValidateDcb(const DCB& d) {
  if (d.BaudRate == 0) return ERROR_INVALID_PARAMETER;  // B0 would hang up: never reaches termios
  if (d.ByteSize < 5 || d.ByteSize > 8) return ERROR_INVALID_PARAMETER;
  if (d.Parity > SPACEPARITY || d.StopBits > TWOSTOPBITS) return ERROR_INVALID_PARAMETER;
  if (d.StopBits == ONE5STOPBITS && d.ByteSize != 5) return ERROR_INVALID_PARAMETER;
  if (d.StopBits == TWOSTOPBITS && d.ByteSize == 5) return ERROR_INVALID_PARAMETER;
  if (d.XonChar == d.XoffChar) return ERROR_INVALID_PARAMETER;
  const DWORD dtr = DcbDtrControl(d);
  if (dtr == 3 || dtr == DTR_CONTROL_HANDSHAKE) return ERROR_INVALID_PARAMETER;
  if (d.Flags & (DCB_fOutxDsrFlow | DCB_fDsrSensitivity)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace

// ---- ports ------------------------------------------------------------------------------------

BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue) {
  PortCall call(h, Op::SetupComm);
  if (!call.DeviceUsable()) return FALSE;
  if (int e = call.port().device->Setup(in_queue, out_queue)) return call.Errno(e);
  return call.Ok();
}

BOOL GetCommState(HANDLE h, DCB* dcb) {
  PortCall call(h, Op::GetCommState);
  if (!call.Usable()) return FALSE;
  if (dcb == nullptr) return call.Error(ERROR_INVALID_PARAMETER);
  *dcb = call.port().dcb;
  dcb->DCBlength = sizeof(DCB);
  return call.Ok();
}

BOOL SetCommState(HANDLE h, DCB* dcb) {
  PortCall call(h, Op::SetCommState);
  if (!call.DeviceUsable()) return FALSE;
  if (dcb == nullptr) return call.Error(ERROR_INVALID_PARAMETER);
  const DCB next = *dcb;
  if (DWORD error = ValidateDcb(next)) return call.Error(error);
  Port& port = call.port();
  if (int e = port.device->ApplyDcb(next)) return call.Errno(e);

  // DTR/RTS ENABLE and DISABLE: applied when the mode changes and at the first SetCommState after
  // open. A device without modem lines (ENOTTY, or EINVAL on older kernels) has nothing to apply.
  const bool first = !port.applied_once;
  auto apply_line = [&](Line line, DWORD mode, DWORD old_mode) -> int {
    if (!first && mode == old_mode) return 0;
    if (mode != DTR_CONTROL_ENABLE && mode != DTR_CONTROL_DISABLE) return 0;  // same values for RTS
    const int e = port.device->SetLine(line, mode == DTR_CONTROL_ENABLE);
    return (e == ENOTTY || e == EINVAL) ? 0 : e;
  };
  // Only a vanishing device fails here, after the termios write: the block is stored anyway, and
  // the removed latch makes every later line call fail.
  int e = apply_line(Line::Dtr, DcbDtrControl(next), DcbDtrControl(port.dcb));
  if (e == 0) e = apply_line(Line::Rts, DcbRtsControl(next), DcbRtsControl(port.dcb));
  port.dcb = next;
  port.applied_once = true;
  if (e != 0) return call.Errno(e);
  return call.Ok();
}

BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
  PortCall call(h, Op::GetCommTimeouts);
  if (!call.Usable()) return FALSE;
  if (timeouts == nullptr) return call.Error(ERROR_INVALID_PARAMETER);
  *timeouts = call.port().timeouts;
  return call.Ok();
}

BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
  PortCall call(h, Op::SetCommTimeouts);
  if (!call.Usable()) return FALSE;
  if (timeouts == nullptr) return call.Error(ERROR_INVALID_PARAMETER);
  if (timeouts->ReadIntervalTimeout == MAXDWORD && timeouts->ReadTotalTimeoutConstant == MAXDWORD)
    return call.Error(ERROR_INVALID_PARAMETER);
  call.port().timeouts = *timeouts;
  call.port().device->TimeoutsChanged(*timeouts);
  return call.Ok();
}

BOOL SetCommMask(HANDLE h, DWORD mask) {
  PortCall call(h, Op::SetCommMask, mask);
  if (!call.Usable()) return FALSE;
  if (mask & ~EV_ALL) return call.Error(ERROR_INVALID_PARAMETER);
  Port& port = call.port();
  // What happened while the old mask watched is kept if the new one watches it too; what it did
  // not watch is never reported: the device starts counting afresh. A removed device has been let
  // go of: there is nothing to ask.
  if (!port.removed) {
    const Collected seen = port.device->MaskChanged(mask);
    port.errors |= seen.errors;
    port.history = (port.history | (seen.events & port.mask)) & mask;
    if (seen.removed) port.Removed();
  }
  port.mask = mask;
  ++port.generation;
  port.WakeWaiter();
  return call.Ok();
}

BOOL WaitCommEvent(HANDLE h, DWORD* events, OVERLAPPED* overlapped) {
  PortCall call(h, Op::WaitCommEvent);
  if (!call.Usable()) return FALSE;
  if (events == nullptr) return call.Error(ERROR_INVALID_PARAMETER);
  Port& port = call.port();
  if (port.waiting) return call.Error(ERROR_INVALID_PARAMETER);
  if (overlapped != nullptr && overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
  std::shared_ptr<Port> keep = call.shared();
  auto& lock = call.lock();
  port.waiting = true;

  DWORD result_events = 0;
  DWORD error = ERROR_SUCCESS;
  int wait_errno = 0;  // poll's failure
  short revents = 0;
  for (;;) {
    if (port.closed) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
    if (port.generation != port.seen_generation) {
      if (port.removed) error = ERROR_GEN_FAILURE;
      break;
    }
    if (!port.removed && port.mask != 0) {
      const Collected c = port.device->Collect(port.mask, revents);
      port.errors |= c.errors;
      port.history |= c.events & port.mask;
      if (c.removed) port.Removed();
      if (port.history & port.mask) {
        result_events = port.history & port.mask;
        port.history = 0;
        break;
      }
    }
    pollfd fds[2] = {{port.wake_fd, POLLIN, 0}, {-1, 0, 0}};
    int nfds = 1;
    int timeout = -1;
    if (!port.removed && port.mask != 0) {
      fds[1] = {port.device->WaitFd(), port.device->WaitEvents(port.mask), 0};
      nfds = 2;
      timeout = port.device->WaitTimeoutMs(port.mask);
    }
    const bool told = !port.removed;  // a removed device has been let go of
    if (told) port.device->Waiting(true);
    lock.unlock();
    int n = poll(fds, static_cast<nfds_t>(nfds), timeout);
    const int poll_errno = n < 0 ? errno : 0;
    lock.lock();
    if (told && !port.closed && !port.removed) port.device->Waiting(false);
    if (n < 0) {
      revents = 0;
      if (poll_errno == EINTR) continue;  // look again
      // Anything else fails again at once (ENOMEM; EINVAL: more descriptors than RLIMIT_NOFILE
      // allows): the wait fails with it, after a pause, so a caller that retries failed waits at
      // once does not spin.
      wait_errno = poll_errno == EINVAL ? EMFILE : poll_errno;
      lock.unlock();
      poll(nullptr, 0, kFailedWaitPauseMs);
      lock.lock();
      if (port.closed) {
        wait_errno = 0;
        error = ERROR_OPERATION_ABORTED;
      }
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t value = 0;
      [[maybe_unused]] ssize_t r = read(port.wake_fd, &value, sizeof value);
    }
    revents = nfds == 2 ? fds[1].revents : short{0};
  }
  if (wait_errno != 0 && error == ERROR_SUCCESS) error = win32::Win32ErrorFromErrno(wait_errno);
  port.seen_generation = port.generation;
  port.waiting = false;
  port.left_wait.notify_all();

  if (overlapped != nullptr) {
    overlapped->Internal = error == ERROR_SUCCESS ? 0 : error;
    overlapped->InternalHigh = 0;
  }
  if (error != ERROR_SUCCESS) {
    if (overlapped != nullptr && overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
    return wait_errno != 0 ? call.Errno(wait_errno) : call.Error(error);
  }
  *events = result_events;
  if (overlapped != nullptr && overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
  return call.Ok();
}

BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) {
  PortCall call(h, Op::ClearCommError);
  if (!call.DeviceUsable()) return FALSE;
  Port& port = call.port();
  DWORD in_queue = 0, out_queue = 0, found = 0;
  if (int e = port.device->Status(&port.errors, &found, &in_queue, &out_queue))
    return call.Errno(e);
  // An error, break or modem change seen here stays pending until a wait reports it.
  if (found & port.mask) {
    port.history |= found & port.mask;
    if (port.waiting) port.WakeWaiter();
  }
  if (errors != nullptr) *errors = port.errors;
  port.errors = 0;
  if (stat != nullptr) {
    stat->Flags = 0;
    stat->cbInQue = in_queue;
    stat->cbOutQue = out_queue;
  }
  return call.Ok();
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
  PortCall call(h, Op::PurgeComm, flags);
  if (!call.DeviceUsable()) return FALSE;
  constexpr DWORD kAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
  if (flags == 0 || (flags & ~kAll)) return call.Error(ERROR_INVALID_PARAMETER);
  if (int e = call.port().device->Purge(flags)) return call.Errno(e);
  return call.Ok();
}

BOOL EscapeCommFunction(HANDLE h, DWORD code) {
  PortCall call(h, Op::EscapeCommFunction, code);
  if (!call.DeviceUsable()) return FALSE;
  Port& port = call.port();
  int e = 0;
  switch (code) {
    case SETDTR:
    case CLRDTR:
      if (DcbDtrControl(port.dcb) == DTR_CONTROL_HANDSHAKE)
        return call.Error(ERROR_INVALID_PARAMETER);
      e = port.device->SetLine(Line::Dtr, code == SETDTR);
      break;
    case SETRTS:
    case CLRRTS: {
      const DWORD rts = DcbRtsControl(port.dcb);
      if (rts == RTS_CONTROL_HANDSHAKE || rts == RTS_CONTROL_TOGGLE)
        return call.Error(ERROR_INVALID_PARAMETER);
      e = port.device->SetLine(Line::Rts, code == SETRTS);
      break;
    }
    case SETBREAK:
    case CLRBREAK:
    case SETXOFF:
    case SETXON:
      e = port.device->Escape(code);
      break;
    default:
      return call.Error(ERROR_INVALID_PARAMETER);
  }
  // Older kernels answer EINVAL where a pty has no modem lines: the same failure as ENOTTY.
  if (e == EINVAL && code >= SETRTS && code <= CLRDTR) e = ENOTTY;
  if (e != 0) return call.Errno(e);
  return call.Ok();
}

// ---- events -----------------------------------------------------------------------------------

HANDLE CreateEventA(SECURITY_ATTRIBUTES* /*security*/, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  auto event = std::make_shared<win32::detail::Event>();
  event->manual = manual_reset != FALSE;
  event->fd = eventfd(initial_state ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event->fd < 0) {
    SetLastError(win32::Win32ErrorFromErrno(errno));
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return win32::detail::InsertHandle(std::move(event));
}

BOOL SetEvent(HANDLE h) {
  auto event = std::dynamic_pointer_cast<win32::detail::Event>(win32::detail::FindHandle(h));
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  // Signalled while the counter is above 0; keep it at 1 so one ResetEvent clears it.
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t r = read(event->fd, &value, sizeof value);
  const std::uint64_t one = 1;
  if (write(event->fd, &one, sizeof one) != sizeof one)
    return Fail(win32::Win32ErrorFromErrno(errno));
  return Succeed();
}

BOOL ResetEvent(HANDLE h) {
  auto event = std::dynamic_pointer_cast<win32::detail::Event>(win32::detail::FindHandle(h));
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t r = read(event->fd, &value, sizeof value);  // EAGAIN: was not signalled
  return Succeed();
}

BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<win32::detail::Object> object = win32::detail::FindHandle(h);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  auto port = std::dynamic_pointer_cast<Port>(object);
  if (!port) {
    win32::detail::EraseHandle(h);
    return Succeed();
  }
  std::unique_lock lock(port->mu);
  if (port->closed) return Fail(ERROR_INVALID_HANDLE);
  // The line for a failure, if it is new for the port, once the lock is let go.
  auto fail = [&](int e, DWORD error) {
    constexpr std::string_view kAction = "close";
    const std::string reason = port->device->Reason(e, error, port->path);
    const bool is_new = port->reported.IsNew(kAction, reason, port->removed);
    lock.unlock();
    if (is_new) win32::detail::Report(win32::detail::FailureLine(kAction, port->label, reason));
    return Fail(error);
  };
  if (DWORD injected = port->device->BeginCall(Op::CloseHandle, 0)) {
    port->device->EndCall(Op::CloseHandle, 0, false);
    return fail(0, injected);
  }
  win32::detail::EraseHandle(h);
  port->closed = true;
  port->WakeWaiter();
  port->left_wait.wait(lock, [&] { return !port->waiting; });
  port->device->EndCall(Op::CloseHandle, 0, true);
  int e = port->device->Close();
  if (e == 0) e = port->removed_close_error;
  if (e != 0) return fail(e, win32::Win32ErrorFromErrno(e));
  return Succeed();
}
