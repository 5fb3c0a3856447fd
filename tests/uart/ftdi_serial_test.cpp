// The serial layer on a USB serial adapter: the ftdi_sio driver with QEMU's usb-serial (an FT232B)
// on an xHCI controller, its wire watched and driven from the host, and the adapter pulled and
// plugged back through QEMU's monitor (testing/uart). Runs inside the rig's ftdi guest.
//
// The emulated adapter reports its modem inputs only with received data, so every input change
// here is followed by one byte (a real FT232 reports them every 16 ms).
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/serial.h"
#include "testing/uart/wire.h"

namespace {

using gurivo::uart::Inputs;
using gurivo::uart::kGuestFtdi;
using gurivo::uart::LineSetting;
using gurivo::uart::Wire;
using namespace std::chrono_literals;

constexpr auto kReplug = 60s;  // the guest's USB enumeration under emulation, on a loaded host

HANDLE OpenAdapter() {
  return CreateFileA(kGuestFtdi, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

DCB Settings(HANDLE h, DWORD rate = 9600) {
  DCB d{};
  GetCommState(h, &d);
  d.BaudRate = rate;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.Flags = DCB_fBinary;
  DcbSetDtrControl(d, DTR_CONTROL_DISABLE);
  DcbSetRtsControl(d, RTS_CONTROL_DISABLE);
  d.XonChar = 17;
  d.XoffChar = 19;
  return d;
}

void SetMask(HANDLE h, DWORD mask) {
  ASSERT_TRUE(SetCommMask(h, mask));
  DWORD events = ~0u;
  ASSERT_TRUE(WaitCommEvent(h, &events, nullptr));
  ASSERT_EQ(events, 0u);
}

bool Present() {
  return access(kGuestFtdi, F_OK) == 0;
}

// Plugs the adapter back. QEMU takes it back only once the guest has let go of the old one (its
// wire is "in use" until then), so the plug is tried again every few seconds. True once an
// adapter is there, under any name.
bool PlugBack(Wire& wire) {
  const auto deadline = std::chrono::steady_clock::now() + kReplug;
  auto any = [] { return Present() || access("/dev/ttyUSB1", F_OK) == 0; };
  while (std::chrono::steady_clock::now() < deadline) {
    if (any()) return true;
    wire.Monitor("device_add usb-serial,id=usbser0,chardev=u0");
    if (Wire::WaitFor(any, 3s)) return true;
  }
  return any();
}

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wire_.Available());
    ASSERT_TRUE(gurivo::uart::WaitForPath(kGuestFtdi, kReplug)) << "no adapter";
    wire_.SetInputs({});
    h_ = OpenAdapter();
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    wire_.SetInputs({});
  }
  void Apply(DCB d) { ASSERT_TRUE(SetCommState(h_, &d)) << GetLastError(); }
  // The inputs change on the wire; the byte after it carries them to the driver.
  void Inputs(const gurivo::uart::Inputs& in) {
    // The emulator reads the inputs when it passes the byte on, after they were set.
    wire_.SetInputs(in);
    wire_.Send(std::string(1, '\0'));
  }

