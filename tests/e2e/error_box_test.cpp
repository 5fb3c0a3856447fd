// The error box that reports unreadable pictures, on an X server with nothing but its built-in
// fonts (a fresh system without X font packages, many desktops): the user must still see the
// message, dismiss the box each usual way, and be able to end the program while it is up.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "testing/e2e/drawn_text.h"
#include "testing/e2e/proc.h"
#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

// Pixels a user reads as ink on the box's light face.
bool Dark(std::uint32_t rgb) {
  return ((rgb >> 16) & 0xFF) < 0x80 && ((rgb >> 8) & 0xFF) < 0x80 && (rgb & 0xFF) < 0x80;
}

constexpr int kMargin = 3;  // a frame the box may draw around itself is no text

// Runs of dark pixels along the rows, away from the edges. One line of text makes hundreds; an
// empty box with a framed OK button, under a hundred.
int DarkStrokes(const Image& shot) {
  int strokes = 0;
  for (int y = kMargin; y < shot.height() - kMargin; ++y)
    for (int x = kMargin; x < shot.width() - kMargin; ++x)
      if (Dark(shot.at(x, y)) && !Dark(shot.at(x - 1, y))) ++strokes;
  return strokes;
}
constexpr int kTextStrokes = 200;

// The middle of the lowest block of rows holding ink: the button, which sits under the message.
std::optional<panel::Point> ButtonCentre(const Image& shot) {
  auto ink_in_row = [&](int y, int* left, int* right) {
    for (int x = kMargin; x < shot.width() - kMargin; ++x)
      if (Dark(shot.at(x, y))) {
        *left = std::min(*left, x);
        *right = std::max(*right, x);
      }
  };
  int y = shot.height() - kMargin - 1;
  int left = shot.width(), right = -1;
  for (; y >= kMargin && right < 0; --y) ink_in_row(y, &left, &right);
  if (right < 0) return std::nullopt;
  const int bottom = y + 1;
  for (int row_right = 0; y >= kMargin && row_right >= 0; --y) {
    row_right = -1;
    ink_in_row(y, &left, &row_right);
    right = std::max(right, row_right);
  }
  return panel::Point{(left + right) / 2, (y + 2 + bottom) / 2};
}

class BoxTest : public PanelTest {
 protected:
  // Starts gurivo in a folder that lacks back.bmp (the run folder, or `cwd`) and waits for the
  // one box titled "gurivo", which names the file in that folder. The folder holds backpart.bmp,
  // so the program reads its pictures there rather than the ones installed beside it.
  void StartWithoutPictures(const std::string& cwd = "", std::vector<std::string> env = {}) {
    LaunchOptions options;
    options.program = GURIVO_BINARY;
    options.cwd = cwd.empty() ? folder_.path() : cwd;
    std::filesystem::copy_file(ProgramFolder(GURIVO_BINARY) + "/backpart.bmp",
                               options.cwd + "/backpart.bmp");
    options.display = server_->display_name();
    options.stderr_path = folder_ / "stderr.txt";
    options.env = std::move(env);
    program_ = Program::Launch(options);
    std::vector<WindowId> boxes;
    ASSERT_TRUE(WaitUntil([&] { return !(boxes = x_->WindowsTitled("gurivo")).empty(); }))
        << "no error box titled \"gurivo\" appeared; gurivo is "
        << (program_->running() ? "still running" : Describe(program_->WaitForExit(0ms)));
    ASSERT_EQ(boxes.size(), 1u);
    box_ = boxes[0];
  }

  WindowId box_ = 0;
};

class ErrorBoxTest : public BoxTest {
 protected:
  std::vector<std::string> ServerArgs() const override { return {"-fp", "built-ins"}; }
};

enum class Dismiss : std::uint8_t { kReturn, kEscape, kClickOk, kCloseRequest };
const char* Name(Dismiss d) {
  switch (d) {
    case Dismiss::kReturn:
      return "Return";
    case Dismiss::kEscape:
      return "Escape";
    case Dismiss::kClickOk:
      return "ClickOnOk";
    default:
      return "CloseRequest";
  }
}
void PrintTo(Dismiss d, std::ostream* out) {
  *out << Name(d);
}

class ErrorBoxDismissed : public ErrorBoxTest, public ::testing::WithParamInterface<Dismiss> {};

