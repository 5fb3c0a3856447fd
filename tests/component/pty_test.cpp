// The component on a real pseudo-terminal: the settings Open leaves on the line, read back from the
// master end, and the line calls, which a pty has no lines for.
#include <gtest/gtest.h>

#include "src/rs232c.h"
#include "testing/pty.h"

namespace component_test {
namespace {

using gurivo::test::LineSettings;

class PtyTest : public ::testing::Test {
 protected:
  gurivo::test::Pty pty_{gurivo::test::Pty::Slave::HeldOpen};
};

TEST_F(PtyTest, OpenSetsNineSixHundredEightNoneOneWithoutFlowControl) {
  // Start from settings that differ in every respect a pty keeps.
  LineSettings before;
  before.output_speed = before.input_speed = 19200;
  before.data_bits = 8;
  before.two_stop_bits = true;
  before.rts_cts = true;
  before.xon_xoff = true;
  pty_.WriteSettings(before);
  ASSERT_EQ(pty_.ReadSettings(), before);

  Trs232c rs(nullptr);
  rs.portname = pty_.slave_path();
  ASSERT_TRUE(rs.Open());
  const LineSettings now = pty_.ReadSettings();
  EXPECT_EQ(now.output_speed, 9600u);
  EXPECT_EQ(now.input_speed, 9600u);
  EXPECT_EQ(now.data_bits, 8);
  EXPECT_FALSE(now.parity);
  EXPECT_FALSE(now.two_stop_bits);
  EXPECT_FALSE(now.rts_cts);
  EXPECT_FALSE(now.xon_xoff);

  EXPECT_FALSE(rs.SetDTR(true)) << "a pty has no modem lines";
  EXPECT_FALSE(rs.SetRTS(true));
  EXPECT_TRUE(rs.Close());
  EXPECT_TRUE(rs.Open()) << "Close released the device";
}

}  // namespace
}  // namespace component_test
