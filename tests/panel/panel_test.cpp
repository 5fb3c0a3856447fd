// The control window composed in-process, frame by frame, on a simulated COM1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/vcl/bmp.h"
#include "platform/vcl/screen.h"
#include "tests/panel/panel_fixture.h"

namespace gurivo::test {
// Line changes print as DTR+ / RTS- in failure messages.
void PrintTo(const LineChange& c, std::ostream* os) {
  *os << (c.line == LineChange::DTR ? "DTR" : "RTS") << (c.level ? "+" : "-");
}
}  // namespace gurivo::test

namespace panel_test {
namespace {

using gurivo::test::LineChange;
using gurivo::test::SerialCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Lines = std::vector<LineChange>;
const LineChange DtrUp{LineChange::DTR, true}, DtrDown{LineChange::DTR, false},
    RtsUp{LineChange::RTS, true}, RtsDown{LineChange::RTS, false};

class Panel : public PanelTest {
 protected:
  void OpenPort() {
    ClickAt(200, 360);
    ASSERT_TRUE(Unit1::PortOpened);
    ASSERT_TRUE(port_->IsOpen());
    port_->ClearHistory();
  }
  // The lines switched by the next frame.
  Lines NextFrameLines() {
    port_->ClearHistory();
    EXPECT_TRUE(Frame());
    return port_->LineHistory();
  }
  // One character a frame: '1' where the error lamp was lit.
  std::string Pattern(int frames) {
    std::string p;
    for (int i = 0; i < frames; ++i) {
      EXPECT_TRUE(Frame());
      p += Lit(Unit1::ErrorLamp) ? '1' : '0';
    }
    return p;
  }
};

TEST_F(Panel, FirstFrameComesAtOnceWithOnlyTheOpenButtonLit) {
  CreateWindow();
  EXPECT_TRUE(Idle());
  EXPECT_THAT(LitRegions(), ElementsAre("OpenButton"));
  EXPECT_THAT(error_boxes_, IsEmpty());
  EXPECT_THAT(port_->Calls(), IsEmpty());
}

TEST_F(Panel, FramesAreMoreThanAHundredMillisecondsApartAcrossTheWrap) {
  for (std::uint32_t start : {5'000'000u, 0xFFFFFFFFu - 30u}) {
    SCOPED_TRACE(start);
    now_ = start;
    Unit1::LastFrameTick = 0;
    Unit1::FrameReady = false;
    if (form_ == nullptr) CreateWindow();
    ASSERT_TRUE(Idle());
    EXPECT_FALSE(Idle()) << "the call after a frame restarts the reference time";
    now_ += 100;
    EXPECT_FALSE(Idle()) << "exactly 100 ms is not enough";
    now_ += 1;
    EXPECT_TRUE(Idle());
  }
}

TEST_F(Panel, WhileClosedKeysAndPointerTouchNoLine) {
  CreateWindow();
  for (std::uint16_t key : {vcl::VK_LEFT, vcl::VK_UP, vcl::VK_RIGHT}) {
    Key(key);
    MoveTo(150, 225);  // on the Up arrow
    ASSERT_TRUE(Frame());
    EXPECT_THAT(LitRegions(), ElementsAre("OpenButton"));
  }
  EXPECT_THAT(port_->Calls(), IsEmpty());
}

TEST_F(Panel, OneErrorBlinksTwentyOneFramesAndTheNextStartsInTheOtherPhase) {
  port_.reset();  // no COM1: opening fails
  CreateWindow();
  ClickAt(200, 360);
  ASSERT_TRUE(Unit1::ErrorActive);
  EXPECT_FALSE(Unit1::PortOpened);
  // Raising the error again while it blinks neither restarts nor extends it.
  std::string first = Pattern(5);
  ClickAt(200, 360);
  first += Pattern(19);
  EXPECT_EQ(first,
            "000111000111000111000"
            "000");
  EXPECT_FALSE(Unit1::ErrorActive);

  ClickAt(200, 360);
  EXPECT_EQ(Pattern(24),
            "111000111000111000111"
            "000");
  EXPECT_THAT(LitRegions(), ElementsAre("OpenButton"));
}

// At rest (the port closed, no error blinking, and the frame shown says so) the handler lets the
// loop wait for input; any change not yet shown, an open port or a blinking lamp keeps it going,
// and after a long rest the next frame is due at once.
TEST_F(Panel, RestsOnlyWhileTheFrameShownIsClosedAndDark) {
  CreateWindow();
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(Rests()) << "the frame just drawn";
  EXPECT_FALSE(Idle());
  EXPECT_TRUE(Rests());
  Key(vcl::VK_UP);
  MoveTo(150, 225);  // keys and the pointer change nothing while closed
  EXPECT_FALSE(Idle());
  EXPECT_TRUE(Rests());
  now_ += 60'000;
  EXPECT_TRUE(Idle()) << "input after a long rest gets its frame at once";
  EXPECT_FALSE(Idle());
  EXPECT_TRUE(Rests());

  // Open: every frame is needed (the lines are driven once a frame).
  OpenPort();
  EXPECT_FALSE(Idle());
  EXPECT_FALSE(Rests()) << "the open port is not shown yet";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Frame());
    EXPECT_FALSE(Rests());
  }
  ClickAt(200, 395);  // close
  ASSERT_FALSE(Unit1::PortOpened);
  EXPECT_FALSE(Idle());
  EXPECT_FALSE(Rests()) << "the closed port is not shown yet";
  ASSERT_TRUE(Frame());
  EXPECT_TRUE(Rests());
  EXPECT_THAT(LitRegions(), ElementsAre("OpenButton"));

