// The serial layer and the component Trs232c on the cdc-acm driver, the driver of boards that are
// their own USB serial device: /dev/ttyACM0 in the rig's acm guest, looped back inside the guest
// to /dev/ttyGS0, the g_serial gadget on dummy_hcd's emulated controller (testing/uart). The
// gadget end stands in for the wire: the DTR/RTS requests it received are read from its debug
// messages in the kernel log; opening and closing it raises and drops the DSR and DCD it reports
// to the host end; bytes written to it arrive at ttyACM0.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/win32/serial.h"
#include "src/rs232c.h"
#include "testing/uart/wire.h"
#include "tests/component/component_fixture.h"

namespace {

using gurivo::uart::GadgetRequests;
using gurivo::uart::kGuestAcm;
using gurivo::uart::kGuestGadget;
using gurivo::uart::kSetLineCoding;
using gurivo::uart::WaitGadgetLines;
using gurivo::uart::Wire;
using namespace std::chrono_literals;

HANDLE OpenAcm() {
  return CreateFileA(kGuestAcm, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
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

int LineCodings() {
  int n = 0;
  for (const auto& r : GadgetRequests()) n += r.request == kSetLineCoding;
  return n;
}

// The gadget end, raw, opened by plain open(): what the board behind the cable does.
class Gadget {
 public:
  Gadget() : fd_(open(kGuestGadget, O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~Gadget() {
    if (fd_ >= 0) close(fd_);
  }
  Gadget(const Gadget&) = delete;
  Gadget& operator=(const Gadget&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Write(const std::string& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
};

class Acm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gurivo::uart::WaitForPath(kGuestAcm, 60s)) << "no cdc-acm port";
    h_ = OpenAcm();
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  void Apply(DCB d) { ASSERT_TRUE(SetCommState(h_, &d)) << GetLastError(); }
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(Acm, SecondOpenIsRefusedUntilTheFirstCloses) {
  EXPECT_EQ(OpenAcm(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h_);
  h_ = OpenAcm();
  EXPECT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
}

// The line coding is the device's business: any rate is accepted, read back and sent to it. There
// is no clock to judge here (the driver's baud_base is not one).
TEST_F(Acm, AnyRateIsAcceptedAndSentToTheDevice) {
  for (DWORD rate : {50u, 110u, 300u, 9600u, 12345u, 115200u, 250000u, 1000000u, 3000000u}) {
    SCOPED_TRACE(rate);
    const int before = LineCodings();
    DCB d = Settings(h_, rate);
    ASSERT_TRUE(SetCommState(h_, &d)) << GetLastError();
    DCB back{};
    ASSERT_TRUE(GetCommState(h_, &back));
    EXPECT_EQ(back.BaudRate, rate);
    EXPECT_TRUE(Wire::WaitFor([&] { return LineCodings() > before; }))
        << "no SET_LINE_CODING reached the device";
  }
}

TEST_F(Acm, OpenRaisesBothLinesEscapesDriveThemAndCloseDropsThem) {
  EXPECT_TRUE(WaitGadgetLines(true, true)) << "the driver raises DTR and RTS at open";
  Apply(Settings(h_));
  ASSERT_TRUE(WaitGadgetLines(false, false));
  const struct {
    DWORD code;
    bool dtr, rts;
  } steps[] = {{SETDTR, true, false},  {SETRTS, true, true},  {CLRDTR, false, true},
               {CLRRTS, false, false}, {SETRTS, false, true}, {SETDTR, true, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.code);
    ASSERT_TRUE(EscapeCommFunction(h_, s.code)) << GetLastError();
    EXPECT_TRUE(WaitGadgetLines(s.dtr, s.rts));
  }
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(WaitGadgetLines(false, false)) << "the last close drops both lines (HUPCL)";
}

// The device reports DSR and DCD while its end is open; cdc-acm's modem wait watches them.
TEST_F(Acm, DeviceEndOpeningAndClosingRaisesDsrAndRlsdAndItsBytesRaiseRxchar) {
  Apply(Settings(h_));
  ASSERT_TRUE(SetCommMask(h_, EV_DSR | EV_RLSD | EV_RXCHAR));
  DWORD events = ~0u;
  ASSERT_TRUE(WaitCommEvent(h_, &events, nullptr));
  auto wait_for = [&](DWORD wanted) {
    auto waiter = std::async(std::launch::async, [&] {
      DWORD seen = 0;
      while ((seen & wanted) != wanted) {
        DWORD e = 0;
        if (!WaitCommEvent(h_, &e, nullptr)) break;
        seen |= e;
      }
      return seen;
    });
    return waiter;
  };
  auto finish = [&](std::future<DWORD>& waiter) {
    if (waiter.wait_for(10s) != std::future_status::ready)
      SetCommMask(h_, EV_DSR | EV_RLSD | EV_RXCHAR);  // ends the wait
    return waiter.get();
  };
  std::optional<Gadget> gadget;
  auto opened = wait_for(EV_DSR | EV_RLSD);
  std::this_thread::sleep_for(200ms);  // the waiting thread is in its wait
  gadget.emplace();
  ASSERT_TRUE(gadget->ok());
  EXPECT_EQ(finish(opened) & (EV_DSR | EV_RLSD), DWORD{EV_DSR | EV_RLSD}) << "when it opened";

  auto bytes = wait_for(EV_RXCHAR);
  ASSERT_TRUE(gadget->Write("gurivo acm"));
  EXPECT_EQ(finish(bytes) & EV_RXCHAR, DWORD{EV_RXCHAR});
  COMSTAT stat{};
  EXPECT_TRUE(Wire::WaitFor([&] {
    ClearCommError(h_, nullptr, &stat);
    return stat.cbInQue == 10;
  })) << stat.cbInQue;

  auto closed = wait_for(EV_DSR | EV_RLSD);
  std::this_thread::sleep_for(200ms);
  gadget.reset();
  EXPECT_EQ(finish(closed) & (EV_DSR | EV_RLSD), DWORD{EV_DSR | EV_RLSD}) << "when it closed";
}

// The component on cdc-acm: the four combinations the panel's commands drive (Up both lines,
// Left DTR, Right RTS, Stop none), both lines low after Open, and dropped by Close.
TEST(AcmComponent, LinesFollowTheCommandsAndCloseDropsThem) {
  ASSERT_TRUE(gurivo::uart::WaitForPath(kGuestAcm, 60s)) << "no cdc-acm port";
  Trs232c rs{nullptr};
  rs.portname = kGuestAcm;
  ASSERT_TRUE(rs.Open());
  EXPECT_TRUE(WaitGadgetLines(false, false));
  const struct {
    const char* command;
    bool dtr, rts;
  } steps[] = {{"Up", true, true},
               {"Left", true, false},
               {"Right", false, true},
               {"Stop", false, false},
               {"Up", true, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    ASSERT_TRUE(rs.SetDTR(s.dtr));
    ASSERT_TRUE(rs.SetRTS(s.rts));
    EXPECT_TRUE(WaitGadgetLines(s.dtr, s.rts));
  }
  ASSERT_TRUE(rs.Close());
  EXPECT_TRUE(WaitGadgetLines(false, false)) << "closing drops both lines";
  EXPECT_TRUE(rs.Open()) << "the port is free again";
  rs.Close();
}

}  // namespace
