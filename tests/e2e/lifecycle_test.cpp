// The program's life as a process: the signals that end it, the programs it must not start, and
// its window coming back after something covered or hid it.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "testing/e2e/proc.h"
#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

// Each ends the program as closing the window does: port closed, status 0.
class EndingSignal : public PortTest, public ::testing::WithParamInterface<int> {};

TEST_P(EndingSignal, ClosesThePortAndExitsNormally) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  x_->PressKey("Up");
  ASSERT_TRUE(Drives(pictures_->OpenUp(), true, true));
  kill(ProgramPid(), GetParam());
  const auto status = program_->WaitForExit(kPatience);
  if (!status) FAIL() << "gurivo did not end on " << strsignal(GetParam());
  EXPECT_EQ(*status, 0) << Describe(*status);
  EXPECT_TRUE(pty_.SlaveIsFree());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                           switch (info.param) {
                             case SIGTERM:
                               return "Sigterm";
                             case SIGINT:
                               return "Sigint";
                             default:
                               return "Sighup";
                           }
                         });

using StartTest = PanelTest;

// Started with no session bus in its environment, as from a bare X session or a service, the
// program forks and executes nothing: its only processes are its own threads.
TEST_F(StartTest, StartsNoOtherProgram) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  CopyPictures();
  LaunchOptions options;
  options.program = strace;
  options.args = {"-f", "-qq", "-e", "trace=process", "-o", folder_ / "trace.txt", GURIVO_BINARY};
  options.cwd = folder_.path();
  options.display = server_->display_name();
  options.stderr_path = folder_ / "stderr.txt";
  program_ = Program::Launch(options);
  ASSERT_TRUE(WaitUntil([&] { return !x_->WindowsTitled(panel::kTitle).empty(); }))
      << "no window of gurivo appeared under strace";
  std::this_thread::sleep_for(1s);  // anything started late in the start-up
  const auto gurivo = FindProcessRunning(program_->pid(), GURIVO_BINARY);
  if (!gurivo) FAIL();
  kill(*gurivo, SIGTERM);
  ASSERT_TRUE(program_->WaitForExit(kPatience)) << "gurivo did not end under strace";

  std::ifstream trace(folder_ / "trace.txt");
  int execs = 0;
  std::string started;
  for (std::string line; std::getline(trace, line);) {
    const bool spawn =
        line.find(" clone(") != std::string::npos || line.find(" clone3(") != std::string::npos ||
        line.find(" fork(") != std::string::npos || line.find(" vfork(") != std::string::npos;
    if (spawn && line.find("CLONE_THREAD") == std::string::npos) started += line + "\n";
    if (line.find(" execve(") != std::string::npos && ++execs > 1) started += line + "\n";
  }
  EXPECT_GE(execs, 1) << "strace saw no execve of gurivo";
  EXPECT_TRUE(started.empty()) << "gurivo started other processes:\n" << started;
}

enum class Hiding : std::uint8_t { kCovered, kUnmapped };
void PrintTo(Hiding h, std::ostream* out) {
  *out << (h == Hiding::kCovered ? "covered by another window" : "hidden and shown");
}

class WindowUncovered : public PanelTest, public ::testing::WithParamInterface<Hiding> {};

// With the port closed nothing changes from frame to frame, so only the program answering the
// exposure can bring the panel back.
TEST_P(WindowUncovered, ShowsThePanelAgainAtOnce) {
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Shows(pictures_->Closed()));

  WindowId cover = 0;
  if (GetParam() == Hiding::kCovered) {
    cover = x_->ShowPlainWindow(x_->GetGeometry(window_), 0xFF00FF);
    ASSERT_TRUE(WaitUntil([&] { return x_->Capture(window_) != pictures_->Closed(); }))
        << "the covering window did not cover the panel";
  } else {
    x_->Unmap(window_);
  }
  std::this_thread::sleep_for(300ms);
  const auto shown = std::chrono::steady_clock::now();
  x_->Unmap(cover ? cover : window_);
  if (!cover) x_->Map(window_);

  Image shot;
  const bool back =
      WaitUntil([&] { return (shot = x_->Capture(window_)) == pictures_->Closed(); }, 2s, 5ms);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - shown);
  ASSERT_TRUE(back) << "the panel did not come back: "
                    << Describe(Compare(pictures_->Closed(), shot));
  EXPECT_LE(after, 500ms) << "the panel took " << after.count() << " ms to come back";
  RecordProperty("back_after_ms", std::to_string(after.count()));
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowUncovered,
                         ::testing::Values(Hiding::kCovered, Hiding::kUnmapped),
                         [](const auto& info) {
                           return info.param == Hiding::kCovered ? "CoveredByAnotherWindow"
                                                                 : "HiddenAndShown";
                         });

}  // namespace
}  // namespace gurivo::e2e
