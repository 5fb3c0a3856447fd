// Modem inputs on a port whose driver counts and waits like a UART's (the simulated port's UART
// model): a helper thread in the driver's modem wait where it has one, sampling where it has not,
// pulses counted, the helper stopped by SetCommMask and CloseHandle, and the line-event arithmetic.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/line_watch.h"
#include "platform/win32/serial.h"
#include "testing/sim_port.h"
#include "tests/win32/pty.h"
#include "tests/win32/waits.h"

namespace {

using gurivo::test::Eventually;
using gurivo::test::OpenPort;
using gurivo::test::SimPort;
using namespace std::chrono_literals;

constexpr auto kDeadline = 5s;

// Threads started since `before` (helpers, waiters).
int ThreadsSince(const std::set<int>& before) {
  return gurivo::test::ThreadsSince(before);
}

class UartModel : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    port_ = SimPort::Register("UART1");
    port_->ModelUartDriver(/*modem_wait=*/GetParam());
    threads_ = gurivo::test::ThreadIds();
    h_ = OpenPort("UART1");
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  void SetMaskAndSettle(DWORD mask) { gurivo::test::SetMaskAndSettle(h_, mask); }
  std::future<DWORD> WaitAsync() { return gurivo::test::WaitAsync(h_); }
  // The wait's events, or 0xDEAD when none came within the deadline (the wait is then ended).
  DWORD NextEvents(std::future<DWORD>& w) {
    if (w.wait_for(kDeadline) == std::future_status::ready) return w.get();
    SetCommMask(h_, 0);
    w.get();
    return 0xDEADu;
  }
  bool helper() const { return GetParam(); }

  std::shared_ptr<SimPort> port_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
  std::set<int> threads_;  // the threads before the port was opened
};

