// 10,000 open/configure/close cycles leave the descriptor and thread counts where they started.
#include <gtest/gtest.h>

#include "platform/win32/serial.h"
#include "testing/sim_port.h"
#include "tests/win32/pty.h"
#include "tests/win32/waits.h"

namespace {

using gurivo::test::CountEntries;
using gurivo::test::OpenPort;

// An ASSERT that fails here returns from this function alone, so the caller has to look at
// HasFatalFailure. The handle is closed only when every step passes.
void Cycle(const std::string& name) {
  HANDLE h = OpenPort(name);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(SetupComm(h, 1024, 1024));
  DCB d{};
  GetCommState(h, &d);
  d.BaudRate = 9600;
  d.ByteSize = 8;
  d.Flags = 1;
  d.XonChar = 19;
  d.XoffChar = 17;
  ASSERT_TRUE(SetCommState(h, &d));
  // Both totals are a flat 30000 ms with no per-byte part; nothing is read or written in a cycle,
  // so they never run.
  COMMTIMEOUTS t{0, 0, 30000, 0, 30000};
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  ASSERT_TRUE(SetCommMask(h, 0));
  ASSERT_TRUE(PurgeComm(h, 0x0F));
  ASSERT_TRUE(CloseHandle(h));
}

TEST(OpenCloseCycles, TenThousandOnAPtyKeepFdsAndThreads) {
  gurivo::test::Pty pty;
  Cycle(pty.slave_path());  // warm up lazily created state
  const int fds = CountEntries("/proc/self/fd");
  const auto threads = gurivo::test::ThreadIds();
  for (int i = 0; i < 10000; ++i) {
    Cycle(pty.slave_path());
    // Without this the loop would go on after a failed cycle and repeat its failure up to 10,000
    // times.
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  // Polled, since a finished thread can stay listed for a moment; the descriptor count is compared
  // just once.
  EXPECT_TRUE(gurivo::test::Eventually([&] { return gurivo::test::ThreadsSince(threads) == 0; }));
}

TEST(OpenCloseCycles, TenThousandOnTheSimulatedPort) {
  auto port = gurivo::test::SimPort::Register("COM7");
  // Warm-up again, so the baselines include what a first open leaves behind.
  Cycle("COM7");
  const int fds = CountEntries("/proc/self/fd");
  const auto threads = gurivo::test::ThreadIds();
  for (int i = 0; i < 10000; ++i) {
    Cycle("COM7");
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_TRUE(gurivo::test::Eventually([&] { return gurivo::test::ThreadsSince(threads) == 0; }));
  EXPECT_FALSE(port->IsOpen());
}

}  // namespace
