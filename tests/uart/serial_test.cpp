// The serial layer on a real serial driver: the guest's COM1, a 16550A on the Linux 8250 driver,
// its wire watched and driven from the host (testing/uart). Runs inside the rig's guest.
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32/serial.h"
#include "testing/uart/wire.h"

namespace {

using gurivo::uart::Inputs;
using gurivo::uart::LineSetting;
using gurivo::uart::ProgramTakesHelperSignal;
using gurivo::uart::Wire;
using namespace std::chrono_literals;

HANDLE OpenCom1() {
  return CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

DCB Settings(HANDLE h, DWORD rate = 9600, BYTE bits = 8, BYTE parity = NOPARITY,
             BYTE stop = ONESTOPBIT) {
  DCB d{};
  GetCommState(h, &d);
  d.BaudRate = rate;
  d.ByteSize = bits;
  d.Parity = parity;
  d.StopBits = stop;
  d.Flags = DCB_fBinary | (parity != NOPARITY ? DCB_fParity : 0);
  DcbSetDtrControl(d, DTR_CONTROL_DISABLE);
  DcbSetRtsControl(d, RTS_CONTROL_DISABLE);
  d.XonChar = 17;
  d.XoffChar = 19;
  return d;
}

// Sets the mask and takes the wait that the mask change ends at once, so that the next
// WaitCommEvent waits for events.
void SetMask(HANDLE h, DWORD mask) {
  ASSERT_TRUE(SetCommMask(h, mask));
  DWORD events = ~0u;
  ASSERT_TRUE(WaitCommEvent(h, &events, nullptr));
  ASSERT_EQ(events, 0u);
}

// The last line setting on the wire once it equals `want` (or the last one seen by the deadline).
LineSetting WaitSetting(const Wire& wire, const LineSetting& want) {
  LineSetting last;
  Wire::WaitFor([&] {
    const auto all = wire.Settings();
    if (all.empty()) return false;
    last = all.back();
    return last.speed == want.speed && last.bits == want.bits && last.parity == want.parity &&
           last.stop == want.stop;
  });
  return last;
}

std::string Describe(const LineSetting& s) {
  return std::to_string(s.speed) + " " + std::to_string(s.bits) + s.parity + std::to_string(s.stop);
}

class Com1 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wire_.Available());
    wire_.SetInputs({});
    h_ = OpenCom1();
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    wire_.SetInputs({});
  }
  void Apply(DCB d) { ASSERT_TRUE(SetCommState(h_, &d)) << GetLastError(); }

  Wire wire_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(Com1, SecondOpenIsRefusedUntilTheFirstCloses) {
  EXPECT_EQ(OpenCom1(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h_);
  h_ = OpenCom1();
  EXPECT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
}

// Every standard rate from 50 to 115200 that a 16550 at 1.8432 MHz makes from a whole divisor.
TEST_F(Com1, RatesTheUartMakesAreAcceptedAndReachTheWire) {
  for (DWORD rate : {50u, 75u, 110u, 134u, 150u, 200u, 300u, 600u, 1200u, 1800u, 2400u, 4800u,
                     9600u, 19200u, 38400u, 57600u, 115200u}) {
    SCOPED_TRACE(rate);
    DCB d = Settings(h_, rate);
    ASSERT_TRUE(SetCommState(h_, &d)) << GetLastError();
    const LineSetting want{.speed = unsigned(rate)};
    EXPECT_EQ(Describe(WaitSetting(wire_, want)), Describe(want));
    DCB back{};
    ASSERT_TRUE(GetCommState(h_, &back));
    EXPECT_EQ(back.BaudRate, rate);
  }
}

// 100000 bit/s: divisor 1 makes 115200 (15 % off), 2 makes 57600. 7000: 7200 or 6776 (3 % off).
TEST_F(Com1, RateNoDivisorMakesWithinOnePercentIsRefusedWhole) {
  Apply(Settings(h_, 9600, 8, NOPARITY));
  const LineSetting before = WaitSetting(wire_, {.speed = 9600});
  const auto settings_before = wire_.Settings().size();
  for (DWORD rate : {100000u, 7000u}) {
    SCOPED_TRACE(rate);
    DCB d = Settings(h_, rate, 7, EVENPARITY);
    EXPECT_FALSE(SetCommState(h_, &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DCB back{};
    ASSERT_TRUE(GetCommState(h_, &back));
    EXPECT_EQ(back.BaudRate, 9600u);
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.Parity, NOPARITY);
  }
  std::this_thread::sleep_for(200ms);
  // The wire may have been given the refused settings for an instant, but ends where it was.
  const auto after = wire_.Settings();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(Describe(after.back()), Describe(before));
  EXPECT_EQ(after.size(), settings_before) << "the refused rate reached the UART";
}

// The wire shows what the UART's line control register holds: a 16550's mark and space parity are
// odd and even with the stick bit, which the wire cannot tell apart from odd and even; 1.5 stop
// bits (5 data bits only) are the UART's "2". The emulator hands the line control on to the wire
// with a rate change only, so the cases alternate between two rates.
TEST_F(Com1, FrameSettingsReachTheWire) {
  struct Case {
    BYTE bits, parity, stop;
    LineSetting wire;
  };
  const Case cases[] = {
      {8, NOPARITY, ONESTOPBIT, {.speed = 4800, .bits = 8, .parity = 'N', .stop = 1}},
      {7, EVENPARITY, ONESTOPBIT, {.speed = 9600, .bits = 7, .parity = 'E', .stop = 1}},
      {7, ODDPARITY, TWOSTOPBITS, {.speed = 4800, .bits = 7, .parity = 'O', .stop = 2}},
      {6, MARKPARITY, ONESTOPBIT, {.speed = 9600, .bits = 6, .parity = 'O', .stop = 1}},
      {6, SPACEPARITY, TWOSTOPBITS, {.speed = 4800, .bits = 6, .parity = 'E', .stop = 2}},
      {5, NOPARITY, ONE5STOPBITS, {.speed = 9600, .bits = 5, .parity = 'N', .stop = 2}},
      {5, EVENPARITY, ONESTOPBIT, {.speed = 4800, .bits = 5, .parity = 'E', .stop = 1}},
      {8, ODDPARITY, TWOSTOPBITS, {.speed = 9600, .bits = 8, .parity = 'O', .stop = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.wire) + " parity code " + std::to_string(c.parity));
    Apply(Settings(h_, c.wire.speed, c.bits, c.parity, c.stop));
    std::string seen;
    EXPECT_EQ(Describe(WaitSetting(wire_, c.wire)), Describe(c.wire)) << [&] {
      for (const auto& s : wire_.Settings()) seen += Describe(s) + " ";
      return seen;
    }();
    DCB back{};
    ASSERT_TRUE(GetCommState(h_, &back));
    EXPECT_EQ(back.ByteSize, c.bits);
    EXPECT_EQ(back.Parity, c.parity);
    EXPECT_EQ(back.StopBits, c.stop);
  }
}

TEST_F(Com1, OpenRaisesBothLinesAndDisableDropsThem) {
  EXPECT_TRUE(wire_.WaitLevels(true, true)) << "the driver raises DTR and RTS at open";
  const auto raised = wire_.Lines().back().ns;
  Apply(Settings(h_));
  ASSERT_TRUE(wire_.WaitLevels(false, false));
  const auto dropped = wire_.Lines().back().ns;
  printf("lines raised by the open for %.3f ms before SetCommState dropped them\n",
         double(dropped - raised) / 1e6);
  DCB d = Settings(h_);
  DcbSetDtrControl(d, DTR_CONTROL_ENABLE);
  DcbSetRtsControl(d, RTS_CONTROL_ENABLE);
  Apply(d);
  EXPECT_TRUE(wire_.WaitLevels(true, true));
}

TEST_F(Com1, EscapeCodesDriveTheLines) {
  Apply(Settings(h_));
  ASSERT_TRUE(wire_.WaitLevels(false, false));
  const struct {
    DWORD code;
    bool dtr, rts;
  } steps[] = {{SETDTR, true, false},  {SETRTS, true, true},  {CLRDTR, false, true},
               {CLRRTS, false, false}, {SETRTS, false, true}, {SETDTR, true, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.code);
    ASSERT_TRUE(EscapeCommFunction(h_, s.code)) << GetLastError();
    EXPECT_TRUE(wire_.WaitLevels(s.dtr, s.rts));
  }
}

// QEMU passes the start of a break to the wire (tcsendbreak); its end has no counterpart there.
TEST_F(Com1, BreakReachesTheWire) {
  Apply(Settings(h_));
  auto breaks = [&] {
    int n = 0;
    for (const auto& l : wire_.Lines()) n += l.op == "BRK";
    return n;
  };
  const int before = breaks();
  ASSERT_TRUE(EscapeCommFunction(h_, SETBREAK)) << GetLastError();
  EXPECT_TRUE(Wire::WaitFor([&] { return breaks() == before + 1; }));
  EXPECT_TRUE(EscapeCommFunction(h_, CLRBREAK)) << GetLastError();
}

TEST_F(Com1, LastCloseDropsBothLines) {
  DCB d = Settings(h_);
  DcbSetDtrControl(d, DTR_CONTROL_ENABLE);
  DcbSetRtsControl(d, RTS_CONTROL_ENABLE);
  Apply(d);
  ASSERT_TRUE(wire_.WaitLevels(true, true));
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(wire_.WaitLevels(false, false));
}

TEST_F(Com1, BytesOnTheWireRaiseRxcharAndShowInTheQueue) {
  Apply(Settings(h_, 115200));
  SetMask(h_, EV_RXCHAR);
  const std::string text = "gurivo 8250\r\n";
  wire_.Send(text);
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(h_, &events, nullptr));
  EXPECT_EQ(events, EV_RXCHAR);
  COMSTAT stat{};
  EXPECT_TRUE(Wire::WaitFor([&] {
    ClearCommError(h_, nullptr, &stat);
    return stat.cbInQue == text.size();
  }));
  EXPECT_EQ(stat.cbInQue, text.size());
}

// Input changes made on the wire, one line at a time; RING is reported when the ring ends.
TEST_F(Com1, InputChangesOnTheWireRaiseTheirEvents) {
  Apply(Settings(h_));
  SetMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING);
  const struct {
    const char* name;
    Inputs on;
    DWORD event;
  } lines[] = {{"CTS", {.cts = true}, EV_CTS},
               {"DSR", {.dsr = true}, EV_DSR},
               {"DCD", {.dcd = true}, EV_RLSD},
               {"RI", {.ri = true}, EV_RING}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.name);
    auto wait = std::async(std::launch::async, [&] {
      DWORD seen = 0;
      while (!(seen & line.event)) {
        DWORD events = 0;
        if (!WaitCommEvent(h_, &events, nullptr)) break;
        seen |= events;
      }
      return seen;
    });
    wire_.SetInputs(line.on);
    std::this_thread::sleep_for(100ms);
    wire_.SetInputs({});
    if (wait.wait_for(5s) != std::future_status::ready) {
      SetCommMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING);  // ends the wait
      ADD_FAILURE() << "no event";
    }
    EXPECT_EQ(wait.get() & line.event, line.event);
  }
}

