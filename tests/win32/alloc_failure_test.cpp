// The serial layer when memory runs out: this program replaces the global operator new so that a
// test can make every allocation of one thread fail while it calls into the layer.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "platform/win32/line_watch.h"

namespace {

thread_local bool t_fail_allocations = false;

}  // namespace

// Every form a program may allocate with (GoogleTest 1.14 and later use the nothrow one), so that
// each delete below frees what one of these took from malloc.
void* operator new(std::size_t size) {
  if (t_fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  if (t_fail_allocations) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept {
  std::free(p);
}

namespace {

// A driver with counters, levels and a modem wait that ends at once, so a helper never stays.
class QuietDriver final : public win32::detail::LineDriver {
 public:
  int Counts(win32::detail::LineCounts* counts) override {
    *counts = {};
    return 0;
  }
  int Levels(int* bits) override {
    *bits = 0;
    return 0;
  }
  int WaitChange(int /*bits*/) override { return ENOTTY; }
  win32::detail::RingCounting Ring() const override {
    return win32::detail::RingCounting::TrailingEdges;
  }
  bool AsleepInWait(int /*tid*/) override { return false; }
};

// Starting the modem helper needs memory for the thread's state. Without it the mask is still set,
// the wait samples the inputs, and the calling thread's signals are as they were: the helper is
// started with every signal blocked, and an exception must not leave them so.
TEST(OutOfMemory, NoHelperThreadMeansSamplingWithTheCallersSignalsUnchanged) {
  QuietDriver driver;
  win32::detail::LineWatch watch(driver);
  sigset_t before{}, after{};
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ASSERT_EQ(sigismember(&before, SIGTERM), 0);
  bool threw = false;
  t_fail_allocations = true;
  try {
    watch.MaskChanged(EV_CTS | EV_RING);
  } catch (...) {
    threw = true;
  }
  t_fail_allocations = false;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_FALSE(threw);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0) << "the caller's signals are left blocked";
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  EXPECT_FALSE(watch.HelperRunning());
  EXPECT_EQ(watch.TimeoutMs(EV_CTS | EV_RING), 20) << "the wait samples";
}

}  // namespace