TEST_P(ErrorBoxDismissed, ShowsItsMessageThenGoesAwayForTheMainWindow) {
  std::string why;
  auto text = DrawnText::Start(server_->display_name(), &why);
  ASSERT_NO_FATAL_FAILURE(StartWithoutPictures());

  Image shot;
  EXPECT_TRUE(WaitUntil([&] { return DarkStrokes(shot = x_->Capture(box_)) >= kTextStrokes; }))
      << "the box shows no text: " << DarkStrokes(shot) << " dark strokes";
  if (text) {
    EXPECT_EQ(text->All(), "") << "the outline font was not used: the box drew core-font text";
  }

  switch (GetParam()) {
    case Dismiss::kReturn:
    case Dismiss::kEscape:
      x_->Focus(box_);
      x_->PressKey(GetParam() == Dismiss::kReturn ? "Return" : "Escape");
      break;
    case Dismiss::kClickOk: {
      const auto ok = ButtonCentre(shot);
      if (!ok) FAIL() << "no button to be seen in the box";
      x_->MovePointer(box_, ok->x, ok->y);
      x_->Click();
      break;
    }
    case Dismiss::kCloseRequest:
      x_->RequestClose(box_);
      break;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectEmptyWindowAfterTheBox());

  const auto status = Terminate();
  if (!status) FAIL() << "gurivo did not end";
  EXPECT_EQ(*status, 0) << Describe(*status);
}

INSTANTIATE_TEST_SUITE_P(Ways, ErrorBoxDismissed,
                         ::testing::Values(Dismiss::kReturn, Dismiss::kEscape, Dismiss::kClickOk,
                                           Dismiss::kCloseRequest),
                         [](const auto& info) { return std::string(Name(info.param)); });

// Without an outline font the box draws with the server's core fonts, here the built-in `fixed`,
// and says its message as text.
TEST_F(ErrorBoxTest, WithCoreFontsOnlyDrawsTheMessageInTheBuiltInFont) {
  std::string why;
  auto text = DrawnText::Start(server_->display_name(), &why);
  if (!text) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(StartWithoutPictures("", {"GURIVO_BOX_FONTS=core"}));
  Image shot;
  EXPECT_TRUE(WaitUntil([&] { return DarkStrokes(shot = x_->Capture(box_)) >= kTextStrokes; }))
      << "the box shows no text: " << DarkStrokes(shot) << " dark strokes";
  const std::string message = "Cannot open file \"" + folder_.path() + "/back.bmp\"";
  EXPECT_TRUE(WaitUntil([&] { return text->All().find(message) != std::string::npos; }))
      << "the box drew:\n"
      << text->All();
  x_->Focus(box_);
  x_->PressKey("Return");
  ASSERT_NO_FATAL_FAILURE(ExpectEmptyWindowAfterTheBox());
}

bool HasJapaneseFont() {
  FILE* p = ::popen("fc-list :lang=ja file 2>/dev/null", "r");
  if (p == nullptr) return false;
  char line[512];
  const bool any = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  return any;
}

// A folder named in Japanese: the box shows that name's own glyphs, not question marks or the
// missing-glyph boxes that look the same for every character. Two folders whose names differ only
// in those characters must give boxes that differ.
TEST_F(ErrorBoxTest, DrawsAJapaneseFolderNameWithItsOwnGlyphs) {
  if (!HasJapaneseFont()) GTEST_SKIP() << "no Japanese font is installed (fc-list :lang=ja)";
  std::vector<Image> shots;
  for (const std::string name : {"たろう", "たたた"}) {
    const std::string cwd = folder_ / name;
    ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0) << cwd;
    ASSERT_NO_FATAL_FAILURE(StartWithoutPictures(cwd));
    Image shot;
    EXPECT_TRUE(WaitUntil([&] { return DarkStrokes(shot = x_->Capture(box_)) >= kTextStrokes; }))
        << "the box shows no text: " << DarkStrokes(shot) << " dark strokes";
    shots.push_back(shot);
    ASSERT_TRUE(Terminate()) << "gurivo did not end";
  }
  ASSERT_EQ(shots[0].width(), shots[1].width());
  ASSERT_EQ(shots[0].height(), shots[1].height());
  EXPECT_NE(Describe(Compare(shots[0], shots[1])), "equal")
      << "ろ and う look like た: the box drew no Japanese glyphs";
}

// Ending the program does not wait for the user to dismiss the box (on the usual server, whose
// fonts any box can use).
class ErrorBoxSignalled : public BoxTest, public ::testing::WithParamInterface<int> {};