  // Two failed opens: the second error ends in a lit phase; rest comes only after the dark frame
  // that follows it.
  port_.reset();
  for (int error = 0; error < 2; ++error) {
    SCOPED_TRACE(error);
    ClickAt(200, 360);
    ASSERT_TRUE(Unit1::ErrorActive);
    for (int i = 0; i < 21; ++i) {
      ASSERT_TRUE(Frame());
      EXPECT_FALSE(Rests()) << "frame " << i;
    }
    ASSERT_FALSE(Unit1::ErrorActive);
    ASSERT_TRUE(Frame());
    EXPECT_TRUE(Rests());
    EXPECT_FALSE(Lit(Unit1::ErrorLamp));
  }
}

TEST_F(Panel, PicturesOfOtherSizesAreCutOffOrLeaveTheFrameAsItWas) {
  WriteBmp(dir_ / "back.bmp", 400, 600, &BaseColour);
  CreateWindow();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Shown(299, 479), BaseColour(299, 479));
  EXPECT_EQ(Shown(10, 10), BaseColour(10, 10));
  delete form_;
  form_ = nullptr;

  WriteBmp(dir_ / "back.bmp", 200, 200, &BaseColour);
  CreateWindow();
  ASSERT_TRUE(Frame());
  EXPECT_EQ(Shown(100, 100), BaseColour(100, 100));
  EXPECT_EQ(Shown(250, 100), vcl::clWhite) << "uncovered part keeps the first frame's white";
  EXPECT_TRUE(Lit(Unit1::OpenButton));
}

struct BadPicture {
  const char* file;
  std::string contents;  // empty: the file is missing
  std::string message;   // {dir} stands for the scratch folder
};

TEST_F(Panel, EachPictureErrorShowsOneBoxAndNoFrameFollows) {
  const BadPicture cases[] = {
      {"back.bmp", "", "Cannot open file \"{dir}/back.bmp\": No such file or directory"},
      {"back.bmp", "GIF89a not a bitmap at all, long enough for headers...........",
       "\"back.bmp\" is not a valid bitmap"},
      {"backpart.bmp", std::string("BM\x10\0\0\0", 6),
       "\"backpart.bmp\" is too short to be a bitmap"},
  };
  for (const BadPicture& c : cases) {
    SCOPED_TRACE(c.message);
    WriteBmp(dir_ / "back.bmp", 300, 480, &BaseColour);
    WriteBmp(dir_ / "backpart.bmp", 300, 480, &LitColour);
    if (c.contents.empty()) {
      std::filesystem::remove(dir_ / c.file);
    } else {
      std::ofstream(dir_ / c.file, std::ios::binary) << c.contents;
    }
    error_boxes_.clear();
    delete form_;
    form_ = nullptr;
    vcl::Application->OnIdle = nullptr;
    CreateWindow();

    std::string expected = c.message;
    if (auto at = expected.find("{dir}"); at != std::string::npos) {
      expected.replace(at, 5, std::filesystem::canonical(dir_).string());
    }
    EXPECT_THAT(error_boxes_, ElementsAre(expected));
    EXPECT_FALSE(vcl::Application->OnIdle) << "no idle handler, so no frame and no line call";
    // The port button still answers clicks.
    ClickAt(200, 360);
    EXPECT_TRUE(port_->IsOpen());
    ASSERT_TRUE(form_->rs232c1->Close());
    Unit1::PortOpened = false;
  }
}

