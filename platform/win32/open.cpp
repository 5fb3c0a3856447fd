// Opening a port: CreateFileA, through the transport its name chooses, and the failure lines of
// opens.
#include <sys/eventfd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/handles.h"
#include "platform/win32/port_name.h"
#include "platform/win32/report.h"
#include "platform/win32/serial.h"
#include "platform/win32/transport.h"

namespace {

// The failures of opens reported so far, by port name.
struct OpenFailures {
  std::mutex mu;
  std::map<std::string, win32::detail::ReportedFailures> by_name;
};

OpenFailures& OpenReports() {
  static auto* reports = new OpenFailures;
  return *reports;
}

// Prints the line for an open of `name` that failed, if it is new: the transport's own reason, else
// the layer's for `opened`'s errno (0: none) and Win32 error. A successful open (win32_error
// ERROR_SUCCESS) makes every failure of it new again.
void NoteOpen(const std::string& name, const win32::detail::Opened& opened) {
  constexpr std::string_view kAction = "open";
  std::string line;
  {
    OpenFailures& r = OpenReports();
    std::lock_guard lock(r.mu);
    if (opened.win32_error == ERROR_SUCCESS) {
      r.by_name.erase(name);
      return;
    }
    if (r.by_name.size() >= 64 && r.by_name.find(name) == r.by_name.end()) r.by_name.clear();
    const std::string reason =
        !opened.reason.empty()
            ? opened.reason
            : win32::FailureReason(opened.error, opened.win32_error, true, opened.path);
    if (r.by_name[name].IsNew(kAction, reason))
      line =
          win32::detail::FailureLine(kAction, win32::detail::PortLabel(name, opened.path), reason);
  }
  if (!line.empty()) win32::detail::Report(line);
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD /*access*/, DWORD share, SECURITY_ATTRIBUTES* /*security*/,
                   DWORD disposition, DWORD /*flags*/, HANDLE templ) {
  if (name == nullptr || share != 0 || disposition != OPEN_EXISTING || templ != nullptr) {
    if (name != nullptr) {
      win32::detail::Opened refused;
      refused.path = name;
      refused.win32_error = ERROR_INVALID_PARAMETER;
      NoteOpen(name, refused);
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  win32::detail::Opened opened = win32::detail::TransportFor(name)(name);
  if (opened.win32_error == ERROR_SUCCESS) {
    auto port = std::make_shared<win32::detail::Port>();
    port->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (port->wake_fd < 0) {
      opened.error = errno;
      opened.win32_error = win32::Win32ErrorFromErrno(opened.error);
      opened.device->Close();
    } else {
      opened.device->InitialDcb(port->dcb);
      opened.device->SetWakeFd(port->wake_fd);
      port->device = std::move(opened.device);
      port->path = opened.path;
      port->label = win32::detail::PortLabel(name, opened.path);
      NoteOpen(name, opened);
      SetLastError(ERROR_SUCCESS);
      return win32::detail::InsertHandle(std::move(port));
    }
  }
  NoteOpen(name, opened);
  SetLastError(opened.win32_error);
  return INVALID_HANDLE_VALUE;
}
