// The component on a real pseudo-terminal: the settings Open leaves on the line, read back from the
// master end, and the line calls, which a pty has no lines for.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include "src/rs232c.h"
#include "tests/component/pty_termios.h"

namespace component_test {
namespace {

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    char path[PATH_MAX];
    ASSERT_EQ(ttyname_r(slave_, path, sizeof path), 0);
    path_ = path;
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  int master_ = -1, slave_ = -1;
  std::string path_;
};

TEST_F(PtyTest, OpenSetsNineSixHundredEightNoneOneWithoutFlowControl) {
  // Start from settings that differ in every respect a pty keeps.
  LineSettings before;
  before.out_speed = before.in_speed = 19200;
  before.data_bits = 8;
  before.two_stop_bits = true;
  before.rts_cts = true;
  before.xon_xoff = true;
  ASSERT_TRUE(WriteLineSettings(slave_, before));

  Trs232c rs(nullptr);
  rs.portname = path_;
  ASSERT_TRUE(rs.Open());
  LineSettings now;
  ASSERT_TRUE(ReadLineSettings(master_, now));
  EXPECT_EQ(now.out_speed, 9600u);
  EXPECT_EQ(now.in_speed, 9600u);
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