TEST_F(Panel, AnEmptyPictureFileLoadsAsAnEmptyPicture) {
  std::ofstream(dir_ / "back.bmp", std::ios::binary | std::ios::trunc).flush();
  CreateWindow();
  EXPECT_THAT(error_boxes_, IsEmpty());
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Shown(50, 50), vcl::clWhite);
  EXPECT_TRUE(Lit(Unit1::OpenButton));
}

struct Pointer {
  int x, y;
  const char* command;
};

TEST_F(Panel, PointerPicksTheCommandStrictlyInsideItsArrow) {
  const Pointer cases[] = {
      {0, 0, "Stop"},     {81, 253, "Left"},   {129, 296, "Left"},  {80, 260, "Stop"},
      {100, 252, "Stop"}, {100, 297, "Stop"},  {130, 260, "Stop"},  {130, 225, "Stop"},
      {131, 201, "Up"},   {172, 225, "Up"},    {150, 200, "Stop"},  {150, 250, "Stop"},
      {172, 260, "Stop"}, {173, 253, "Right"}, {221, 296, "Right"}, {222, 270, "Stop"},
  };
  const std::map<std::string, std::pair<Lines, std::vector<std::string>>> commands = {
      {"Left", {{DtrUp, RtsDown}, {"LeftArrow", "DtrLamp"}}},
      {"Up", {{DtrUp, RtsUp}, {"UpArrow", "DtrLamp", "RtsLamp", "RtsLamp@154"}}},
      {"Right", {{RtsUp, DtrDown}, {"RightArrow", "RtsLamp"}}},
      {"Stop", {{DtrDown, RtsDown}, {}}},
  };
  CreateWindow();
  OpenPort();
  for (const Pointer& p : cases) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    MoveTo(p.x, p.y);
    const auto& [lines, lamps] = commands.at(p.command);
    // The command's calls are repeated in every frame while it stays selected.
    EXPECT_EQ(NextFrameLines(), lines);
    EXPECT_EQ(NextFrameLines(), lines);
    std::vector<std::string> lit = {"CloseButton", "PortLamp", "PortBadge"};
    for (const auto& l : lamps) lit.push_back(l);
    std::sort(lit.begin(), lit.end());
    auto shown = LitRegions();
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, lit);
  }
}

TEST_F(Panel, ArrowKeysLatchOverThePointerUntilAnotherKey) {
  CreateWindow();
  OpenPort();
  Key(vcl::VK_LEFT);
  MoveTo(200, 270);  // on the Right arrow
  EXPECT_EQ(NextFrameLines(), (Lines{DtrUp, RtsDown}));
  MoveTo(150, 225);
  EXPECT_EQ(NextFrameLines(), (Lines{DtrUp, RtsDown})) << "still Left, wherever the pointer is";
  Key(vcl::VK_RIGHT);
  EXPECT_EQ(NextFrameLines(), (Lines{RtsUp, DtrDown}));
  Key(vcl::VK_UP);
  EXPECT_EQ(NextFrameLines(), (Lines{DtrUp, RtsUp}));
  for (std::uint16_t other : {vcl::VK_DOWN, std::uint16_t{'A'}, vcl::VK_SHIFT}) {
    Key(vcl::VK_LEFT);
    Key(other);
    MoveTo(200, 270);
    EXPECT_EQ(NextFrameLines(), (Lines{RtsUp, DtrDown})) << "pointer control again: " << other;
  }
}