  Wire wire_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(Adapter, SecondOpenIsRefusedUntilTheFirstCloses) {
  EXPECT_EQ(OpenAdapter(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h_);
  h_ = OpenAdapter();
  EXPECT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
}

// The rates the FT232B's divisor (3 MHz over n + k/8, n of 14 bits; n = 1 and 1.5 special) makes
// within 1 %: accepted, read back, and given to the wire as the emulator decodes the divisor.
TEST_F(Adapter, RatesTheAdapterMakesAreAccepted) {
  // The wire, a pseudo-terminal, holds the standard rates up to 921600 only: 100000 reaches it as
  // 115200, and the faster ones are beyond what it records.
  const struct {
    DWORD rate;
    bool on_wire;
  } cases[] = {{300, true},    {1200, true},   {2400, true},     {9600, true},    {19200, true},
               {38400, true},  {57600, true},  {100000, false},  {115200, true},  {230400, true},
               {460800, true}, {921600, true}, {2000000, false}, {3000000, false}};
  for (const auto& c : cases) {
    const DWORD rate = c.rate;
    SCOPED_TRACE(rate);
    DCB d = Settings(h_, rate);
    ASSERT_TRUE(SetCommState(h_, &d)) << GetLastError();
    DCB back{};
    ASSERT_TRUE(GetCommState(h_, &back));
    EXPECT_EQ(back.BaudRate, rate);
    if (!c.on_wire) continue;
    LineSetting last;
    EXPECT_TRUE(Wire::WaitFor([&] {
      const auto all = wire_.Settings();
      if (!all.empty()) last = all.back();
      return !all.empty() && last.speed >= rate * 0.99 && last.speed <= rate * 1.01;
    })) << "the wire runs at "
        << last.speed;
  }
}

// Below 184 bit/s the divisor overflows its 14 bits and the adapter would run at another rate;
// 2.5 Mbit/s is a divisor of 1.25, which the chip makes as 2.4 Mbit/s; above 3 Mbit/s the driver
// falls back to 9600. Each is refused whole: the port keeps its rate, and the wire too.
TEST_F(Adapter, RatesTheAdapterCannotMakeAreRefusedWhole) {
  Apply(Settings(h_, 9600));
  ASSERT_TRUE(Wire::WaitFor([&] {
    const auto all = wire_.Settings();
    return !all.empty() && all.back().speed == 9600;
  }));
  const auto settings_before = wire_.Settings().size();
  for (DWORD rate : {50u, 75u, 110u, 134u, 150u, 183u, 2500000u, 3500000u, 4000000u}) {
    SCOPED_TRACE(rate);
    DCB d = Settings(h_, rate);
    EXPECT_FALSE(SetCommState(h_, &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DCB back{};
    ASSERT_TRUE(GetCommState(h_, &back));
    EXPECT_EQ(back.BaudRate, 9600u);
  }
  std::this_thread::sleep_for(200ms);
  const auto after = wire_.Settings();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().speed, 9600u);
  // A rate that reached the adapter and was taken back shows as two settings; the model refuses
  // the slow ones before they reach it.
  std::string seen;
  for (std::size_t i = settings_before; i < after.size(); ++i)
    seen += std::to_string(after[i].speed) + " ";
  for (std::size_t i = settings_before; i < after.size(); ++i)
    EXPECT_GE(after[i].speed, 9600u) << "a slow rate reached the adapter: " << seen;
}

TEST_F(Adapter, OpenRaisesBothLinesEscapesDriveThemAndCloseDropsThem) {
  EXPECT_TRUE(wire_.WaitLevels(true, true)) << "the driver raises DTR and RTS at open";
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
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(wire_.WaitLevels(false, false)) << "the last close drops both lines (HUPCL)";
}

// Every event a waiting thread is given, in order.
class EventLog {
 public:
  explicit EventLog(HANDLE h) : h_(h) {
    thread_ = std::thread([this] {
      for (;;) {
        DWORD events = 0;
        if (!WaitCommEvent(h_, &events, nullptr)) return;
        std::lock_guard lock(mu_);
        if (stop_) return;
        if (events != 0) seen_.push_back(events);
      }
    });
  }
  ~EventLog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    SetCommMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING);  // ends the wait
    thread_.join();
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  std::vector<DWORD> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until an event with `bit` arrives after the `from`th; returns the events from there.
  std::vector<DWORD> WaitFor(DWORD bit, std::size_t from) const {
    std::vector<DWORD> got;
    Wire::WaitFor(
        [&] {
          const auto all = Seen();
          got.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                     all.end());
          for (DWORD e : got)
            if (e & bit) return true;
          return false;
        },
        10s);
    return got;
  }

 private:
  HANDLE h_;
  mutable std::mutex mu_;
  bool stop_ = false;
  std::vector<DWORD> seen_;
  std::thread thread_;
};

DWORD Union(const std::vector<DWORD>& events) {
  DWORD all = 0;
  for (DWORD e : events) all |= e;
  return all;
}

// Each input's change raises its event; a ring is one EV_RING, when it ends, though the driver
// counts both of its edges.
TEST_F(Adapter, InputChangesRaiseTheirEventsAndARingRaisesOneAtItsEnd) {
  Apply(Settings(h_));
  SetMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING);
  EventLog log(h_);
  std::this_thread::sleep_for(300ms);  // the layer's watcher is in the driver's wait

  const struct {
    const char* name;
    gurivo::uart::Inputs on;
    DWORD event;
  } lines[] = {{"CTS", {.cts = true}, EV_CTS},
               {"DSR", {.dsr = true}, EV_DSR},
               {"DCD", {.dcd = true}, EV_RLSD}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.name);
    std::size_t from = log.Seen().size();
    Inputs(line.on);
    EXPECT_EQ(Union(log.WaitFor(line.event, from)) & line.event, line.event) << "rising";
    from = log.Seen().size();
    Inputs({});
    EXPECT_EQ(Union(log.WaitFor(line.event, from)) & line.event, line.event) << "falling";
  }

  // The ring starts with CTS in the same status report, so the report that carries its start is
  // seen (EV_CTS), and it must not raise EV_RING; its end, with CTS falling, must.
  std::size_t from = log.Seen().size();
  Inputs({.cts = true, .ri = true});
  const auto start = log.WaitFor(EV_CTS, from);
  EXPECT_EQ(Union(start) & EV_RING, 0u) << "EV_RING when the ring started";
  from = log.Seen().size();
  Inputs({});
  const auto end = log.WaitFor(EV_RING, from);
  EXPECT_EQ(Union(end) & EV_RING, DWORD{EV_RING}) << "no EV_RING when the ring ended";
  // A later report (DSR) comes after anything the ring's edges still owed.
  from = log.Seen().size();
  Inputs({.dsr = true});
  log.WaitFor(EV_DSR, from);
  int rings = 0;
  for (DWORD e : log.Seen()) rings += (e & EV_RING) != 0;
  EXPECT_EQ(rings, 1) << "one ring, one EV_RING";
}

