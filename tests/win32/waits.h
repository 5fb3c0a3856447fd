// Waiting in tests: for a state to hold, for a new event mask to settle, for events on a thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32/line_watch.h"
#include "platform/win32/serial.h"

namespace gurivo::test {

// Polls `done` until it holds or `deadline` (generous: a loaded machine) has passed.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets `mask` and collects the wait that the mask change ends, so the next wait starts clean.
inline void SetMaskAndSettle(HANDLE h, DWORD mask) {
  ASSERT_TRUE(SetCommMask(h, mask));
  DWORD ev = 1;
  ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));
  ASSERT_EQ(ev, 0u);
}

// One WaitCommEvent on a thread of its own: its events, or 0xDEAD when the wait failed.
inline std::future<DWORD> WaitAsync(HANDLE h) {
  return std::async(std::launch::async, [h] {
    DWORD ev = 0;
    return WaitCommEvent(h, &ev, nullptr) ? ev : 0xDEADu;
  });
}

// One WaitCommEvent on a thread of its own that can be seen asleep, which once it has started is
// inside the wait: a test then knows the wait began before what it does next.
class ThreadWait {
 public:
  struct Result {
    bool ok;
    DWORD error;  // GetLastError on the waiting thread when the wait failed
  };
  explicit ThreadWait(HANDLE h)
      : result_(std::async(std::launch::async, [this, h] {
          tid_.store(static_cast<int>(gettid()));
          DWORD ev = 0;
          const bool ok = WaitCommEvent(h, &ev, nullptr) != FALSE;
          return Result{ok, ok ? 0 : GetLastError()};
        })) {}
  bool Asleep() const {
    const int tid = tid_.load();
    return tid != 0 && win32::detail::ThreadAsleep(tid);
  }
  std::future<Result>& result() { return result_; }

 private:
  std::atomic<int> tid_{0};
  std::future<Result> result_;
};

}  // namespace gurivo::test