TEST_F(Panel, OpeningCancelsAnArrowKeyPressedWhileClosed) {
  CreateWindow();
  Key(vcl::VK_LEFT);
  ClickAt(200, 360);
  ASSERT_TRUE(Unit1::PortOpened);
  EXPECT_EQ(Unit1::LastKey, vcl::VK_DOWN);
  EXPECT_EQ(NextFrameLines(), (Lines{DtrDown, RtsDown}));
}

TEST_F(Panel, DraggingOutOfAnArrowSelectsStop) {
  CreateWindow();
  OpenPort();
  MoveTo(150, 225, vcl::ssLeft);
  EXPECT_EQ(NextFrameLines(), (Lines{DtrUp, RtsUp}));
  MoveTo(150, -12, vcl::ssLeft);  // reported outside the window while the button is held
  EXPECT_EQ(NextFrameLines(), (Lines{DtrDown, RtsDown}));
}

TEST_F(Panel, ClicksOnAButtonBorderDoNothing) {
  CreateWindow();
  for (auto [x, y] : {std::pair{171, 360}, {172, 360}, {288, 360}, {200, 348}, {200, 380}}) {
    ClickAt(x, y);
    EXPECT_FALSE(Unit1::PortOpened) << x << "," << y;
  }
  EXPECT_THAT(port_->Calls(), IsEmpty());
  ClickAt(173, 349);
  ASSERT_TRUE(Unit1::PortOpened);
  for (auto [x, y] : {std::pair{171, 400}, {288, 400}, {200, 383}, {200, 415}}) {
    ClickAt(x, y);
    EXPECT_TRUE(Unit1::PortOpened) << x << "," << y;
  }
  ClickAt(172, 384);
  EXPECT_FALSE(Unit1::PortOpened);
  EXPECT_FALSE(port_->IsOpen());
  ASSERT_TRUE(Frame());
  EXPECT_THAT(LitRegions(), ElementsAre("OpenButton"));
}

TEST_F(Panel, AFailingLineKeepsTheLampBlinkingWhileItsCommandIsSelected) {
  CreateWindow();
  OpenPort();
  port_->FailAlways(SerialCall::EscapeCommFunction);
  MoveTo(150, 225);  // Up
  const std::string pattern = Pattern(45);
  EXPECT_EQ(pattern.substr(0, 21), "000111000111000111000");
  EXPECT_NE(pattern.substr(21).find('1'), std::string::npos) << "blinking goes on: " << pattern;
  EXPECT_TRUE(Lit(Unit1::UpArrow));
  EXPECT_FALSE(Lit(Unit1::DtrLamp)) << "no lamp for a line that failed";
  // Up stops at the failed DTR call; RTS is not touched.
  port_->ClearHistory();
  ASSERT_TRUE(Frame());
  EXPECT_THAT(port_->Escapes(), ElementsAre(SETDTR));

  // Under Stop, whose results are ignored, the current error runs out.
  MoveTo(10, 10);
  Unit1::ErrorActive = false;
  Unit1::BlinkToggles = Unit1::BlinkFrames = 0;
  MoveTo(150, 225);
  ASSERT_TRUE(Frame());  // one failing Up frame raises the error
  MoveTo(10, 10);
  const std::string stop = Pattern(30);
  EXPECT_LT(stop.find_last_of('1'), 21u) << stop;
  EXPECT_FALSE(Unit1::ErrorActive);
}

TEST_F(Panel, WhenCloseFailsThePanelStaysOpenAndBlinks) {
  CreateWindow();
  OpenPort();
  port_->FailAlways(SerialCall::CloseHandle);
  ClickAt(200, 400);
  EXPECT_TRUE(Unit1::PortOpened);
  EXPECT_TRUE(Unit1::ErrorActive);
  ASSERT_TRUE(Frame());
  EXPECT_TRUE(Lit(Unit1::CloseButton));
  // The component is closed all the same: every later line call fails, and Stop ignores that.
  EXPECT_FALSE(form_->rs232c1->SetDTR(true));
  EXPECT_LT(Pattern(25).find_last_of('1'), 21u);
  EXPECT_FALSE(Unit1::ErrorActive);
  ClickAt(200, 400);
  EXPECT_TRUE(Unit1::ErrorActive) << "a further click fails again";
}