// Without the modem helper the waits sample, and ftdi_sio reads the levels from the adapter itself,
// ahead of the counter that its status reports move: a ring's end seen in the level first is one
// EV_RING, not a second one when the report that counts it comes.
TEST_F(Adapter, WithoutTheModemHelperARingSeenInItsLevelFirstIsOneEvent) {
  const gurivo::uart::ProgramTakesHelperSignal program;
  Apply(Settings(h_));
  SetMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING);
  EventLog log(h_);
  std::this_thread::sleep_for(300ms);
  Inputs({.ri = true});  // its report counts the ring's start
  std::this_thread::sleep_for(300ms);
  // Counted from before the end: sampled every 20 ms, its EV_RING can come before SetInputs returns.
  const auto started = log.Seen();
  EXPECT_EQ(Union(started) & EV_RING, 0u) << "EV_RING when the ring started";
  wire_.SetInputs({});  // its end, with no report yet: only the level shows it
  std::size_t from = started.size();
  EXPECT_EQ(Union(log.WaitFor(EV_RING, from)) & EV_RING, DWORD{EV_RING}) << "the ring was lost";
  wire_.Send(std::string(1, '\0'));  // the report that counts its end
  std::this_thread::sleep_for(300ms);
  from = log.Seen().size();
  Inputs({.dsr = true});
  log.WaitFor(EV_DSR, from);
  int rings = 0;
  for (DWORD e : log.Seen()) rings += (e & EV_RING) != 0;
  EXPECT_EQ(rings, 1) << "one ring, one EV_RING";
}

// The adapter is pulled while the port is open and driven, and plugged back before CloseHandle.
// Every call on the old handle fails from then on, without waiting; the handle lets go of the
// vanished device at once, so the adapter returns under its own name and opens again.
TEST_F(Adapter, PulledAndPluggedBackItReturnsUnderItsNameAndOpensAgain) {
  Apply(Settings(h_));
  SetMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_RXCHAR);
  auto waiter = std::async(std::launch::async, [&] {
    DWORD events = 0;
    const BOOL ok = WaitCommEvent(h_, &events, nullptr);
    return std::make_pair(ok, ok ? events : GetLastError());
  });
  ASSERT_TRUE(EscapeCommFunction(h_, SETDTR));
  ASSERT_TRUE(wire_.WaitLevels(true, false));

  wire_.Monitor("device_del usbser0");
  ASSERT_TRUE(Wire::WaitFor([] { return !Present(); }, kReplug)) << wire_.MonitorLog();
  // The layer finds out by its next call or its wait, whichever comes first.
  EXPECT_TRUE(Wire::WaitFor([&] { return !EscapeCommFunction(h_, SETRTS); }, 10s));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);

  PlugBack(wire_);
  EXPECT_TRUE(Present()) << "the adapter did not come back as " << kGuestFtdi
                         << (access("/dev/ttyUSB1", F_OK) == 0 ? " but as /dev/ttyUSB1" : "");
  // The old handle stays what it was: a vanished device.
  EXPECT_FALSE(EscapeCommFunction(h_, CLRDTR));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  DCB d = Settings(h_);
  EXPECT_FALSE(SetCommState(h_, &d));
  ASSERT_TRUE(SetCommMask(h_, 0));  // wakes the wait, which reports the failure
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get().first);
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;

  PlugBack(wire_);
  ASSERT_TRUE(Present()) << "the adapter did not come back as " << kGuestFtdi
                         << " after CloseHandle either";
  h_ = OpenAdapter();
  ASSERT_NE(h_, INVALID_HANDLE_VALUE) << "the adapter does not open again: " << GetLastError();
  Apply(Settings(h_));
  ASSERT_TRUE(wire_.WaitLevels(false, false));
  ASSERT_TRUE(EscapeCommFunction(h_, SETRTS)) << GetLastError();
  EXPECT_TRUE(wire_.WaitLevels(false, true)) << "the new adapter drives the wire";
}

}  // namespace