// Counts the events a thread that keeps waiting is given.
class EventCounts {
 public:
  explicit EventCounts(HANDLE h) : h_(h) {
    thread_ = std::thread([this] {
      while (!stop_) {
        DWORD events = 0;
        if (!WaitCommEvent(h_, &events, nullptr)) return;
        if (events & EV_RING) ++rings;
        if (events & EV_DSR) ++dsr;
      }
    });
  }
  ~EventCounts() {
    stop_ = true;
    SetCommMask(h_, EV_RING | EV_DSR);  // ends the wait
    thread_.join();
  }
  EventCounts(const EventCounts&) = delete;
  EventCounts& operator=(const EventCounts&) = delete;
  std::atomic<int> rings{0}, dsr{0};

 private:
  HANDLE h_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Without the modem helper nothing turns the 8250's modem-status interrupt on, so the driver
// counts no modem change: the layer sees the sampled levels alone, and a ring is one EV_RING when
// its level falls.
TEST_F(Com1, WithoutTheModemHelperARingIsOneEventAtItsEnd) {
  ProgramTakesHelperSignal program;
  Apply(Settings(h_));
  SetMask(h_, EV_RING | EV_DSR);
  EventCounts seen(h_);
  std::this_thread::sleep_for(200ms);
  wire_.SetInputs({.ri = true});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.rings, 0) << "EV_RING when the ring started";
  wire_.SetInputs({});
  EXPECT_TRUE(Wire::WaitFor([&] { return seen.rings > 0; })) << "the ring was lost";
  wire_.SetInputs({.dsr = true});
  std::this_thread::sleep_for(300ms);
  wire_.SetInputs({});
  EXPECT_TRUE(Wire::WaitFor([&] { return seen.dsr >= 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.rings, 1) << "one ring, one EV_RING";
  EXPECT_EQ(seen.dsr, 2);
}

// A ring right after SetCommMask, before the new helper's first wait has turned the 8250's
// modem-status interrupt on (new line settings turn it off): the waiter's looks meanwhile read the
// modem status, which drops the UART's change uncounted. The ring is still one EV_RING.
TEST_F(Com1, ARingRightAfterSetCommMaskIsOneEvent) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(SetCommMask(h_, 0));
    Apply(Settings(h_));
    ASSERT_TRUE(SetCommMask(h_, EV_RING | EV_DSR));
    DWORD events = ~0u;
    ASSERT_TRUE(WaitCommEvent(h_, &events, nullptr));
    ASSERT_EQ(events, 0u) << "the mask change";
    auto wait = [&] {
      return std::async(std::launch::async, [&] {
        DWORD e = 0;
        return WaitCommEvent(h_, &e, nullptr) ? e : DWORD(~0u);
      });
    };
    auto ring = wait();
    wire_.SetInputs({.ri = true});
    std::this_thread::sleep_for(60ms);
    wire_.SetInputs({});
    if (ring.wait_for(5s) != std::future_status::ready) SetCommMask(h_, EV_RING | EV_DSR);
    EXPECT_EQ(ring.get(), DWORD{EV_RING}) << "the ring was lost";
    // The next wait gets a DSR change alone: the ring was not reported twice.
    auto next = wait();
    std::this_thread::sleep_for(100ms);
    wire_.SetInputs({.dsr = true});
    if (next.wait_for(5s) != std::future_status::ready) SetCommMask(h_, EV_RING | EV_DSR);
    EXPECT_EQ(next.get(), DWORD{EV_DSR});
    wire_.SetInputs({});
    std::this_thread::sleep_for(100ms);
  }
}

