// The component Trs232c on a USB serial adapter: the ftdi_sio driver with QEMU's usb-serial (an
// FT232B), its wire watched and driven from the host (testing/uart). Runs inside the rig's ftdi
// guest, in the same program as the layer's adapter suite. Every input change is followed by one
// byte, which carries it to the driver (a real FT232 reports its inputs every 16 ms).
#include <gmock/gmock.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/rs232c.h"
#include "testing/uart/wire.h"
#include "tests/component/component_fixture.h"

namespace {

using component_test::CallLog;
using gurivo::uart::Inputs;
using gurivo::uart::kGuestFtdi;
using gurivo::uart::Wire;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class AdapterComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wire_.Available());
    ASSERT_TRUE(gurivo::uart::WaitForPath(kGuestFtdi, 60s)) << "no adapter";
    wire_.SetInputs({});
    rs_.portname = kGuestFtdi;
  }
  void TearDown() override {
    rs_.Close();
    wire_.SetInputs({});
  }
  void SetInputs(const Inputs& in) {
    // The emulator reads the inputs when it passes the byte on, after they were set.
    wire_.SetInputs(in);
    wire_.Send(std::string(1, '\0'));
  }
  Wire wire_;
  Trs232c rs_{nullptr};
  CallLog log_;
};

TEST_F(AdapterComponent, OpenLeavesBothLinesLowLinesFollowCallsAndCloseDropsThem) {
  rs_.bps = 19200;
  ASSERT_TRUE(rs_.Open());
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

// Lines changed together reach the driver in one status report, so one wake-up of the event
// thread dispatches them all, in the component's fixed order; a ring is one OnRING, at its end.
TEST_F(AdapterComponent, ModemChangesCallTheirHandlersInOrderAndARingOnce) {
  rs_.OnCTS = log_.Recorder("CTS");
  rs_.OnDSR = log_.Recorder("DSR");
  rs_.OnRING = log_.Recorder("RING");
  rs_.OnRLSD = log_.Recorder("RLSD");
  ASSERT_TRUE(rs_.Open());
  std::this_thread::sleep_for(300ms);  // the event thread is waiting
  SetInputs({.cts = true, .dsr = true, .dcd = true});
  ASSERT_TRUE(log_.WaitForCount(3));
  EXPECT_THAT(log_.Entries(), ElementsAre("CTS", "DSR", "RLSD"));

  SetInputs({.cts = true, .dsr = true, .ri = true, .dcd = true});  // a ring starting is no event
  std::this_thread::sleep_for(300ms);
  SetInputs({});
  ASSERT_TRUE(log_.WaitForCount(7));
  // A later report comes after anything the ring's edges still owed.
  SetInputs({.dsr = true});
  ASSERT_TRUE(log_.WaitForCount(8));
  const auto all = log_.Entries();
  EXPECT_THAT(std::vector<std::string>(all.begin() + 3, all.end()),
              ElementsAre("CTS", "DSR", "RING", "RLSD", "DSR"));
}

}  // namespace
