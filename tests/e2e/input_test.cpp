// Pointer input at the edges of what the panel means: the pointer leaving the window, presses
// close together in time and place, and clicks that come when the program cannot take them at
// once.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

// A command the pointer gives by resting on an arrow.
struct Command {
  panel::Point at;
  Image (PanelPictures::*frame)() const;
  bool dtr, rts;
};
constexpr Command kUp{panel::kOnUp, &PanelPictures::OpenUp, true, true};
constexpr Command kRight{panel::kOnRight, &PanelPictures::OpenRight, false, true};

struct Leaving {
  const char* name;
  Command rest;                    // where the pointer rests first
  std::vector<panel::Point> path;  // then each move in turn, the last one outside the window
  bool button_held;                // pressed at `rest` and held until the end
  bool dtr, rts;                   // what the lines must stay at afterwards
};

void PrintTo(const Leaving& c, std::ostream* out) {
  *out << c.name;
}

class PointerLeaving : public PortTest, public ::testing::WithParamInterface<Leaving> {};

// Without a button the last position inside keeps its command; a drag carries the pointer
// outside, where no arrow is.
TEST_P(PointerLeaving, LastPositionInsideDecides) {
  const Leaving& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  MoveTo(c.rest.at);
  ASSERT_TRUE(Drives((pictures_.get()->*c.rest.frame)(), c.rest.dtr, c.rest.rts));
  if (c.button_held) x_->PressButton();  // pressed on the arrow, held
  for (const panel::Point& p : c.path) {
    MoveTo(p);
    std::this_thread::sleep_for(c.path.size() > 1 ? 150ms : 0ms);
  }
  const std::int64_t left = MonotonicNs();
  std::this_thread::sleep_for(600ms);
  const auto calls = Lines();
  if (c.button_held) x_->ReleaseButton();

  // Every frame re-sends the command in force; from a few frames after leaving, all must agree.
  int after = 0;
  for (const LineCall& call : calls) {
    if (call.ns < left + 250'000'000) continue;
    ++after;
    EXPECT_TRUE(call.dtr == c.dtr && call.rts == c.rts)
        << "after leaving, a " << call.op << " call left DTR " << call.dtr << " RTS " << call.rts
        << " where DTR " << c.dtr << " RTS " << c.rts << " was wanted";
    if (HasFailure()) break;
  }
  if (!HasFailure()) {
    EXPECT_GE(after, 2) << "the command was not re-sent after the pointer left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PointerLeaving,
    ::testing::Values(
        Leaving{"JumpPastTheLeftEdgeFromUp", kUp, {{-50, 225}}, false, true, true},
        Leaving{"JumpPastTheTopEdgeFromUp", kUp, {{151, -30}}, false, true, true},
        Leaving{"JumpPastTheRightEdgeFromRight", kRight, {{350, 275}}, false, false, true},
        // Slowly, the pointer crosses the empty panel (Stop) before it leaves.
        Leaving{"SlowlyOverTheEmptyPanelFromUp",
                kUp,
                {{100, 225}, {60, 225}, {20, 225}, {2, 225}, {-50, 225}},
                false,
                false,
                false},
        Leaving{"DraggedOutFromUp", kUp, {{-50, 225}}, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two presses in a row, the second one at `second` after `gap`, then released at `release`.
struct Presses {
  const char* name;
  panel::Point first;
  std::chrono::milliseconds gap;
  panel::Point second;
  panel::Point release;
  bool open_after;
};

void PrintTo(const Presses& c, std::ostream* out) {
  *out << c.name;
}

class DoubleClick : public PortTest, public ::testing::WithParamInterface<Presses> {};

// A double click is two presses within 2 px and 500 ms; its second press gives no click. Its
// effect shows where the second press is dragged onto the close button before its release.
TEST_P(DoubleClick, OnlyPressesCloseInPlaceAndTimeAreOne) {
  const Presses& c = GetParam();
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start(pty_.slave_path(), true));
  ASSERT_TRUE(Shows(pictures_->Closed()));
  ClickAt(c.first);
  std::this_thread::sleep_for(c.gap);
  MoveTo(c.second);
  x_->PressButton();
  MoveTo(c.release);
  x_->ReleaseButton();

  const Image expected = c.open_after ? pictures_->Open() : pictures_->Closed();
  EXPECT_TRUE(Shows(expected));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Describe(Compare(expected, x_->Capture(window_))), "equal")
      << "the port should end " << (c.open_after ? "open" : "closed");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleClick,
    ::testing::Values(
        // Just left of the open button, then on it 5 px further right at once.
        Presses{"NearMissLeftThenOnOpen", {168, 364}, 0ms, {173, 364}, {173, 364}, true},
        // Just below it, between the buttons, then on it 5 px higher at once.
        Presses{"NearMissBelowThenOnOpen", {230, 382}, 0ms, {230, 377}, {230, 377}, true},
        Presses{"SecondPress2PxAwayIsNoClick", {230, 377}, 0ms, {232, 379}, {230, 399}, true},
        Presses{"SecondPressAfter600MsIsAClick", {230, 377}, 600ms, {230, 377}, {230, 399}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A click counts whenever it comes: before the program has drawn anything, while it is stopped (the
// press and its release are then read together), and while a line call hangs in the driver.
class InputTiming : public PortTest {
 protected:
  // The state /proc gives `pid` ('T' stopped, 'S' sleeping...).
  static char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
  }
};

TEST_F(InputTiming, OpenClickedTheMomentTheWindowIsViewableOpens) {
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start(pty_.slave_path(), true));
  ClickAt(panel::kOnOpen);
  EXPECT_TRUE(Shows(pictures_->Open()));
}

TEST_F(InputTiming, OpenClickedWhileTheProgramIsStoppedOpensWhenItContinues) {
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start(pty_.slave_path(), true));
  ASSERT_TRUE(Shows(pictures_->Closed()));
  const pid_t pid = ProgramPid();
  kill(pid, SIGSTOP);
  ASSERT_TRUE(WaitUntil([&] { return ProcessState(pid) == 'T'; }, 2s)) << "SIGSTOP did not stop it";
  ClickAt(panel::kOnOpen);
  kill(pid, SIGCONT);
  EXPECT_TRUE(Shows(pictures_->Open()));
}

TEST_F(InputTiming, CloseClickedWhileALineCallHangsClosesThePortOnceItReturns) {
  const std::string stall = folder_ / "stall";
  env_.push_back("GURIVO_MODEMLINES_STALL=" + stall);
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  MoveTo(panel::kOnUp);
  ASSERT_TRUE(Drives(pictures_->OpenUp(), true, true));
  std::ofstream(stall) << 1500;
  auto stalls = [&] {
    int n = 0;
    for (const LineCall& call : Lines()) n += call.op == "STALL";
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return stalls() >= 1; })) << "no line call hung";
  std::this_thread::sleep_for(300ms);  // inside the next frame's first call
  ClickAt(panel::kOnClose);
  std::filesystem::remove(stall);
  EXPECT_TRUE(WaitUntil([&] { return pty_.SlaveIsFree(); })) << "the port was not closed";
  EXPECT_TRUE(Shows(pictures_->Closed()));
}

}  // namespace
}  // namespace gurivo::e2e
