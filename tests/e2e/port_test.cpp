// The port button and the drive commands of the built program, with a pty bound at /dev/ttyS0 as
// COM1 and the modem-line library watching DTR and RTS; and the error lamp when there is no port,
// when the port has no modem lines, and when it goes away while open.
#include "tests/e2e/panel_test.h"

#include <gmock/gmock.h>

namespace gurivo::e2e {
namespace {

TEST_F(PortTest, OpenButtonOpensThePortAt9600EightNoneOneWithoutFlowControl) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  const test::LineSettings s = pty_.ReadSettings();
  EXPECT_EQ(s.output_speed, 9600u);
  EXPECT_EQ(s.input_speed, 9600u);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_FALSE(s.parity);
  EXPECT_FALSE(s.two_stop_bits);
  EXPECT_FALSE(s.rts_cts);
  EXPECT_FALSE(s.xon_xoff);
  EXPECT_FALSE(pty_.SlaveIsFree()) << "the open port must be held exclusively";
}

TEST_F(PortTest, PointerRestingOnEachArrowDrivesTheLines) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  struct Step {
    const char* where;
    panel::Point at;
    Image frame;
    bool dtr, rts;
  };
  const Step steps[] = {
      {"the Left arrow", panel::kOnLeft, pictures_->OpenLeft(), true, false},
      {"the Up arrow", panel::kOnUp, pictures_->OpenUp(), true, true},
      {"no arrow", panel::kOnNothing, pictures_->Open(), false, false},
      {"the Right arrow", panel::kOnRight, pictures_->OpenRight(), false, true},
      {"the border between Left and Up", {130, 275}, pictures_->Open(), false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.where);
    MoveTo(step.at);
    EXPECT_TRUE(Drives(step.frame, step.dtr, step.rts));
  }

  // From Left to Right the raised line goes up before the other drops: never both low between.
  MoveTo(panel::kOnLeft);
  ASSERT_TRUE(Drives(pictures_->OpenLeft(), true, false));
  const std::size_t before = Lines().size();
  MoveTo(panel::kOnRight);
  ASSERT_TRUE(Drives(pictures_->OpenRight(), false, true));
  const auto calls = Lines();
  for (std::size_t i = before; i < calls.size(); ++i) {
    if (calls[i].dtr && !calls[i].rts) continue;
    EXPECT_TRUE(calls[i].dtr && calls[i].rts)
        << "the first change after Left was " << calls[i].op << " to DTR " << calls[i].dtr
        << " RTS " << calls[i].rts;
    break;
  }

  // The command is issued again in every frame while the pointer rests.
  const std::size_t resting = Lines().size();
  EXPECT_TRUE(WaitUntil([&] { return Lines().size() >= resting + 6; }))
      << "resting on an arrow should repeat its line calls frame after frame";
}

TEST_F(PortTest, ArrowKeysLatchOverThePointerUntilAnotherKey) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  MoveTo(panel::kOnRight);
  ASSERT_TRUE(Drives(pictures_->OpenRight(), false, true));

  x_->PressKey("Left");
  EXPECT_TRUE(Drives(pictures_->OpenLeft(), true, false));
  MoveTo(panel::kOnUp);  // the pointer no longer decides
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(Drives(pictures_->OpenLeft(), true, false));

  x_->PressKey("Right");
  EXPECT_TRUE(Drives(pictures_->OpenRight(), false, true));
  x_->PressKey("Up");
  EXPECT_TRUE(Drives(pictures_->OpenUp(), true, true));
  MoveTo(panel::kOnLeft);
  x_->PressKey("Down");  // hands control back to the pointer, now on Left
  EXPECT_TRUE(Drives(pictures_->OpenLeft(), true, false));
  x_->PressKey("Right");
  EXPECT_TRUE(Drives(pictures_->OpenRight(), false, true));
  x_->PressKey("a");  // any other key does too
  EXPECT_TRUE(Drives(pictures_->OpenLeft(), true, false));
}

TEST_F(PortTest, OpeningHandsControlToThePointerWhateverKeyCameBefore) {
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start(pty_.slave_path(), true));
  ASSERT_TRUE(Shows(pictures_->Closed()));
  x_->PressKey("Up");
  ClickAt(panel::kOnOpen);
  EXPECT_TRUE(Drives(pictures_->Open(), false, false));
}

TEST_F(PortTest, CloseButtonClosesAndFreesThePort) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  ASSERT_FALSE(pty_.SlaveIsFree());
  ClickAt(panel::kOnClose);
  EXPECT_TRUE(Shows(pictures_->Closed()));
  EXPECT_TRUE(WaitUntil([&] { return pty_.SlaveIsFree(); }))
      << "the port is still held after the close button";

  // And it opens again.
  ClickAt(panel::kOnOpen);
  EXPECT_TRUE(Shows(pictures_->Open()));
}