INSTANTIATE_TEST_SUITE_P(ModemWait, UartModel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Helper" : "Sampling"; });

// The 16550 counts a change only once the driver's modem wait has turned its modem-status interrupt
// on. Without the helper the layer sees the levels alone, every 20 ms: there an input must hold
// across a look (a ring too, whose end shows as its level falling), and a pulse between two looks
// is not seen. Each step's wait gets exactly its events: a ring reported twice shows in the next.
TEST_P(UartModel, ChangesAndShortPulsesRaiseTheirEvents) {
  SetMaskAndSettle(EV_CTS | EV_DSR | EV_RLSD | EV_RING);
  struct Step {
    const char* what;
    std::function<void(SimPort&)> act;
    DWORD events;
    bool between_looks;  // seen only where the driver counts it
  };
  const Step steps[] = {
      {"CTS up", [](SimPort& p) { p.SetModemInputs(true, false, false, false); }, EV_CTS, false},
      {"DSR and RLSD up", [](SimPort& p) { p.SetModemInputs(true, true, false, true); },
       EV_DSR | EV_RLSD, false},
      {"a ring held past a look",
       [](SimPort& p) {
         p.SetModemInputs(true, true, true, true);
         std::this_thread::sleep_for(60ms);
         p.SetModemInputs(true, true, false, true);
       },
       EV_RING, false},
      {"a ring between two looks",
       [](SimPort& p) {
         p.SetModemInputs(true, true, true, true);
         p.SetModemInputs(true, true, false, true);
       },
       EV_RING, true},
      {"CTS down and up between two looks", [](SimPort& p) { p.PulseModemInput(EV_CTS); }, EV_CTS,
       true},
      {"DSR pulse", [](SimPort& p) { p.PulseModemInput(EV_DSR); }, EV_DSR, true},
      {"CTS down", [](SimPort& p) { p.SetModemInputs(false, true, false, true); }, EV_CTS, false},
  };
  for (const Step& s : steps) {
    if (s.between_looks && !helper()) continue;
    SCOPED_TRACE(s.what);
    auto w = WaitAsync();
    if (helper()) {
      ASSERT_TRUE(Eventually([&] { return port_->InModemWait(); }));
    }
    s.act(*port_);
    EXPECT_EQ(NextEvents(w), s.events);
  }
}

// A driver that counts both edges of the ring, as USB adapters' do: a ring is still one EV_RING,
// at its end. Its start comes with a CTS change here, so the wait that CTS ends shows whether the
// start was taken for a ring.
TEST_P(UartModel, RingCountedOnBothEdgesIsOneEventAtItsEnd) {
  CloseHandle(h_);
  port_->ModelUartDriver(/*modem_wait=*/GetParam(), /*ring_both_edges=*/true);
  h_ = OpenPort("UART1");
  ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  SetMaskAndSettle(EV_CTS | EV_DSR | EV_RLSD | EV_RING);
  struct Step {
    const char* what;
    std::function<void(SimPort&)> act;
    DWORD events;
  };
  const Step steps[] = {
      {"ring starts with CTS", [](SimPort& p) { p.SetModemInputs(true, false, true, false); },
       EV_CTS},
      {"ring ends with CTS", [](SimPort& p) { p.SetModemInputs(false, false, false, false); },
       EV_CTS | EV_RING},
      {"ring starts alone, then CTS rises",
       [](SimPort& p) {
         p.SetModemInputs(false, false, true, false);
         p.SetModemInputs(true, false, true, false);
       },
       EV_CTS},
      {"ring ends alone", [](SimPort& p) { p.SetModemInputs(true, false, false, false); }, EV_RING},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto w = WaitAsync();
    if (helper()) {
      ASSERT_TRUE(Eventually([&] { return port_->InModemWait(); }));
    }
    s.act(*port_);
    EXPECT_EQ(NextEvents(w), s.events);
  }
  // A whole ring between two looks: both its edges counted at once.
  auto w = WaitAsync();
  if (helper()) {
    ASSERT_TRUE(Eventually([&] { return port_->InModemWait(); }));
  }
  port_->PulseModemInput(EV_RING);
  EXPECT_EQ(NextEvents(w), static_cast<DWORD>(EV_RING));
}

TEST_P(UartModel, ChangeMadeWhileUnwatchedIsNotReportedOnceWatched) {
  SetMaskAndSettle(EV_RXCHAR);
  port_->SetModemInputs(true, false, false, false);
  port_->PulseModemInput(EV_DSR);
  SetMaskAndSettle(EV_CTS | EV_DSR | EV_RXCHAR);
  auto w = WaitAsync();
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout);
  port_->SetModemInputs(false, false, false, false);
  EXPECT_EQ(NextEvents(w), EV_CTS);
}

TEST_P(UartModel, ErrorsAndBreaksComeFromTheCounters) {
  SetMaskAndSettle(EV_ERR | EV_BREAK | EV_RXCHAR);
  port_->Break();
  port_->LineError(CE_FRAME);
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(h_, &errors, nullptr));
  EXPECT_EQ(errors, CE_BREAK | CE_FRAME);
  auto w = WaitAsync();
  EXPECT_EQ(NextEvents(w), EV_ERR | EV_BREAK);
}

TEST_P(UartModel, OneHelperOnlyWhileModemEventsAreWatched) {
  const int with_helper = helper() ? 1 : 0;
  SetMaskAndSettle(EV_CTS);
  EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads_) == with_helper; }));
  const auto watching = gurivo::test::ThreadIds();
  SetMaskAndSettle(EV_DSR | EV_CTS);
  EXPECT_EQ(ThreadsSince(watching), 0) << "a new modem mask keeps the same helper";
  SetMaskAndSettle(EV_RXCHAR);
  EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads_) == 0; }))
      << "a mask without modem bits stops it";
  SetMaskAndSettle(EV_RING);
  EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads_) == with_helper; }));
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads_) == 0; })) << "CloseHandle stops it";
  EXPECT_FALSE(port_->InModemWait());
}

