// The per-thread last error, and what the serial layer makes of an errno.
#include <cerrno>

#include "platform/win32/errors.h"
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
    // A modem helper that a signal could not stop in time.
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