// The rising CTS edges the emulator showed the UART after the `from`th wire entry (it reads the
// wire's inputs only every 10 ms or so, so a short pulse may never reach the UART).
int CtsPulsesAtTheUart(const Wire& wire, std::size_t from) {
  const auto lines = wire.Lines();
  int rises = 0;
  bool high = false;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].op != "IN") continue;
    const bool now = lines[i].bits & TIOCM_CTS;
    rises += now && !high;
    high = now;
  }
  return rises;
}

// CTS pulses shorter than any sampling period are reported: every pulse the UART was shown gives
// at least one EV_CTS to a thread that keeps waiting, although the line is back low by the time
// the layer looks.
TEST_F(Com1, ShortInputPulsesAreNotLost) {
  Apply(Settings(h_));
  SetMask(h_, EV_CTS);
  std::atomic<bool> stop{false};
  std::atomic<int> reported{0};
  std::thread waiter([&] {
    while (!stop) {
      DWORD events = 0;
      if (!WaitCommEvent(h_, &events, nullptr)) break;
      if (events & EV_CTS) ++reported;
    }
  });
  const auto from = wire_.Lines().size();
  constexpr int kPulses = 10;
  for (int i = 0; i < kPulses; ++i) {
    wire_.SetInputs({.cts = true});
    std::this_thread::sleep_for(12ms);
    wire_.SetInputs({});
    std::this_thread::sleep_for(150ms);
  }
  std::this_thread::sleep_for(300ms);
  const int pulses = CtsPulsesAtTheUart(wire_, from);
  Wire::WaitFor([&] { return reported >= pulses; }, 2s);
  stop = true;
  SetCommMask(h_, EV_CTS);
  waiter.join();
  printf("%d of %d CTS pulses reached the UART; %d EV_CTS reported\n", pulses, kPulses,
         reported.load());
  ASSERT_GT(pulses, 0) << "no pulse reached the UART";
  EXPECT_GE(reported, pulses);
}

long ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// A thread waiting for modem changes sleeps while the lines stay as they are.
TEST_F(Com1, WaitForModemChangesDoesNotWakeWhileNothingChanges) {
  Apply(Settings(h_));
  SetMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING);
  auto wait = std::async(std::launch::async, [&] {
    DWORD events = 0;
    return WaitCommEvent(h_, &events, nullptr) ? events : DWORD(~0u);
  });
  std::this_thread::sleep_for(300ms);
  const long before = ContextSwitches();
  std::this_thread::sleep_for(1s);
  const long woke = ContextSwitches() - before;
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout) << "the wait returned";
  SetCommMask(h_, 0);
  EXPECT_EQ(wait.get(), 0u);
  printf("context switches in 1 s of waiting: %ld\n", woke);
  // The sleep of this thread itself costs one or two.
  EXPECT_LE(woke, 5);
}

}  // namespace
