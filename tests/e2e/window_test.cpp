// The control window of the built program under a private X server: its size, place, hints and
// caption, the closed panel it shows, how it ends, and what it does when its pictures are bad.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/e2e/drawn_text.h"
#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

using ::testing::HasSubstr;

using WindowTest = PanelTest;

TEST_F(WindowTest, OpensCentredFixedSizeWithCaptionShowingTheClosedPanel) {
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start());

  const Geometry g = x_->GetGeometry(window_);
  EXPECT_EQ(g.width, panel::kWidth);
  EXPECT_EQ(g.height, panel::kHeight);
  EXPECT_EQ(g.x, (XServer::kWidth - panel::kWidth) / 2);
  EXPECT_EQ(g.y, (XServer::kHeight - panel::kHeight) / 2);

  const SizeHints hints = x_->GetSizeHints(window_);
  EXPECT_TRUE(hints.has_min && hints.has_max) << "the window must not be resizable";
  EXPECT_EQ(hints.min_width, panel::kWidth);
  EXPECT_EQ(hints.max_width, panel::kWidth);
  EXPECT_EQ(hints.min_height, panel::kHeight);
  EXPECT_EQ(hints.max_height, panel::kHeight);

  EXPECT_EQ(x_->Title(window_), panel::kTitle);

  // Only the open button is lit, to the pixel, and it stays so frame after frame.
  EXPECT_TRUE(Shows(pictures_->Closed()));
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(Describe(Compare(pictures_->Closed(), x_->Capture(window_))), "equal");
}

// Closing by SIGTERM and by the window's close request both end the program normally.
class WindowClosing : public PanelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowClosing, EndsWithStatusZero) {
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Shows(pictures_->Closed()));
  if (GetParam()) {
    program_->Terminate();
  } else {
    x_->RequestClose(window_);
  }
  const auto status = program_->WaitForExit(kPatience);
  if (!status) FAIL() << "gurivo did not end";
  EXPECT_EQ(*status, 0) << Describe(*status);
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowClosing, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sigterm" : "CloseRequest"; });

// Each bad picture gives one error box naming the file; then the window shows, empty.
struct BadPictures {
  const char* name;
  bool back_present;          // a good back.bmp in the folder
  const char* back_contents;  // instead, when not null
  bool part_present;
  std::vector<std::string> message;  // parts of the box's text; "$DIR" is the run folder
};

void PrintTo(const BadPictures& c, std::ostream* out) {
  *out << c.name;
}

class WindowWithBadPictures : public PanelTest,
                              public ::testing::WithParamInterface<BadPictures> {};