TEST_P(ErrorBoxSignalled, EndsTheProgramWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(StartWithoutPictures());
  const auto sent = std::chrono::steady_clock::now();
  kill(ProgramPid(), GetParam());
  const auto status = program_->WaitForExit(1250ms);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  if (!status)
    FAIL() << "gurivo was still running " << after.count() << " ms after " << strsignal(GetParam())
           << " with its error box up";
  EXPECT_EQ(*status, 0) << Describe(*status);
}

INSTANTIATE_TEST_SUITE_P(Signals, ErrorBoxSignalled, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "Sigterm" : "Sighup";
                         });

}  // namespace
}  // namespace gurivo::e2e

namespace gurivo::e2e {
namespace {

// The box on a 16-bit screen: its message drawn, and OK closes it.
class ErrorBoxOnDepth16 : public BoxTest {
 protected:
  XServerOptions ServerOptions() const override {
    XServerOptions options;
    options.depth = 16;
    return options;
  }
};

TEST_F(ErrorBoxOnDepth16, ShowsItsMessageAndGoesWithReturn) {
  ASSERT_NO_FATAL_FAILURE(StartWithoutPictures());
  Image shot;
  EXPECT_TRUE(WaitUntil([&] { return DarkStrokes(shot = x_->Capture(box_)) >= kTextStrokes; }))
      << "the box shows no text: " << DarkStrokes(shot) << " dark strokes";
  x_->Focus(box_);
  x_->PressKey("Return");
  EXPECT_TRUE(WaitUntil([&] { return x_->WindowsTitled("gurivo").empty(); }))
      << "the error box did not go away";
  EXPECT_TRUE(WaitForWindow(*x_, *program_, kPatience)) << "no main window after the error box";
}

// A message far longer than a screen can hold (a deep folder, 4,000 characters of path) on the
// smaller of two monitors: the box stays within that monitor, centred on it, and its OK can be
// clicked.
class LongMessageBox : public BoxTest, public ::testing::WithParamInterface<bool> {
 protected:
  XServerOptions ServerOptions() const override {
    XServerOptions options;
    options.width = 2304;
    options.height = 1024;
    return options;
  }
  static constexpr Monitor kLeft{0, 0, 1280, 1024, false}, kRight{1280, 0, 1024, 768, true};
};

TEST_P(LongMessageBox, StaysWithinTheMonitorWithItsOkOnScreen) {
  std::string why;
  if (!server_->SetMonitors({kLeft, kRight}, &why)) GTEST_SKIP() << why;
  if (GetParam() && !server_->StartWindowManager(&why)) GTEST_SKIP() << why;
  std::string deep = folder_.path();
  while (deep.size() < 4000) {
    deep += "/" + std::string(std::min<std::size_t>(200, 4000 - deep.size() + 1), 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep.size() << ": " << std::strerror(errno);
  }
  ASSERT_NO_FATAL_FAILURE(StartWithoutPictures(deep));

  const Monitor& m = kRight;
  Geometry frame;
  Image shot;
  EXPECT_TRUE(WaitUntil([&] {
    frame = GetParam() ? x_->FrameGeometry(box_) : x_->GetGeometry(box_);
    return frame.x >= m.x && frame.y >= m.y && frame.x + frame.width <= m.x + m.width &&
           frame.y + frame.height <= m.y + m.height &&
           std::abs(frame.x - (m.x + (m.width - frame.width) / 2)) <= 1 &&
           std::abs(frame.y - (m.y + (m.height - frame.height) / 2)) <= 1;
  })) << "the box"
      << (GetParam() ? "'s frame" : "") << " is " << frame.width << "x" << frame.height << " at "
      << frame.x << "," << frame.y << ", not centred within the monitor " << m.width << "x"
      << m.height << " at " << m.x << "," << m.y;
  ASSERT_TRUE(WaitUntil([&] { return DarkStrokes(shot = x_->Capture(box_)) >= kTextStrokes; }))
      << "the box shows no text";
  const auto ok = ButtonCentre(shot);
  if (!ok) FAIL() << "no button to be seen in the box";
  const Geometry inner = x_->GetGeometry(box_);
  EXPECT_LT(inner.y + ok->y, m.y + m.height) << "OK is below the monitor";
  x_->MovePointer(box_, ok->x, ok->y);
  x_->Click();
  ASSERT_NO_FATAL_FAILURE(ExpectEmptyWindowAfterTheBox());
}

INSTANTIATE_TEST_SUITE_P(Frames, LongMessageBox, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Framed" : "Unframed"; });

}  // namespace
}  // namespace gurivo::e2e
