// The per-thread last error, and what the serial layer makes of an errno.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/port_list.h"
#include "platform/win32/serial.h"

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() {
  return t_last_error;
}
void SetLastError(DWORD error) {
  t_last_error = error;
}

DWORD win32::Win32ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return ERROR_FILE_NOT_FOUND;
    case win32::kConsoleRefused:
    case win32::kOwnTerminalRefused:
      return ERROR_ACCESS_DENIED;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    // EWOULDBLOCK is a held flock; EBUSY a TIOCEXCL or a live UUCP lock.
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case ERANGE:
    case EDOM:
    case EFAULT:
      return ERROR_INVALID_PARAMETER;
    // A device without modem lines (a pty), or a driver lacking the request.
    case ENOTTY:
    case EOPNOTSUPP:
    case ENOSYS:
      return ERROR_NOT_SUPPORTED;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    // A modem helper that a signal could not stop: the device stays held until its wait ends.
    case win32::kHelperNotStopped:
      return ERROR_BUSY;
    case ETIMEDOUT:
      return ERROR_SEM_TIMEOUT;
    case ECANCELED:
    case EINTR:
      return ERROR_OPERATION_ABORTED;
    // EIO: a hung-up tty (vanished adapter, closed pty master).
    case EIO:
    case EPIPE:
    case ESHUTDOWN:
    case ENOLINK:
    default:
      return ERROR_GEN_FAILURE;
  }
}

bool win32::IsRemovalErrno(int error) {
  return error == EIO || error == ENODEV || error == ENXIO;
}

namespace {

// The name of the group that owns `device`, or "" when it cannot be told or is root's.
std::string DeviceGroup(const std::string& device) {
  struct stat st {};
  if (device.empty() || stat(device.c_str(), &st) != 0 || st.st_gid == 0) return {};
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 4096));
  group g{};
  group* found = nullptr;
  while (getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  return found != nullptr ? std::string(found->gr_name) : std::string();
}

// The reason of a failure that has no errno, from what the call reports.
std::string Win32Reason(DWORD win32_error) {
  switch (win32_error) {
    case ERROR_GEN_FAILURE:
      return win32::kRemovedReason;  // the layer's latch: the device vanished earlier
    case ERROR_FILE_NOT_FOUND:
      return "no such device";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_INVALID_PARAMETER:
      return "invalid or unsupported values";
    case ERROR_INVALID_HANDLE:
      return "invalid handle";
    case ERROR_PATH_NOT_FOUND:
      return "no such path";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "too many open files";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory";
    case ERROR_INVALID_NAME:
      return "invalid name";
    case ERROR_OPERATION_ABORTED:
      return "the call was cancelled";
    case ERROR_NOT_SUPPORTED:
      return "not supported by the device";
    case ERROR_SEM_TIMEOUT:
      return "the call timed out";
    case ERROR_BUSY:
      return "the device is busy";
    default:
      return "error " + std::to_string(win32_error);
  }
}

}  // namespace

std::string win32::FailureReason(int error, DWORD win32_error, bool opening,
                                 const std::string& device) {
  if (error == 0) return Win32Reason(win32_error);
  if (!opening && IsRemovalErrno(error)) return kRemovedReason;
  switch (error) {
    case EBUSY:
    case EWOULDBLOCK:
      if (opening) return "held by another program";
      break;
    case EACCES:
      if (opening) {
        const std::string group = DeviceGroup(device);
        std::string text = std::system_category().message(error);
        if (!group.empty()) text += " (is your user in the group '" + group + "'?)";
        return text;
      }
      break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      // No such port: the ports there are instead.
      if (opening)
        return std::system_category().message(error) + "; " +
               win32::PortsHereHint(win32::ListSerialPorts());
      break;
    case win32::kConsoleRefused:
      return "it is this machine's console, which is never opened as a port; " +
             win32::PortsHereHint(win32::ListSerialPorts());
    case win32::kOwnTerminalRefused:
      return "it is the terminal this program was started from, which is never opened as a "
             "port; " +
             win32::PortsHereHint(win32::ListSerialPorts());
    case ENOTTY:
      return opening ? "not a serial port" : "not supported by the device";
    case EINVAL:
      if (!opening) return "the device refuses these values";
      break;
    case kHelperNotStopped:
      return "its modem watcher could not be stopped: the program has taken signal SIGRTMIN+4, "
             "which the serial layer reserves; the device is released when the watcher's wait "
             "ends";
    default:
      break;
  }
  return std::system_category().message(error);
}