TEST_P(UartModel, UnplugWhileWatchingLatchesRemovedAndEndsTheHelper) {
  SetMaskAndSettle(EV_CTS);
  auto w = WaitAsync();
  if (helper()) {
    ASSERT_TRUE(Eventually([&] { return port_->InModemWait(); }));
  }
  port_->Unplug();
  EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads_) == 1; })) << "the waiter alone";
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout) << "a removed port's wait sleeps";
  EXPECT_FALSE(EscapeCommFunction(h_, SETDTR));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(w.get(), 0xDEADu) << "CloseHandle ends it with FALSE";
}

// With the driver's modem wait, nothing wakes while nothing changes: no timer, no polling.
TEST(ModemHelper, WaitingThreadSleepsWhileNothingChanges) {
  auto port = SimPort::Register("UART1");
  port->ModelUartDriver(true);
  HANDLE h = OpenPort("UART1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetCommMask(h, EV_CTS));
  DWORD ev = 1;
  ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));
  auto w = std::async(std::launch::async, [&] {
    DWORD e = 0;
    return WaitCommEvent(h, &e, nullptr) ? e : 0xDEADu;
  });
  ASSERT_TRUE(port->WaitUntilWaiting(kDeadline));
  ASSERT_TRUE(Eventually([&] { return port->InModemWait(); }));
  std::this_thread::sleep_for(60ms);  // past the one look 20 ms after the helper started
  const int wakeups = port->WaitWakeups(), waits = port->ModemWaitsEntered();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(port->WaitWakeups(), wakeups);
  EXPECT_EQ(port->ModemWaitsEntered(), waits);
  port->SetModemInputs(true, false, false, false);
  ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(w.get(), EV_CTS);
  CloseHandle(h);
}

// The driver's wait counts from the moment it is entered: a change just before that wakes no one,
// and a look made once the helper is inside that wait reports it, however late the helper got
// there (held back longer than the waiter's 20 ms look, as on a loaded machine).
TEST(ModemHelper, ChangeJustBeforeTheDriversWaitIsStillReported) {
  for (const auto late : {0ms, 80ms}) {
    SCOPED_TRACE(testing::Message() << "helper held " << late.count() << " ms");
    auto port = SimPort::Register("UART1");
    port->ModelUartDriver(true);
    HANDLE h = OpenPort("UART1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(h, EV_CTS | EV_DSR));
    DWORD ev = 1;
    ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));  // the mask change
    auto wait = [&] {
      return std::async(std::launch::async, [&] {
        DWORD e = 0;
        return WaitCommEvent(h, &e, nullptr) ? e : 0xDEADu;
      });
    };
    auto first = wait();
    ASSERT_TRUE(Eventually([&] { return port->InModemWait(); }));
    std::this_thread::sleep_for(60ms);             // past the look after the helper started
    port->PulseJustBeforeModemWait(EV_DSR, late);  // as the helper comes back from the CTS change
    port->SetModemInputs(true, false, false, false);
    ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(first.get(), DWORD{EV_CTS});
    auto second = wait();
    const bool ended = second.wait_for(kDeadline) == std::future_status::ready;
    if (!ended) SetCommMask(h, 0);
    EXPECT_TRUE(ended);
    EXPECT_EQ(second.get(), ended ? DWORD{EV_DSR} : 0u);
    CloseHandle(h);
  }
}