TEST_F(PortTest, ClosingTheWindowWithThePortOpenEndsNormally) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  MoveTo(panel::kOnUp);
  ASSERT_TRUE(Drives(pictures_->OpenUp(), true, true));
  x_->RequestClose(window_);
  const auto status = program_->WaitForExit(kPatience);
  if (!status) FAIL() << "gurivo did not end";
  EXPECT_EQ(*status, 0) << Describe(*status);
  EXPECT_TRUE(pty_.SlaveIsFree());
}

using NoPortTest = PanelTest;

TEST_F(NoPortTest, OpenWithoutAPortBlinksTheErrorLampOnceAndStaysClosed) {
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start());  // no serial node at all in the sandbox
  ASSERT_TRUE(Shows(pictures_->Closed()));
  ClickAt(panel::kOnOpen);
  const Blinking b = WatchErrorLamp(pictures_->Closed(), 20s);
  EXPECT_EQ(b.other_frames, 0) << "the panel left its closed look: " << b.other;
  ASSERT_TRUE(b.ended) << "the error lamp " << (b.lit_phases ? "never stopped" : "never lit");
  // Four lit phases of three frames, 2.1 s in all; a busy machine may hide a dark phase from us.
  EXPECT_GE(b.lit_phases, 2);
  EXPECT_LE(b.lit_phases, 4);
  EXPECT_GE(b.span_s(), 1.2) << "the blink was too short";
  RecordProperty("blink_span_s", std::to_string(b.span_s()));
  // The reason names the ports this machine has (the sandbox hides their nodes, not sysfs).
  EXPECT_THAT(program_->ErrorOutput(),
              ::testing::HasSubstr("gurivo: cannot open COM1 (/dev/ttyS0): No such file or "
                                   "directory; "));
  EXPECT_THAT(program_->ErrorOutput(), ::testing::ContainsRegex("(serial ports here: /dev/[^ ]+.*; "
                                                                "start (it|one) as: gurivo /dev/|"
                                                                "no serial port here)"));
}

// --list-ports prints the machine's ports (here the host's, whose nodes the sandbox hides) and
// exits 0 without a display.
TEST(ListPortsTest, ListsThePortsAndExitsWithoutADisplay) {
  if (const std::string why = EndToEndUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const RunResult r = e2e::Run({SandboxPath(), "--", GURIVO_BINARY, "--list-ports"},
                               {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::ContainsRegex("^(/dev/[^ :]+: |no serial port found\n$)"));
}

TEST_F(PortTest, LineCallsFailingOnABarePtyKeepTheLampBlinkingWhileAnArrowIsSelected) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(/*modem_lines=*/false));
  MoveTo(panel::kOnUp);
  // The arrow lights; the DTR lamp does not, since raising DTR failed.
  const Image up_failing = pictures_->Open({panel::kUpArrow});
  ASSERT_TRUE(WaitUntil([&] {
    const Image shot = x_->Capture(window_);
    return shot == up_failing || shot == pictures_->WithError(up_failing);
  })) << "resting on Up should light the Up arrow but not the DTR lamp";
  const Blinking going = WatchErrorLamp(up_failing, 4s, 4s);
  EXPECT_EQ(going.other_frames, 0) << going.other;
  EXPECT_FALSE(going.ended);
  EXPECT_GE(going.lit_phases, 5) << "one error blinks four times; it must keep going";
  EXPECT_GE(going.span_s(), 2.5);

  MoveTo(panel::kOnNothing);  // Stop ignores its results: the lamp finishes and stops
  const Blinking stopping = WatchErrorLamp(pictures_->Open(), 20s);
  EXPECT_TRUE(stopping.ended || stopping.lit_phases == 0) << "the lamp kept blinking under Stop";
}

TEST_F(PortTest, PortVanishingWhileOpenBlinksTheLampAndCloseStillAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  x_->PressKey("Up");
  ASSERT_TRUE(Drives(pictures_->OpenUp(), true, true));

  pty_.CloseMaster();  // the adapter is unplugged
  EXPECT_TRUE(Shows(pictures_->WithError(pictures_->Open({panel::kUpArrow}))))
      << "the failing Up command should show its arrow and the error lamp, no DTR lamp";

  ClickAt(panel::kOnClose);
  Image shot;
  EXPECT_TRUE(WaitUntil([&] {
    shot = x_->Capture(window_);
    return shot == pictures_->Closed() || shot == pictures_->WithError(pictures_->Closed());
  })) << "the close button did not close the panel: "
      << Describe(Compare(pictures_->Closed(), shot));

  const auto status = Terminate();
  if (!status) FAIL() << "gurivo did not end";
  EXPECT_EQ(*status, 0) << Describe(*status);
}

}  // namespace
}  // namespace gurivo::e2e
