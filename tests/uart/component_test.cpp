// The component Trs232c on a real serial driver: the guest's COM1, a 16550A on the Linux 8250
// driver, its wire watched and driven from the host (testing/uart). Runs inside the rig's guest.
#include <gmock/gmock.h>
#include <sys/ioctl.h>

#include <chrono>
#include <thread>

#include "src/rs232c.h"
#include "testing/uart/wire.h"
#include "tests/component/component_fixture.h"

namespace {

using component_test::CallLog;
using gurivo::uart::Inputs;
using gurivo::uart::LineSetting;
using gurivo::uart::Wire;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class Component : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wire_.Available());
    wire_.SetInputs({});
    rs_.portname = "COM1";
  }
  void TearDown() override {
    rs_.Close();
    wire_.SetInputs({});
  }
  Wire wire_;
  Trs232c rs_{nullptr};
  CallLog log_;
};

TEST_F(Component, OpenLeavesTheConfiguredSettingsWithBothLinesLowAndLinesFollowCalls) {
  rs_.bps = 19200;
  rs_.charbit = 7;
  rs_.paritymode = "even";
  rs_.stopbit = "2";
  ASSERT_TRUE(rs_.Open());
  EXPECT_TRUE(Wire::WaitFor([&] {
    const auto s = wire_.Settings();
    return !s.empty() && s.back().speed == 19200 && s.back().bits == 7 && s.back().parity == 'E' &&
           s.back().stop == 2;
  })) << "the wire is not at 19200 7E2";
  EXPECT_TRUE(wire_.WaitLevels(false, false));

  const struct {
    bool dtr_call;
    bool level;
    bool dtr, rts;
  } steps[] = {{true, true, true, false},
               {false, true, true, true},
               {true, false, false, true},
               {false, false, false, false}};
  for (const auto& s : steps) {
    ASSERT_TRUE(s.dtr_call ? rs_.SetDTR(s.level) : rs_.SetRTS(s.level));
    EXPECT_TRUE(wire_.WaitLevels(s.dtr, s.rts)) << "dtr " << s.dtr << " rts " << s.rts;
  }
  ASSERT_TRUE(rs_.SetDTR(true));
  ASSERT_TRUE(rs_.SetRTS(true));
  ASSERT_TRUE(wire_.WaitLevels(true, true));
  ASSERT_TRUE(rs_.Close());
  EXPECT_TRUE(wire_.WaitLevels(false, false)) << "closing drops both lines";
  EXPECT_TRUE(rs_.Open()) << "the port is free again";
}

// Lines changed together on the wire reach the UART in one modem-status change, so one wake-up of
// the event thread dispatches them all, in the component's fixed order.
TEST_F(Component, ModemChangesOnTheWireCallTheirHandlersInOrder) {
  rs_.OnCTS = log_.Recorder("CTS");
  rs_.OnDSR = log_.Recorder("DSR");
  rs_.OnRING = log_.Recorder("RING");
  rs_.OnRLSD = log_.Recorder("RLSD");
  ASSERT_TRUE(rs_.Open());
  std::this_thread::sleep_for(200ms);  // the event thread is waiting
  wire_.SetInputs({.cts = true, .dsr = true, .dcd = true});
  ASSERT_TRUE(log_.WaitForCount(3));
  EXPECT_THAT(log_.Entries(), ElementsAre("CTS", "DSR", "RLSD"));

  wire_.SetInputs({.cts = true, .dsr = true, .ri = true, .dcd = true});
  std::this_thread::sleep_for(300ms);  // a ring starting is no event; its end is
  wire_.SetInputs({});
  ASSERT_TRUE(log_.WaitForCount(7));
  const auto all = log_.Entries();
  EXPECT_THAT(std::vector<std::string>(all.begin() + 3, all.end()),
              ElementsAre("CTS", "DSR", "RING", "RLSD"));
}

// A program that set its own disposition for SIGRTMIN+4 gets no modem helper: the 8250 then
// counts no modem change (nothing turns its modem-status interrupt on), and the inputs are
// sampled. A ring still calls OnRING once, at its end.
TEST_F(Component, WithoutTheModemHelperARingCallsOnRingOnce) {
  const gurivo::uart::ProgramTakesHelperSignal program;
  rs_.OnDSR = log_.Recorder("DSR");
  rs_.OnRING = log_.Recorder("RING");
  ASSERT_TRUE(rs_.Open());
  std::this_thread::sleep_for(200ms);
  wire_.SetInputs({.ri = true});
  std::this_thread::sleep_for(300ms);
  wire_.SetInputs({});
  EXPECT_TRUE(log_.WaitForCount(1)) << "OnRING was not called";
  wire_.SetInputs({.dsr = true});
  std::this_thread::sleep_for(300ms);
  wire_.SetInputs({});
  EXPECT_TRUE(log_.WaitForCount(3));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(log_.Entries(), ElementsAre("RING", "DSR", "DSR"));
  rs_.Close();
}

TEST_F(Component, ReceivedBytesCallOnPacketThenOnRxchar) {
  rs_.packetsize = 6;
  rs_.OnPACKET = log_.Recorder("PACKET");
  rs_.OnRXCHAR = log_.Recorder("RXCHAR");
  ASSERT_TRUE(rs_.Open());
  std::this_thread::sleep_for(200ms);
  wire_.Send("gurivo");
  ASSERT_TRUE(log_.WaitForCount(2));
  std::this_thread::sleep_for(200ms);
  // The six bytes may arrive in more than one piece; the packet handler runs once all are in.
  auto entries = log_.Entries();
  ASSERT_THAT(entries, ::testing::Contains("PACKET"));
  const auto packet = std::find(entries.begin(), entries.end(), "PACKET");
  ASSERT_NE(packet + 1, entries.end());
  EXPECT_EQ(*(packet + 1), "RXCHAR");
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "PACKET"), 1);
}

}  // namespace
