// The table of ports DropAllLines reaches: a fixed array of lock-free slots, so that a signal
// handler can walk it while other threads open and close ports.
#include "platform/win32/line_drop.h"

#include <sched.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>

namespace win32 {

namespace {

struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<int> fd{-1};  // -1 while the entry is not usable
  std::atomic<detail::LineDrop> drop{nullptr};
};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<detail::LineDrop>::is_always_lock_free);

Slot g_slots[detail::LineDropSlot::kSlots];
// How many DropAllLines calls are walking the table: a slot is reused (and its descriptor closed)
// only once none is.
std::atomic<int> g_walkers{0};

}  // namespace

void DropAllLines() {
  const int saved = errno;
  g_walkers.fetch_add(1);
  for (Slot& s : g_slots) {
    const int fd = s.fd.load();
    if (fd < 0) continue;
    const detail::LineDrop drop = s.drop.load();
    if (drop != nullptr) drop(fd);
  }
  g_walkers.fetch_sub(1);
  errno = saved;
}

namespace detail {

LineDropSlot::LineDropSlot(LineDrop drop, int fd) {
  if (drop == nullptr || fd < 0) return;
  for (int i = 0; i < kSlots; ++i) {
    bool free = false;
    if (!g_slots[i].taken.compare_exchange_strong(free, true)) continue;
    g_slots[i].drop.store(drop);
    g_slots[i].fd.store(fd);  // usable from here on
    index_ = i;
    return;
  }
}

LineDropSlot& LineDropSlot::operator=(LineDropSlot&& other) noexcept {
  if (this != &other) {
    Release();
    index_ = other.index_;
    other.index_ = -1;
  }
  return *this;
}

void LineDropSlot::Release() {
  if (index_ < 0) return;
  Slot& s = g_slots[index_];
  s.fd.store(-1);
  // A walker that read the descriptor before it went may still be calling its drop. Walkers are
  // signal handlers or short calls that never block, so this waits microseconds; one that runs on
  // this very thread has returned before this line runs.
  while (g_walkers.load() != 0) sched_yield();
  s.drop.store(nullptr);
  s.taken.store(false);
  index_ = -1;
}

void DropTtyLines(int fd) {
  const int bits = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &bits);
}

}  // namespace detail

}  // namespace win32
