/*
 * Gives each test a display and a client on it, launches the program there and judges its window
 * by comparing whole captures with expected pictures. SetUp makes the server, the client and the
 * pictures; Start comes next, since it sets the program_ and window_ that the checks and pointer
 * moves use. Shows is the basic wait, Drives adds the last logged line call to it, and
 * WatchErrorLamp samples captures over time because a blink is not one steady frame. StartAndOpen
 * chains these steps up to an open port.
 */
#include "tests/e2e/panel_test.h"

#include <filesystem>

#include "testing/e2e/proc.h"

namespace gurivo::e2e {

void PanelTest::SetUp() {
  if (const std::string why = EndToEndUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  server_ = XServer::Start(&why, ServerOptions());
  // GTEST_SKIP returns from SetUp, which leaves x_ and pictures_ null, so a derived SetUp has to
  // check IsSkipped() before it goes on.
  if (!server_) GTEST_SKIP() << why;
  x_ = std::make_unique<XClient>(server_->display_name());
  pictures_ = std::make_unique<PanelPictures>(ProgramFolder(GURIVO_BINARY));
}

std::string InstallCopy(const std::string& prefix, bool pictures) {
  std::filesystem::create_directories(prefix + "/bin");
  // copy_file throws when the target exists, so a prefix can be used for one copy.
  std::filesystem::copy_file(GURIVO_BINARY, prefix + "/bin/gurivo");
  if (pictures) {
    std::filesystem::create_directories(prefix + "/share/gurivo");
    for (const char* name : {"/back.bmp", "/backpart.bmp"}) {
      std::filesystem::copy_file(ProgramFolder(GURIVO_BINARY) + name,
                                 prefix + "/share/gurivo" + name);
    }
  }
  return prefix + "/bin/gurivo";
}

void PanelTest::CopyPictures() {
  folder_.CopyIn(ProgramFolder(GURIVO_BINARY) + "/back.bmp");
  folder_.CopyIn(ProgramFolder(GURIVO_BINARY) + "/backpart.bmp");
}

void PanelTest::Start(const std::string& pty, bool modem_lines,
                      const std::vector<std::string>& args, const std::string& pty_at) {
  LaunchOptions options;
  options.program = GURIVO_BINARY;
  // With a wrapper of {"nice", "-n", "5"}, the program is nice and its arguments are -n, 5,
  // gurivo's path and then `args`, which therefore reach gurivo.
  if (const std::vector<std::string> wrapper = Wrapper(); !wrapper.empty()) {
    options.program = wrapper.front();
    options.args.assign(wrapper.begin() + 1, wrapper.end());
    options.args.emplace_back(GURIVO_BINARY);
  }
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.pty_at = pty_at;
  options.cwd = folder_.path();
  options.display = ProgramDisplay();
  options.pty = pty;
  options.modem_lines = modem_lines;
  options.modem_log = modem_log();
  options.stderr_path = folder_ / "stderr.txt";
  options.env = env_;
  program_ = Program::Launch(options);
  const auto window = WaitForWindow(*x_, *program_, kPatience);
  // FAIL returns from Start alone; callers wrap the call in ASSERT_NO_FATAL_FAILURE so as not to
  // go on with no window.
  if (!window)
    FAIL() << "no window of gurivo appeared; "
           << (program_->running() ? "it is still running" : Describe(program_->WaitForExit(0ms)));
  window_ = *window;
  // Input may follow at once: the window is viewable, so the server delivers it there, and the
  // program takes it in order whenever it comes, before its first frame too (InputTiming in
  // input_test.cpp).
  x_->Focus(window_);
  MoveTo(panel::kOnNothing);
}

void PanelTest::ExpectEmptyWindowAfterTheBox() {
  EXPECT_TRUE(WaitUntil([&] { return x_->WindowsTitled("gurivo").empty(); }))
      << "the error box did not go away";
  const auto window = WaitForWindow(*x_, *program_, kPatience);
  if (!window) FAIL() << "no main window after the error box";
  // Replaces the id Start stored, so that later captures and pointer moves go to the main window.
  window_ = *window;
  EXPECT_TRUE(Shows(Image(panel::kWidth, panel::kHeight, panel::kButtonFace)));
}

::testing::AssertionResult PanelTest::Shows(const Image& expected) {
  Image actual;
  // The assignment keeps the latest capture, so a timeout reports and saves the frame that was
  // last compared.
  if (WaitUntil([&] { return (actual = x_->Capture(window_)) == expected; }))
    return ::testing::AssertionSuccess();
  folder_.Keep();
  SaveBmp(actual, folder_ / "actual.bmp");
  SaveBmp(expected, folder_ / "expected.bmp");
  return ::testing::AssertionFailure()
         << "the window never showed the expected frame: " << Describe(Compare(expected, actual))
         << " (pictures in " << folder_.path() << ")";
}

::testing::AssertionResult PanelTest::Drives(const Image& expected, bool dtr, bool rts) {
  // The frame and the line call are waited for one after the other, so a wrong picture is reported
  // as such before the log is read.
  if (auto shown = Shows(expected); !shown) return shown;
  std::optional<LineCall> last;
  const bool ok = WaitUntil([&] {
    const auto calls = Lines();
    if (!calls.empty()) last = calls.back();
    return last && last->dtr == dtr && last->rts == rts;
  });
  if (ok) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "expected DTR " << dtr << " RTS " << rts << ", ";
  if (!last) return failure << "but no line call was logged";
  return failure << "but the last call (" << last->op << ") left DTR " << last->dtr << " RTS "
                 << last->rts;
}

Blinking PanelTest::WatchErrorLamp(const Image& unlit, std::chrono::milliseconds watch,
                                   std::chrono::milliseconds quiet) {
  const Image lit = pictures_->WithError(unlit);
  Blinking b;
  bool was_lit = false;
  const std::int64_t start = MonotonicNs();
  const std::int64_t quiet_ns = std::chrono::nanoseconds(quiet).count();
  while (MonotonicNs() - start < std::chrono::nanoseconds(watch).count()) {
    const Image shot = x_->Capture(window_);
    const std::int64_t now = MonotonicNs();
    if (shot == lit) {
      // Counts changes from not lit to lit: captures lit, lit, dark, lit make two phases.
      if (!was_lit) ++b.lit_phases;
      if (b.first_lit_ns == 0) b.first_lit_ns = now;
      b.last_lit_ns = now;
      was_lit = true;
    } else {
      was_lit = false;
      // A frame that is neither picture also ends a lit phase; the first such frame is the one
      // described.
      if (shot != unlit && b.other_frames++ == 0) b.other = Describe(Compare(unlit, shot));
      // Quiet time runs from the last lit capture and needs an earlier lit phase, so a lamp that
      // stays dark is watched for the whole of `watch` and `ended` stays false.
      if (b.lit_phases > 0 && now - b.last_lit_ns > quiet_ns) {
        b.ended = true;
        break;
      }
    }
    std::this_thread::sleep_for(15ms);
  }
  return b;
}

std::optional<ExitStatus> PanelTest::Terminate() {
  program_->Terminate();
  return program_->WaitForExit(kPatience);
}

pid_t PanelTest::ProgramPid() {
  return FindProcessRunning(program_->pid(), GURIVO_BINARY).value_or(program_->pid());
}

void PortTest::StartAndOpen(bool modem_lines) {
  // The pictures go in before the launch because this folder is the program's working directory.
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start(pty_.slave_path(), modem_lines));
  ASSERT_TRUE(Shows(pictures_->Closed()));
  ClickAt(panel::kOnOpen);
  ASSERT_TRUE(Shows(pictures_->Open())) << "clicking the open button did not open the port";
}

}  // namespace gurivo::e2e
