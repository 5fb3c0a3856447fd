// The panel under a Wayland compositor, where X programs run through Xwayland: weston on the test's
// Xvfb (its X11 backend) with Xwayland. Input goes in as a user's does, through weston's own window
// on Xvfb; the panel is found and watched on Xwayland.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

class UnderWayland : public PortTest {
 protected:
  // Room around weston's 1024 x 768 window, for the pointer to enter it from outside.
  XServerOptions ServerOptions() const override {
    XServerOptions options;
    options.width = 1280;
    options.height = 1024;
    return options;
  }

  void TearDown() override {
    program_.reset();
    xwayland_.reset();
    if (weston_ > 0) Stop(weston_, 3s, /*whole_group=*/true);
  }

  // Starts weston with Xwayland; false with the reason when it cannot run here.
  bool StartWeston(std::string* why) {
    const std::string runtime = folder_ / "runtime";
    ::mkdir(runtime.c_str(), 0700);
    log_ = folder_ / "weston.log";
    SpawnOptions options;
    options.argv = {"weston",        "--backend=x11-backend.so",
                    "--use-pixman",  "--xwayland",
                    "--width=1024",  "--height=768",
                    "--idle-time=0", "--socket=gurivo-test-" + std::to_string(::getpid()),
                    "--log=" + log_};
    options.env = {"PATH=/usr/bin:/bin", "DISPLAY=" + server_->display_name(),
                   "XDG_RUNTIME_DIR=" + runtime, "HOME=" + folder_.path()};
    options.stderr_path = folder_ / "weston.stderr";
    options.new_session = true;
    try {
      weston_ = Spawn(options);
    } catch (const std::system_error& e) {
      *why =
          std::string("weston cannot be started (is the weston package installed?): ") + e.what();
      return false;
    }
    // Weston says which display its Xwayland listens on; Xwayland itself starts on first use.
    const std::regex listening("xserver listening on display (:[0-9]+)");
    std::smatch m;
    std::string text;
    const bool ready = WaitUntil([&] {
      std::ifstream in(log_);
      std::stringstream all;
      all << in.rdbuf();
      text = all.str();
      return std::regex_search(text, m, listening) || WaitForExit(weston_, 0ms).has_value();
    });
    if (!ready || m.empty()) {
      *why = "weston did not start Xwayland here; its log ends:\n" +
             text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
      return false;
    }
    xwayland_display_ = m[1];
    try {
      xwayland_ = std::make_unique<XClient>(xwayland_display_);
    } catch (const std::exception& e) {
      *why = std::string("Xwayland did not take a connection: ") + e.what();
      return false;
    }
    for (WindowId w : x_->ViewableTopLevels()) {
      if (x_->Title(w).rfind("Weston Compositor", 0) == 0) output_ = x_->GetGeometry(w);
    }
    if (output_.width == 0) {
      *why = "weston showed no window on Xvfb";
      return false;
    }
    return true;
  }

  // Moves the pointer to `x`, `y` of the panel's window (weston's output is at 0,0 of its window
  // on Xvfb), and waits until the compositor has passed the move on to Xwayland, the window in
  // its place (weston may still be placing it just after it maps).
  ::testing::AssertionResult PointAt(int x, int y) {
    Geometry at, g;
    if (WaitUntil([&] {
          g = xwayland_->GetGeometry(window_);
          x_->MovePointer(x_->Root(), output_.x + g.x + x, output_.y + g.y + y);
          at = xwayland_->PointerPosition();
          return at.x == g.x + x && at.y == g.y + y;
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the pointer sent to " << g.x + x << "," << g.y + y
                                         << " reached Xwayland at " << at.x << "," << at.y;
  }

  ::testing::AssertionResult XwaylandShows(const Image& expected) {
    Image actual;
    if (WaitUntil([&] { return (actual = xwayland_->Capture(window_)) == expected; }))
      return ::testing::AssertionSuccess();
    folder_.Keep();
    SaveBmp(actual, folder_ / "actual.bmp");
    return ::testing::AssertionFailure()
           << "the panel never showed the expected frame: " << Describe(Compare(expected, actual))
           << " (in " << folder_.path() << ")";
  }

  pid_t weston_ = -1;
  std::string log_, xwayland_display_;
  std::unique_ptr<XClient> xwayland_;
  Geometry output_;
};

// The panel maps, a click opens the port, a key drives the lines, and the close button of the
// frame weston draws ends the program and lets go of the port.
TEST_F(UnderWayland, OpensDrivesAndClosesFromTheCompositorsFrame) {
  std::string why;
  if (!StartWeston(&why)) GTEST_SKIP() << why;
  CopyPictures();
  LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder_.path();
  options.display = xwayland_display_;
  options.pty = pty_.slave_path();
  options.modem_lines = true;
  options.modem_log = modem_log();
  options.stderr_path = folder_ / "stderr.txt";
  program_ = Program::Launch(options);
  const auto window = WaitForWindow(*xwayland_, *program_, kPatience);
  if (!window) FAIL() << "no window of gurivo appeared on Xwayland";
  window_ = *window;
  ASSERT_TRUE(XwaylandShows(pictures_->Closed()));

  // The pointer comes into weston's window from outside it, as a user's does.
  x_->MovePointer(x_->Root(), server_->width() - 10, server_->height() - 10);
  ASSERT_TRUE(PointAt(panel::kOnNothing.x, panel::kOnNothing.y));
  ASSERT_TRUE(PointAt(panel::kOnOpen.x, panel::kOnOpen.y));
  x_->Click();
  ASSERT_TRUE(XwaylandShows(pictures_->Open())) << "the click did not open the port";

  ASSERT_TRUE(PointAt(panel::kOnNothing.x, panel::kOnNothing.y));
  x_->PressKey("Up");
  EXPECT_TRUE(XwaylandShows(pictures_->OpenUp())) << "Up did not drive";
  EXPECT_TRUE(WaitUntil([&] {
    const auto calls = Lines();
    return !calls.empty() && calls.back().dtr && calls.back().rts;
  })) << "Up did not raise DTR and RTS";

  // Weston's close button sits in its title bar just above the window's top-right corner.
  ASSERT_TRUE(PointAt(panel::kWidth - 14, -13));
  x_->Click();
  EXPECT_TRUE(WaitUntil([&] { return pty_.SlaveIsFree(); }))
      << "the port was still held after the frame's close";
  const auto status = program_->WaitForExit(kPatience);
  if (!status) FAIL() << "gurivo did not end when its frame was closed";
  EXPECT_EQ(*status, 0) << Describe(*status);
}

}  // namespace
}  // namespace gurivo::e2e