TEST_F(Panel, DestroyingTheWindowClosesAnOpenPortWithoutDroppingTheLines) {
  CreateWindow();
  OpenPort();
  MoveTo(150, 225);
  ASSERT_TRUE(Frame());
  port_->ClearHistory();
  delete form_;
  form_ = nullptr;
  EXPECT_FALSE(port_->IsOpen());
  EXPECT_THAT(port_->LineHistory(), IsEmpty());
  EXPECT_THAT(port_->Escapes(), IsEmpty());
}

// A frame composed as the one before it touches no pixel, though it runs its whole algorithm and
// switches the lines; one where the command changes redoes only the regions that changed, in the
// frame and in the window. (Frames here are idle calls alone: Frame() draws a marker in the window
// first, which the next frame has to cover.)
TEST_F(Panel, AnUnchangedFrameTouchesNoPixelAndAChangeOnlyItsRegions) {
  CreateWindow();
  OpenPort();
  MoveTo(150, 225);  // the Up arrow
  auto frame = [] {
    now_ += 101;
    for (int i = 0; i < 2; ++i) {
      bool done = true;
      vcl::Application->OnIdle(vcl::Application, done);
    }
  };
  frame();
  frame();
  vcl::TCanvasStatistics& done = vcl::CanvasStatistics();
  done = {};
  port_->ClearHistory();
  frame();
  EXPECT_THAT(port_->LineHistory(), ElementsAre(DtrUp, RtsUp));
  EXPECT_EQ(done.pixels_compared, 0u);
  EXPECT_EQ(done.pixels_written, 0u);
  EXPECT_THAT(LitRegions(), ElementsAre("CloseButton", "PortLamp", "PortBadge", "UpArrow",
                                        "DtrLamp", "RtsLamp", "RtsLamp@154"));

  MoveTo(60, 60);  // off the arrows: Stop
  done = {};
  port_->ClearHistory();
  frame();
  EXPECT_THAT(port_->LineHistory(), ElementsAre(DtrDown, RtsDown));
  EXPECT_THAT(LitRegions(), ElementsAre("CloseButton", "PortLamp", "PortBadge"));
  auto area = [](const Unit1::Region& r) {
    return std::uint64_t(r.Right - r.Left) * std::uint64_t(r.Bottom - r.Top);
  };
  // Put back from the base picture, then copied to the window: each pixel of the three regions
  // twice, where today's whole frame has 144,000.
  const std::uint64_t unlit = area(Unit1::UpArrow) + area(Unit1::DtrLamp) + area(Unit1::RtsLampUp);
  EXPECT_LE(done.pixels_written, 2 * unlit);
  EXPECT_LE(done.pixels_compared, 2 * unlit);
}

// On a screen that keeps pictures, as an X server does, the panel with its own pictures holds less
// than one 300 x 480 picture's pixels in the process once it is shown and while it drives Up: the
// two pictures, the frame and the window's contents live in the screen.
class ServerPanel : public Panel {};

TEST_F(ServerPanel, PicturesKeptByTheScreenAreNotHeldInTheProcess) {
  ASSERT_NE(vcl::screen::Current()->CreatePicture(1, 1), nullptr)
      << "this screen keeps pictures in the process's memory: run with "
         "GURIVO_SCREEN=offscreen-server";
  for (const char* picture : {"back.bmp", "backpart.bmp"}) {
    std::filesystem::copy_file(std::filesystem::path(ART_DIR) / picture, dir_ / picture,
                               std::filesystem::copy_options::overwrite_existing);
  }
  constexpr std::size_t kPicture = std::size_t{300} * 480 * 4;
  CreateWindow();
  EXPECT_TRUE(Frame());
  EXPECT_LT(vcl::bmp::PixelBytesHeld(), kPicture) << "after start";
  OpenPort();
  MoveTo(150, 225);  // the Up arrow
  port_->ClearHistory();
  EXPECT_TRUE(Frame());
  ASSERT_THAT(port_->LineHistory(), ElementsAre(DtrUp, RtsUp));
  EXPECT_LT(vcl::bmp::PixelBytesHeld(), kPicture) << "after a frame on Up";
}

}  // namespace
}  // namespace panel_test
