// Hours of use in seconds: thousands of port cycles and an hour of frames must leave the process
// with the descriptors, threads and heap it started with.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "src/rs232c.h"
#include "testing/pty.h"
#include "tests/panel/panel_fixture.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 10;  // sanitizers are slow; a tenth still shows a steady leak
#else
constexpr int kScale = 1;
#endif

struct Usage {
  long fds = 0;
  std::set<std::string> threads;  // ids in /proc/self/task
  size_t heap = 0;
};

long Count(const char* dir) {
  long n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

Usage Now() {
  Usage u;
  u.fds = Count("/proc/self/fd");
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    u.threads.insert(e.path().filename().string());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  u.heap = mallinfo2().uordblks;  // the sanitizers keep their own heap
#endif
  return u;
}

// The threads in `after` that were not there `before`.
long NewThreads(const Usage& before, const Usage& after) {
  long n = 0;
  for (const auto& id : after.threads) n += before.threads.count(id) == 0 ? 1 : 0;
  return n;
}

// A joined thread can stay listed in /proc for a moment after pthread_join returns, while the
// kernel finishes its exit; wait for the listing to settle before comparing. Threads are compared
// by id, so one still listed in `before` does not count.
Usage Settled(const Usage& before) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Usage u = Now();
  while (NewThreads(before, u) > 0 && std::chrono::steady_clock::now() < end) {
    usleep(5000);
    u = Now();
  }
  return u;
}

void ExpectNoGrowth(const Usage& before, const Usage& after) {
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(NewThreads(before, after), 0);
  // Allow for allocator noise, not for a leak that grows with every cycle.
  EXPECT_LT(after.heap, before.heap + 64 * 1024UL) << before.heap << " -> " << after.heap;
}

TEST(Soak, TenThousandOpenCloseCyclesOnAPty) {
  gurivo::test::Pty pty(gurivo::test::Pty::Slave::HeldOpen);
  Trs232c rs(nullptr);
  rs.portname = pty.slave_path();
  // The baseline follows a first open and close: it then holds what is started once with the first
  // thread (ThreadSanitizer's own thread), and an event thread still listed for a moment after its
  // join does not count, threads being compared by id.
  ASSERT_TRUE(rs.Open());  // warm up whatever is allocated once
  ASSERT_TRUE(rs.Close());
  const Usage before = Now();
  for (int i = 0; i < 10'000 / kScale; ++i) {
    ASSERT_TRUE(rs.Open()) << "cycle " << i;
    ASSERT_FALSE(rs.SetDTR(true)) << "a pty has no modem lines";
    ASSERT_TRUE(rs.Close()) << "cycle " << i;
  }
  ExpectNoGrowth(before, Settled(before));
}

class PanelSoak : public panel_test::PanelTest {};

TEST_F(PanelSoak, AnHourOfFramesDrivingTheLines) {
  CreateWindow();
  ClickAt(200, 360);
  ASSERT_TRUE(Unit1::PortOpened);
  MoveTo(150, 225);  // the Up arrow: two line calls a frame
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Frame());
  port_->ClearHistory();
  const Usage before = Now();
  constexpr int kFrames = 36'000 / kScale;  // an hour at ten frames a second
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(Frame()) << "frame " << i;
    if (i % 1000 == 999) port_->ClearHistory();  // the simulated port's own record
  }
  port_->ClearHistory();
  ExpectNoGrowth(before, Settled(before));
  EXPECT_TRUE(port_->Dtr());
  EXPECT_TRUE(port_->Rts());
}

}  // namespace
