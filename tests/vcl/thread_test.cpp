// The thread class: suspended start, termination, waiting, freeing itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/vcl/classes.h"

namespace {

using namespace std::chrono_literals;

// Runs real threads to check when Execute starts, how it is told to stop, and what waiting
// returns. TWorker records its runs in atomics that the test thread reads, and returns 7 after an
// optional loop that only Terminate ends. TSelfFreeing signals a promise from its destructor, so
// its deletion can be seen from outside.
class TWorker : public vcl::TThread {
 public:
  explicit TWorker(bool loop) : vcl::TThread(true), loop_(loop) {}
  ~TWorker() override {
    Terminate();
    // Waits only if started, because WaitFor before Resume throws, and an exception leaving a
    // destructor ends the program. The wait keeps loop_ and the atomics alive until Execute is
    // done.
    if (started) WaitFor();
  }
  std::atomic<int> runs{0};
  std::atomic<bool> self_wait_threw{false};
  bool started = false;
  void Start() {
    started = true;
    Resume();
  }

 protected:
  void Execute() override {
    ++runs;
    try {
      WaitFor();
    } catch (const vcl::Exception&) {
      self_wait_threw = true;
    }
    while (loop_ && !Terminated()) std::this_thread::sleep_for(1ms);
    ReturnValue = 7;
  }

 private:
  bool loop_;
};

TEST(Thread, RunsExecuteOnlyAfterResumeAndOnlyOnce) {
  TWorker t(false);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t.runs, 0);
  t.Start();
  t.Resume();
  EXPECT_EQ(t.WaitFor(), 7);
  EXPECT_EQ(t.runs, 1);
  EXPECT_TRUE(t.self_wait_threw);  // waiting for itself throws instead of hanging
  EXPECT_FALSE(t.IsCurrentThread());
}

TEST(Thread, TerminateEndsALoopingExecute) {
  TWorker t(true);
  t.Start();
  EXPECT_FALSE(t.Terminated());
  while (t.runs == 0) std::this_thread::sleep_for(1ms);
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  EXPECT_EQ(t.WaitFor(), 7);
  EXPECT_EQ(t.WaitFor(), 7);  // a second wait returns at once
}

TEST(Thread, TerminatedBeforeResumeNeverExecutes) {
  TWorker t(false);
  t.Terminate();
  t.Start();
  // 0 and not 7, as Execute never ran to set ReturnValue.
  EXPECT_EQ(t.WaitFor(), 0);
  EXPECT_EQ(t.runs, 0);
}

TEST(Thread, DestroyingANeverStartedThreadDoesNotWait) {
  auto* t = new TWorker(true);
  delete t;  // would hang if it waited for an Execute that never runs
  SUCCEED();
}

TEST(Thread, WaitForBeforeResumeThrows) {
  TWorker t(false);
  EXPECT_THROW(t.WaitFor(), vcl::Exception);
}

class TSelfFreeing : public vcl::TThread {
 public:
  explicit TSelfFreeing(std::promise<void>& gone) : vcl::TThread(true), gone_(gone) {
    FreeOnTerminate = true;
  }
  ~TSelfFreeing() override { gone_.set_value(); }

 protected:
  void Execute() override {}

 private:
  std::promise<void>& gone_;
};

TEST(Thread, FreeOnTerminateDeletesTheObjectWhenExecuteReturns) {
  std::promise<void> gone;
  auto done = gone.get_future();
  (new TSelfFreeing(gone))->Resume();
  // The bounded wait turns an object that is never deleted into a failure instead of a hang.
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
