// Hours of use in seconds: thousands of port cycles and an hour of frames must leave the process
// with the descriptors, threads and heap it started with.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>

#include "src/rs232c.h"
#include "tests/panel/panel_fixture.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 10;  // sanitizers are slow; a tenth still shows a steady leak
#else
constexpr int kScale = 1;
#endif

struct Usage {
  long fds = 0, threads = 0;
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
  u.threads = Count("/proc/self/task");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  u.heap = mallinfo2().uordblks;  // the sanitizers keep their own heap
#endif
  return u;
}

// A joined thread can stay listed in /proc for a moment after pthread_join returns, while the
// kernel finishes its exit; wait for the listing to settle before comparing.
Usage Settled(const Usage& before) {
  Usage u = Now();
  for (int i = 0; i < 200 && u.threads > before.threads; ++i) {
    usleep(5000);
    u = Now();
  }
  return u;
}

void ExpectNoGrowth(const Usage& before, const Usage& after) {
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  // Allow for allocator noise, not for a leak that grows with every cycle.
  EXPECT_LT(after.heap, before.heap + 64 * 1024UL) << before.heap << " -> " << after.heap;
}

TEST(Soak, TenThousandOpenCloseCyclesOnAPty) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  Trs232c rs(nullptr);
  rs.portname = name;
  // Threads are counted from before the first open: straight after a Close, the joined event thread
  // can still be listed, and a baseline taken then would be one too high.
  const long threads_before_any_port = Now().threads;
  ASSERT_TRUE(rs.Open());  // warm up whatever is allocated once
  ASSERT_TRUE(rs.Close());
  Usage before = Now();
  before.threads = threads_before_any_port;
  for (int i = 0; i < 10'000 / kScale; ++i) {
    ASSERT_TRUE(rs.Open()) << "cycle " << i;
    ASSERT_FALSE(rs.SetDTR(true)) << "a pty has no modem lines";
    ASSERT_TRUE(rs.Close()) << "cycle " << i;
  }
  ExpectNoGrowth(before, Settled(before));
  close(slave);
  close(master);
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
