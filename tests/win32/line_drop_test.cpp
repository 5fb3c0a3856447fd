// DropAllLines and its table of ports: reached from a signal handler, never through an entry that
// is gone, and a closing port waits for a drop still using its descriptor.
#include "platform/win32/line_drop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using win32::DropAllLines;
using win32::detail::LineDropSlot;

// A drop that counts its calls on an eventfd: the test's stand-in for a port.
void CountOnEventFd(int fd) {
  const std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
  errno = EIO;  // DropAllLines must hide what a drop leaves in errno
}

std::uint64_t Count(int efd) {
  std::uint64_t n = 0;
  if (read(efd, &n, sizeof n) != sizeof n) return 0;
  return n;
}

struct EventFd {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~EventFd() { close(fd); }
};

void DropFromHandler(int) {
  DropAllLines();
}

TEST(LineDrop, ReachesEveryRegisteredPortFromASignalHandlerAndKeepsErrno) {
  EventFd a, b;
  LineDropSlot first(CountOnEventFd, a.fd), second(CountOnEventFd, b.fd);
  ASSERT_TRUE(first.registered() && second.registered());
  struct sigaction sa {
  }, old{};
  sa.sa_handler = DropFromHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  errno = 0;
  raise(SIGUSR1);
  EXPECT_EQ(errno, 0);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(Count(a.fd), 1u);
  EXPECT_EQ(Count(b.fd), 1u);
}

TEST(LineDrop, ReleasedOrMovedFromEntriesAreNotCalled) {
  EventFd a, b;
  LineDropSlot kept(CountOnEventFd, a.fd);
  {
    LineDropSlot gone(CountOnEventFd, b.fd);
    LineDropSlot moved = std::move(gone);
    EXPECT_FALSE(gone.registered());  // NOLINT(bugprone-use-after-move): what a move leaves
    moved.Release();
    EXPECT_FALSE(moved.registered());
  }
  DropAllLines();
  EXPECT_EQ(Count(a.fd), 1u);
  EXPECT_EQ(Count(b.fd), 0u) << "a port that was closed was still reached";
}

TEST(LineDrop, AFullTableRefusesTheNextPortAndFreesSlotsForReuse) {
  EventFd e;
  std::vector<LineDropSlot> slots;
  for (;;) {
    LineDropSlot s(CountOnEventFd, e.fd);
    if (!s.registered()) break;
    slots.push_back(std::move(s));
    ASSERT_LE(slots.size(), std::size_t{LineDropSlot::kSlots});
  }
  EXPECT_EQ(slots.size(), std::size_t{LineDropSlot::kSlots});  // the other tests released theirs
  slots.pop_back();
  EXPECT_TRUE(LineDropSlot(CountOnEventFd, e.fd).registered());
}

// A drop blocked on another thread (a signal handler in the middle of its ioctl) still holds the
// descriptor: releasing the entry, after which the port closes it, must wait for it.
std::atomic<bool> g_in_drop{false}, g_let_go{false};
void SlowDrop(int) {
  g_in_drop = true;
  while (!g_let_go) std::this_thread::yield();
}

TEST(LineDrop, ReleaseWaitsForADropStillUsingTheDescriptor) {
  EventFd e;
  LineDropSlot slot(SlowDrop, e.fd);
  std::thread walker([] { DropAllLines(); });
  while (!g_in_drop) std::this_thread::yield();
  std::atomic<bool> released{false};
  std::thread closer([&] {
    slot.Release();
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released) << "the entry went while its drop was still running";
  g_let_go = true;
  walker.join();
  closer.join();
  EXPECT_TRUE(released);
}

TEST(LineDrop, TtyDropOnADescriptorWithoutModemLinesLeavesErrnoAlone) {
  EventFd e;  // not a tty: the ioctl fails with ENOTTY
  LineDropSlot slot(win32::detail::DropTtyLines, e.fd);
  errno = 0;
  DropAllLines();
  EXPECT_EQ(errno, 0);
}

}  // namespace
