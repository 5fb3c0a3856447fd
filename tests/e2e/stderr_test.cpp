// What the program says on stderr when a name it prints holds control characters, and when a line
// call times out in the driver; and how long ending takes while such a call hangs.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testing/e2e/modem_log.h"
#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The bytes a terminal acts on: C0 controls but the line break, and DEL.
::testing::AssertionResult NoControlBytes(const std::string& text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n') || b == 0x7F)
      return ::testing::AssertionFailure() << "byte " << int{b} << " in: " << text;
  }
  return ::testing::AssertionSuccess();
}

// The program started through a link whose name retitles a terminal: ESC ] 0 ; ... BEL.
class LinkedNameTest : public PanelTest {
 protected:
  std::vector<std::string> Wrapper() const override {
    return {"/bin/bash", "-c", "exec -a $'gur\\e]0;owned\\aivo' \"$0\""};
  }
};

TEST_F(LinkedNameTest, ItsNameIsWrittenOutInFailureLines) {
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start());  // no serial node at all in the sandbox
  ClickAt(panel::kOnOpen);
  ASSERT_TRUE(WaitUntil([&] {
    return program_->ErrorOutput().find("cannot open COM1") != std::string::npos;
  })) << program_->ErrorOutput();
  const std::string out = program_->ErrorOutput();
  EXPECT_THAT(out, HasSubstr("gur\\x1B]0;owned\\x07ivo: cannot open COM1 (/dev/ttyS0): "));
  EXPECT_TRUE(NoControlBytes(out));
}

TEST(DisplayName, ADisplayThatCannotBeReachedIsNamedWrittenOut) {
  if (const std::string why = EndToEndUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const RunResult r =
      e2e::Run({SandboxPath(), "--", GURIVO_BINARY},
               {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY=:9\x1b]0;owned\x07"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr(":9\\x1B]0;owned\\x07"));
  EXPECT_TRUE(NoControlBytes(r.output));
}

// An FTDI adapter whose control transfers time out makes each line call hang for 5 s and fail with
// ETIMEDOUT; here the line library does the same, for 3 s. The reason is the system's, and a
// request to end is answered once the call in progress has returned: the frame that made it makes
// no other (Up gives up after a failed raise; Stop, which drops both lines, drops the second only
// when not ending), and closing the port makes none.
class StalledLinesTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    env_.push_back("GURIVO_MODEMLINES_STALL=" + stall_file());
  }
  std::string stall_file() const { return folder_ / "stall"; }
  // The hung calls so far, and how many of them were for `bits` (TIOCM_DTR 2, TIOCM_RTS 4).
  int Stalls(unsigned bits = 0) {
    int n = 0;
    for (const LineCall& call : Lines())
      n += call.op == "STALL" && (bits == 0 || call.bits == bits);
    return n;
  }
  // Drives `command` with the pointer at `pointer` (the window showing `frame`, the lines at
  // `dtr` and `rts`) until the line calls hang, then asks the program to end while the first call
  // of a frame hangs; `frame_ends_with` is the line of the last call of a frame.
  void EndWhileACallHangs(const char* command, panel::Point pointer, const Image& frame, bool dtr,
                          bool rts, unsigned frame_ends_with, const std::string& reason) {
    constexpr auto kStall = std::chrono::milliseconds(3000);
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    MoveTo(pointer);
    ASSERT_TRUE(Drives(frame, dtr, rts));
    std::ofstream(stall_file()) << kStall.count();
    ASSERT_TRUE(WaitUntil([&] { return Stalls(frame_ends_with) >= 1; }, 15s))
        << "no line call hung";
    std::this_thread::sleep_for(500ms);  // inside the first call of the next frame: DTR's
    const int before = Stalls();
    const auto asked = std::chrono::steady_clock::now();
    program_->Terminate();
    const auto status = program_->WaitForExit(2 * kStall + 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(status.has_value()) << "still running " << took.count() << " ms after SIGTERM";
    RecordProperty(std::string("end_ms_") + command, std::to_string(took.count()));
    EXPECT_EQ(Describe(status), "exit status 0");
    EXPECT_LT(took, kStall + 1500ms) << "ending waited for more than the call in progress";
    EXPECT_EQ(Stalls(), before + 1) << "a line call made after the request to end";
    const std::string out = program_->ErrorOutput();
    EXPECT_THAT(out, HasSubstr(reason));
    EXPECT_THAT(out, Not(HasSubstr("SIGRTMIN+4")));
  }
  static constexpr unsigned kDtr = 0x002, kRts = 0x004;
};

TEST_F(StalledLinesTest, UpTimingOutGivesTheSystemsReasonAndEndingWaitsForTheCallAlone) {
  EndWhileACallHangs("Up", panel::kOnUp, pictures_->OpenUp(), true, true, kDtr,
                     "cannot raise DTR on COM1 (/dev/ttyS0): Connection timed out");
}

TEST_F(StalledLinesTest, StopTimingOutGivesTheSystemsReasonAndEndingWaitsForTheCallAlone) {
  EndWhileACallHangs("Stop", panel::kOnNothing, pictures_->Open(), false, false, kRts,
                     "cannot drop RTS on COM1 (/dev/ttyS0): Connection timed out");
}

}  // namespace
}  // namespace gurivo::e2e