// A ring that ends after SetCommMask, before the helper's first modem wait has turned the 16550's
// modem-status interrupt on: the waiter's looks meanwhile read the levels, which drops the UART's
// latched change uncounted, so only the level shows the ring. It is one EV_RING.
TEST(ModemHelper, RingEndingBeforeTheHelpersFirstWaitIsReportedOnce) {
  auto port = SimPort::Register("UART1");
  port->ModelUartDriver(true);
  HANDLE h = OpenPort("UART1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  port->HoldModemWaits(true);
  gurivo::test::SetMaskAndSettle(h, EV_CTS | EV_RING);
  auto w = gurivo::test::WaitAsync(h);
  ASSERT_TRUE(port->WaitUntilWaiting(kDeadline));
  port->SetModemInputs(false, false, true, false);
  std::this_thread::sleep_for(60ms);  // looks, 20 ms apart, see it high
  port->SetModemInputs(false, false, false, false);
  std::this_thread::sleep_for(60ms);  // and low
  EXPECT_EQ(port->ModemWaitsEntered(), 0);
  port->HoldModemWaits(false);
  const bool ended = w.wait_for(kDeadline) == std::future_status::ready;
  if (!ended) SetCommMask(h, 0);
  EXPECT_EQ(w.get(), ended ? DWORD{EV_RING} : 0u) << "the ring was lost";
  ASSERT_TRUE(Eventually([&] { return port->InModemWait(); }));
  auto next = gurivo::test::WaitAsync(h);
  port->SetModemInputs(true, false, false, false);
  ASSERT_EQ(next.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(next.get(), DWORD{EV_CTS});
  CloseHandle(h);
}

TEST(ModemHelper, NewLineSettingsMakeTheHelperEnterItsWaitAgain) {
  auto port = SimPort::Register("UART1");
  port->ModelUartDriver(true);
  HANDLE h = OpenPort("UART1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetCommMask(h, EV_DSR));
  ASSERT_TRUE(Eventually([&] { return port->ModemWaitsEntered() == 1; }));
  DCB d{};
  ASSERT_TRUE(GetCommState(h, &d));
  ASSERT_TRUE(SetCommState(h, &d));
  EXPECT_TRUE(Eventually([&] { return port->ModemWaitsEntered() == 2; }));
  CloseHandle(h);
}

// Stopping and retargeting the helper races its wait, the waiter and changes on the wire; every
// round must end, and leave no thread behind.
TEST(ModemHelper, StopAndRetargetRaceWaitsAndChanges) {
  auto port = SimPort::Register("UART1");
  port->ModelUartDriver(true);
  const auto threads = gurivo::test::ThreadIds();
  std::mt19937 random(12345);
  for (int round = 0; round < 150; ++round) {
    HANDLE h = OpenPort("UART1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(h, EV_CTS | EV_RXCHAR));
    std::atomic<bool> done{false};
    auto waiter = std::async(std::launch::async, [&] {
      DWORD e = 0;
      while (WaitCommEvent(h, &e, nullptr)) {
      }
    });
    auto wire = std::async(std::launch::async, [&] {
      bool level = false;
      while (!done.load()) {
        level = !level;
        port->SetModemInputs(level, !level, false, level);
        std::this_thread::yield();
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    ASSERT_TRUE(SetCommMask(h, EV_DSR | EV_RLSD));
    if (random() % 2) {
      ASSERT_TRUE(SetCommMask(h, 0));
    }
    ASSERT_TRUE(CloseHandle(h));
    done.store(true);
    ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
    wire.get();
  }
  EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads) == 0; }));
}

// The helper's signal is the layer's only where the program left it alone. A program's own
// disposition, set before or while a helper waits, is never replaced and never run on the helper,
// and no call hangs for it.
namespace reserved_signal {

std::atomic<int> g_program_handler_runs{0};
void ProgramHandler(int) {
  g_program_handler_runs.fetch_add(1);
}

struct Disposition {
  const char* name;
  void (*handler)(int);
  int flags;
};

// Sets the helper's signal to `d` for the test's life, then back to what it was.
class ProgramTakesSignal {
 public:
  ProgramTakesSignal() { sigaction(win32::detail::HelperSignal(), nullptr, &before_); }
  ~ProgramTakesSignal() { sigaction(win32::detail::HelperSignal(), &before_, nullptr); }
  ProgramTakesSignal(const ProgramTakesSignal&) = delete;
  ProgramTakesSignal& operator=(const ProgramTakesSignal&) = delete;
  void Take(const Disposition& d) const {
    struct sigaction sa {};
    sa.sa_handler = d.handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = d.flags;
    ASSERT_EQ(sigaction(win32::detail::HelperSignal(), &sa, nullptr), 0);
  }
  static void ExpectStill(const Disposition& d) {
    struct sigaction now {};
    sigaction(win32::detail::HelperSignal(), nullptr, &now);
    EXPECT_EQ(reinterpret_cast<void*>(now.sa_handler), reinterpret_cast<void*>(d.handler))
        << d.name << ": the program's disposition was replaced";
    EXPECT_EQ(now.sa_flags & SA_RESTART, d.flags & SA_RESTART) << d.name;
  }
  static void Default() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(win32::detail::HelperSignal(), &sa, nullptr);
  }

 private:
  struct sigaction before_ {};
};

const Disposition kDispositions[] = {
    {"SIG_IGN", SIG_IGN, 0},
    {"handler with SA_RESTART", ProgramHandler, SA_RESTART},
    {"handler without SA_RESTART", ProgramHandler, 0},
};

// Runs `call` on a thread of its own: its result, or nullopt when it has not returned within
// the deadline (the thread is then left behind, blocked).
std::optional<BOOL> ReturnsInTime(std::function<BOOL()> call, DWORD* error) {
  auto done = std::make_shared<std::promise<std::pair<BOOL, DWORD>>>();
  auto result = done->get_future();
  std::thread([done, call = std::move(call)] {
    const BOOL ok = call();
    done->set_value({ok, GetLastError()});
  }).detach();
  if (result.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
  const auto [ok, e] = result.get();
  if (error != nullptr) *error = e;
  return ok;
}

TEST(ReservedSignal, ProgramsOwnDispositionIsKeptAndTheWaitSamplesInstead) {
  for (const Disposition& d : kDispositions) {
    SCOPED_TRACE(d.name);
    ProgramTakesSignal program;
    program.Take(d);
    g_program_handler_runs = 0;
    auto port = SimPort::Register("UART1");
    port->ModelUartDriver(true);
    HANDLE h = OpenPort("UART1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    gurivo::test::SetMaskAndSettle(h, EV_CTS);
    ProgramTakesSignal::ExpectStill(d);
    auto w = gurivo::test::WaitAsync(h);
    ASSERT_TRUE(port->WaitUntilWaiting(kDeadline));
    port->SetModemInputs(true, false, false, false);
    ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(w.get(), EV_CTS) << "sampled";
    EXPECT_EQ(port->ModemWaitsEntered(), 0) << "no helper the layer could not stop";
    DWORD error = 0;
    EXPECT_EQ(ReturnsInTime([h] { return CloseHandle(h); }, &error), std::optional<BOOL>(TRUE));
    EXPECT_EQ(g_program_handler_runs.load(), 0);
  }
}

TEST(ReservedSignal, TakenWhileTheHelperWaitsNoCallHangs) {
  for (const Disposition& d : kDispositions) {
    if (d.handler == ProgramHandler && d.flags == 0) continue;  // that one would end the wait
    SCOPED_TRACE(d.name);
    ProgramTakesSignal program;
    ProgramTakesSignal::Default();
    g_program_handler_runs = 0;
    auto port = SimPort::Register("UART1");
    port->ModelUartDriver(true);
    HANDLE h = OpenPort("UART1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    gurivo::test::SetMaskAndSettle(h, EV_CTS);
    ASSERT_TRUE(Eventually([&] { return port->InModemWait(); }));
    program.Take(d);

    // A new mask cannot reach the helper: the call returns all the same, and the wait samples.
    auto mask_set = ReturnsInTime([h] { return SetCommMask(h, EV_CTS | EV_DSR); }, nullptr);
    if (!mask_set.has_value()) FAIL() << "SetCommMask hangs";
    EXPECT_TRUE(*mask_set);
    DWORD ev = 1;
    ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));
    auto w = gurivo::test::WaitAsync(h);
    ASSERT_TRUE(port->WaitUntilWaiting(kDeadline));
    port->SetModemInputs(false, true, false, false);
    ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(w.get(), EV_DSR) << "a change the helper does not wait for, sampled";

    DWORD error = 0;
    const auto closed = ReturnsInTime([h] { return CloseHandle(h); }, &error);
    if (!closed.has_value()) FAIL() << "CloseHandle hangs";
    EXPECT_FALSE(*closed);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(port->OpenCount(), 0) << "the handle is closed all the same";
    EXPECT_EQ(g_program_handler_runs.load(), 0) << "the program's handler ran on the helper";
    ProgramTakesSignal::ExpectStill(d);

    // The change the helper waits for ends its wait, and it leaves.
    port->SetModemInputs(true, true, false, false);
    EXPECT_TRUE(Eventually([&] { return !port->InModemWait(); }));
    // With the signal the layer's again, a new handle's helper starts and stops as ever.
    ProgramTakesSignal::Default();
    h = OpenPort("UART1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    gurivo::test::SetMaskAndSettle(h, EV_RING);
    ASSERT_TRUE(Eventually([&] { return port->InModemWait(); }));
    EXPECT_EQ(ReturnsInTime([h] { return CloseHandle(h); }, nullptr), std::optional<BOOL>(TRUE));
  }
}

}  // namespace reserved_signal

TEST(LineEvents, CounterAndLevelDeltas) {
  using win32::detail::CountDelta;
  using win32::detail::LevelDelta;
  using win32::detail::LineCounts;
  struct Case {
    const char* what;
    LineCounts after;
    DWORD errors, events;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"frame", {.frame = 1}, CE_FRAME, EV_ERR},
      {"parity and overrun", {.parity = 2, .overrun = 1}, CE_RXPARITY | CE_OVERRUN, EV_ERR},
      {"buffer overrun alone is no line error", {.buf_overrun = 1}, CE_RXOVER, 0},
      {"break", {.brk = 1}, CE_BREAK, EV_BREAK},
      {"a CTS pulse", {.cts = 2}, 0, EV_CTS},
      {"DSR, carrier; the ring is RingEvents'",
       {.dsr = 1, .dcd = 3, .rng = 1},
       0,
       EV_DSR | EV_RLSD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD errors = 0, events = 0;
    CountDelta(LineCounts{}, c.after, &errors, &events);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(events, c.events);
  }
  using win32::detail::kModemCd;
  using win32::detail::kModemCts;
  using win32::detail::kModemDsr;
  using win32::detail::kModemRi;
  EXPECT_EQ(LevelDelta(0, kModemCts | kModemDsr | kModemCd), EV_CTS | EV_DSR | EV_RLSD);
  EXPECT_EQ(LevelDelta(0, kModemRi), 0u) << "ring's leading edge";
  EXPECT_EQ(LevelDelta(kModemRi, 0), static_cast<DWORD>(EV_RING)) << "ring's trailing edge";
}

// One look's ring: a 16550 counts trailing edges only, and only while its modem-status interrupt
// is on, so a falling level with no count is a ring too; a both-edges counter's edges alternate
// from the level the count has, so only an edge counted while high ends a ring, and one that
// follows a fall already taken from the level is no second ring.
TEST(LineEvents, RingFromTheCounterAndTheLevel) {
  using win32::detail::RingCounting;
  using win32::detail::RingEvents;
  using win32::detail::RingState;
  constexpr auto k16550 = RingCounting::TrailingEdges;
  constexpr auto kBoth = RingCounting::BothEdges;
  struct Case {
    const char* what;
    RingCounting counting;
    RingState state;
    int edges;
    bool level_fell;
    DWORD events;
    RingState after;
  };
  const Case cases[] = {
      {"16550: nothing", k16550, {}, 0, false, 0, {}},
      {"16550: a trailing edge", k16550, {}, 1, false, EV_RING, {}},
      {"16550: three rings", k16550, {}, 3, false, EV_RING, {}},
      {"16550: the level fell, counted", k16550, {}, 1, true, EV_RING, {}},
      {"16550: the level fell, uncounted", k16550, {}, 0, true, EV_RING, {}},
      {"both: a leading edge", kBoth, {}, 1, false, 0, {.high = true}},
      {"both: the trailing edge", kBoth, {.high = true}, 1, false, EV_RING, {}},
      {"both: a whole ring", kBoth, {}, 2, false, EV_RING, {}},
      {"both: end, then a new start", kBoth, {.high = true}, 2, false, EV_RING, {.high = true}},
      {"both: start, end, start", kBoth, {}, 3, false, EV_RING, {.high = true}},
      {"both: no edge while high", kBoth, {.high = true}, 0, false, 0, {.high = true}},
      {"both: the level fell with its count", kBoth, {.high = true}, 1, true, EV_RING, {}},
      {"both: the level fell before its count",
       kBoth,
       {.high = true},
       0,
       true,
       EV_RING,
       {.high = true, .owed = true}},
      {"both: the level fell, only its start counted yet",
       kBoth,
       {},
       1,
       true,
       EV_RING,
       {.high = true, .owed = true}},
      {"both: ... then the owed count", kBoth, {.high = true, .owed = true}, 1, false, 0, {}},
      {"both: ... both owed edges late", kBoth, {.owed = true}, 2, false, 0, {}},
      {"both: ... the owed count and a ring",
       kBoth,
       {.high = true, .owed = true},
       3,
       false,
       EV_RING,
       {}},
      {"both: owed, a leading edge",
       kBoth,
       {.owed = true},
       1,
       false,
       0,
       {.high = true, .owed = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RingState state = c.state;
    EXPECT_EQ(RingEvents(c.counting, 7, 7 + c.edges, c.level_fell, &state), c.events);
    if (c.counting == kBoth) {
      EXPECT_EQ(state.high, c.after.high);
      EXPECT_EQ(state.owed, c.after.owed);
    }
  }
  RingState high{.high = true};  // the counter wraps like the driver's int
  EXPECT_EQ(RingEvents(kBoth, INT32_MAX, INT32_MIN, false, &high), static_cast<DWORD>(EV_RING));
}

// A driver whose line moves at a chosen reading: a look reads the counters and the levels in
// separate calls, as it makes separate ioctls, and a change can land between them.
class EdgeDuringLook final : public win32::detail::LineDriver {
 public:
  int edge_after_counts = -1;  // the Counts call after which DSR moves (-1: never)

  int Counts(win32::detail::LineCounts* counts) override {
    *counts = counts_;
    if (calls_++ == edge_after_counts) {
      ++counts_.dsr;
      levels_ ^= win32::detail::kModemDsr;
    }
    return 0;
  }
  int Levels(int* bits) override {
    *bits = levels_;
    return 0;
  }
  int WaitChange(int) override { return ENOTTY; }
  bool AsleepInWait(int) override { return false; }
  win32::detail::RingCounting Ring() const override {
    return win32::detail::RingCounting::TrailingEdges;
  }
  int calls() const { return calls_; }

 private:
  win32::detail::LineCounts counts_{};
  int levels_ = 0;
  int calls_ = 0;
};

TEST(LineEvents, AnEdgeBetweenTheCounterAndLevelReadingsIsReportedOnce) {
  EdgeDuringLook driver;
  win32::detail::LineWatch watch(driver);
  driver.edge_after_counts = driver.calls();  // the next look's first counter reading
  DWORD errors = 0, first = 0, second = 0;
  ASSERT_FALSE(watch.Look(EV_DSR, &errors, &first));
  ASSERT_FALSE(watch.Look(EV_DSR, &errors, &second));
  EXPECT_EQ(first | second, static_cast<DWORD>(EV_DSR));
  EXPECT_TRUE(first == 0 || second == 0) << "reported by both looks";
  EXPECT_EQ(errors, 0u);
}

}  // namespace