TEST_P(WindowWithBadPictures, ShowsOneErrorBoxThenAnEmptyWindow) {
  const BadPictures& c = GetParam();
  const std::string pictures = ProgramFolder(GURIVO_BINARY);
  if (c.back_present) folder_.CopyIn(pictures + "/back.bmp");
  if (c.back_contents) folder_.Write("back.bmp", c.back_contents);
  if (c.part_present) folder_.CopyIn(pictures + "/backpart.bmp");

  std::string why;
  auto text = DrawnText::Start(server_->display_name(), &why);
  if (!text) GTEST_SKIP() << why;

  // A copy of the program with no pictures beside it or installed for it, so only the run
  // folder's count.
  LaunchOptions options;
  options.program = InstallCopy(folder_ / "prefix", false);
  options.cwd = folder_.path();
  options.display = server_->display_name();
  // Core fonts draw the message as text requests, which the recording reads back word for word.
  options.env = {"GURIVO_BOX_FONTS=core"};
  program_ = Program::Launch(options);

  std::vector<WindowId> boxes;
  ASSERT_TRUE(WaitUntil([&] { return !(boxes = x_->WindowsTitled("gurivo")).empty(); }))
      << "no error box titled \"gurivo\" appeared";
  ASSERT_EQ(boxes.size(), 1u);
  std::string drawn;
  for (const std::string& part : c.message) {
    std::string wanted = part;
    if (auto at = wanted.find("$DIR"); at != std::string::npos)
      wanted.replace(at, 4, folder_.path());
    const bool said =
        WaitUntil([&] { return (drawn = text->All()).find(wanted) != std::string::npos; });
    EXPECT_TRUE(said) << "the box never said " << wanted << "; it drew:\n"
                      << drawn << "(the box as shown: " << folder_.path() << "/box.bmp)";
    if (!said) {
      folder_.Keep();
      SaveBmp(x_->Capture(boxes[0]), folder_ / "box.bmp");
    }
  }
  x_->SendKeyTo(boxes[0], "Return");

  ASSERT_NO_FATAL_FAILURE(ExpectEmptyWindowAfterTheBox());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(x_->WindowsTitled("gurivo").empty()) << "a second error box appeared";

  // A click where the open button would be opens nothing and breaks nothing.
  ClickAt(panel::kOnOpen);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Describe(Compare(Image(panel::kWidth, panel::kHeight, panel::kButtonFace),
                             x_->Capture(window_))),
            "equal");

  const auto status = Terminate();
  if (!status) FAIL() << "gurivo did not end";
  EXPECT_EQ(*status, 0) << Describe(*status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowWithBadPictures,
    ::testing::Values(
        BadPictures{"NoPictures",
                    false,
                    nullptr,
                    false,
                    {"Cannot open file \"$DIR/prefix/share/gurivo/back.bmp\": No such file or "
                     "directory"}},
        BadPictures{"NoOverlay",
                    true,
                    nullptr,
                    false,
                    {"Cannot open file \"$DIR/backpart.bmp\": No such file or directory"}},
        BadPictures{"BaseNotABitmap",
                    false,
                    "this is not a picture\n",
                    true,
                    {"back.bmp", "is not a valid bitmap"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Started in a folder that holds neither picture (a home folder), the program reads the ones
// installed beside it; a folder holding both still wins over them.
class WindowPictures : public PanelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowPictures, ComeFromTheCurrentFolderWhenItHoldsThemElseFromTheInstalledOnes) {
  const bool own = GetParam();
  const std::string home = folder_ / "home";
  std::filesystem::create_directories(home);
  Image expected = pictures_->Closed();
  if (own) {
    // Pictures of one's own: the two swapped, so the closed panel looks unlike the installed one.
    std::filesystem::copy_file(ProgramFolder(GURIVO_BINARY) + "/back.bmp", home + "/backpart.bmp");
    std::filesystem::copy_file(ProgramFolder(GURIVO_BINARY) + "/backpart.bmp", home + "/back.bmp");
    expected = PanelPictures(home).Closed();
    ASSERT_NE(Describe(Compare(expected, pictures_->Closed())), "equal");
  }
  LaunchOptions options;
  options.program = InstallCopy(folder_ / "prefix", true);
  options.cwd = home;
  options.display = server_->display_name();
  options.env = {"HOME=" + home};
  options.stderr_path = folder_ / "stderr.txt";
  program_ = Program::Launch(options);
  const auto window = WaitForWindow(*x_, *program_, kPatience);
  if (!window) FAIL() << "no window appeared";
  window_ = *window;
  EXPECT_TRUE(x_->WindowsTitled("gurivo").empty()) << "an error box appeared";
  EXPECT_TRUE(Shows(expected));
}

INSTANTIATE_TEST_SUITE_P(Folders, WindowPictures, ::testing::Bool(), [](const auto& info) {
  return info.param ? "OwnPicturesWin" : "InstalledOnesInAnEmptyFolder";
});

TEST(WindowWithoutDisplay, SaysSoOnStderrAndExitsOne) {
  if (const std::string why = EndToEndUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempFolder folder;
  folder.CopyIn(ProgramFolder(GURIVO_BINARY) + "/back.bmp");
  folder.CopyIn(ProgramFolder(GURIVO_BINARY) + "/backpart.bmp");
  LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder.path();
  options.stderr_path = folder / "stderr.txt";
  auto program = Program::Launch(options);
  const auto status = program->WaitForExit(kPatience);
  if (!status) FAIL() << "gurivo kept running without a display";
  EXPECT_EQ(*status, 1) << Describe(*status);
  std::ifstream in(folder / "stderr.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string err = text.str();
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "stderr was:\n" << err;
}

}  // namespace
}  // namespace gurivo::e2e
