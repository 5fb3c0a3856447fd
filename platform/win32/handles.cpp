// The handle table and the objects in it.
#include "platform/win32/handles.h"

#include <unistd.h>

#include <unordered_map>

#include "platform/win32/errors.h"
#include "platform/win32/serial.h"

namespace win32::detail {

Port::~Port() {
  if (wake_fd >= 0) close(wake_fd);
}

void Port::WakeWaiter() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
}

void Port::Removed() {
  if (removed) return;
  removed = true;
  WakeWaiter();
  // A helper that cannot be interrupted lets go of the descriptor when its wait ends, which on a
  // vanished device is at once; CloseHandle reports it if not.
  removed_close_error = device->Close();
}

bool Device::IsRemoval(int error) const {
  return win32::IsRemovalErrno(error);
}

std::string Device::Reason(int error, DWORD win32_error, const std::string& path) const {
  return win32::FailureReason(error, win32_error, false, path);
}

Event::~Event() {
  if (fd >= 0) close(fd);
}

namespace {

struct Table {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
  std::uintptr_t next = 0x1000;
};

Table& Handles() {
  static Table* table = new Table;  // never destroyed: handles may be closed during exit
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object) {
  Table& t = Handles();
  std::lock_guard lock(t.mu);
  const std::uintptr_t id = t.next;
  t.next += 4;
  t.objects.emplace(id, std::move(object));
  // A handle is an opaque id, never dereferenced.
  return reinterpret_cast<HANDLE>(id);  // NOLINT(performance-no-int-to-ptr)
}

std::shared_ptr<Object> FindHandle(HANDLE h) {
  Table& t = Handles();
  std::lock_guard lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
  return it == t.objects.end() ? nullptr : it->second;
}

void EraseHandle(HANDLE h) {
  Table& t = Handles();
  std::lock_guard lock(t.mu);
  t.objects.erase(reinterpret_cast<std::uintptr_t>(h));
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win32::detail
