// The panel on a display reached over a slow link that buffers what it is given, as an ssh
// forwarding does: uncovering the window must cost the link a few requests, not the picture again,
// so the program keeps driving through it.
#include "testing/e2e/relay.h"
#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

constexpr std::int64_t kLinkBitsPerSecond = 256'000;

class SlowLinkTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    relay_ = Relay::Start(server_->display_name(), kLinkBitsPerSecond / 8, true, &why);
    if (!relay_) GTEST_SKIP() << why;
  }
  std::string ProgramDisplay() const override { return relay_->display_name(); }

  // Starts gurivo through the link, waits for its first picture (18 s of pixels at this rate),
  // opens the port and latches Up.
  void StartAndDriveUp() {
    CopyPictures();
    ASSERT_NO_FATAL_FAILURE(Start(pty_.slave_path(), true));
    constexpr std::int64_t kPanelBytes = std::int64_t{panel::kWidth} * panel::kHeight * 4;
    const auto start_limit = std::chrono::seconds(10 + 2 * kPanelBytes * 8 / kLinkBitsPerSecond);
    ASSERT_TRUE(WaitUntil([&] { return x_->Capture(window_) == pictures_->Closed(); },
                          std::chrono::duration_cast<std::chrono::milliseconds>(start_limit)))
        << "the first picture did not arrive over the link";
    ClickAt(panel::kOnOpen);
    ASSERT_TRUE(Shows(pictures_->Open())) << "clicking the open button did not open the port";
    x_->PressKey("Up");
    ASSERT_TRUE(Drives(pictures_->OpenUp(), true, true));
  }

  std::unique_ptr<Relay> relay_;
};

// Covering the whole panel and taking the cover away while Up drives: the program answers from the
// server's copy of its window, so the bytes it sends stay a few requests, the display's answers
// are not held up behind a picture, and the device goes on driving.
TEST_F(SlowLinkTest, UncoveringTheWholePanelKeepsDrivingAndCostsAFewRequests) {
  ASSERT_NO_FATAL_FAILURE(StartAndDriveUp());
  const WindowId cover = x_->ShowPlainWindow(x_->GetGeometry(window_), 0xFF00FF);
  ASSERT_TRUE(WaitUntil([&] { return x_->Capture(window_) != pictures_->OpenUp(); }))
      << "the covering window did not cover the panel";
  std::this_thread::sleep_for(300ms);
  const std::int64_t before = relay_->to_server();
  x_->Unmap(cover);
  EXPECT_TRUE(Shows(pictures_->OpenUp())) << "the panel did not come back";
  // Beyond the time the display has to answer a question, with a second to spare.
  std::this_thread::sleep_for(4s);
  const std::int64_t sent = relay_->to_server() - before;

  ASSERT_TRUE(program_->running()) << "gurivo ended: " << Describe(program_->WaitForExit(0ms));
  EXPECT_FALSE(pty_.SlaveIsFree()) << "the port was let go";
  EXPECT_TRUE(Drives(pictures_->OpenUp(), true, true));
  // An uncover is a CopyArea or two; the rest is the display's questions over 4 s. The picture
  // itself is 576,000 bytes.
  EXPECT_LT(sent, 2000) << "uncovering the panel sent " << sent << " bytes";
  RecordProperty("uncover_bytes", std::to_string(sent));
}

}  // namespace
}  // namespace gurivo::e2e
