// The command line from outside, through the sandbox: the port named as the one argument is the
// one the panel drives and its caption names, from a home folder with the installed pictures;
// --help, --version and bad usage answer without a display.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

using NamedPortTest = PortTest;

TEST_F(NamedPortTest, PortNamedOnTheCommandLineIsDrivenFromAHomeFolder) {
  // An installed copy, started in an empty home folder, for a pty bound at a path of its own.
  const std::string home = folder_ / "home";
  std::filesystem::create_directories(home);
  const std::string port = folder_ / "ttyUSB7";
  folder_.Write("ttyUSB7", "");
  LaunchOptions options;
  options.program = InstallCopy(folder_ / "prefix", true);
  options.args = {port};
  options.cwd = home;
  options.display = server_->display_name();
  options.pty = pty_.slave_path();
  options.pty_at = port;
  options.modem_lines = true;
  options.modem_log = modem_log();
  options.env = {"HOME=" + home};
  options.stderr_path = folder_ / "stderr.txt";
  program_ = Program::Launch(options);
  const auto window = WaitForWindow(*x_, *program_, kPatience);
  if (!window) FAIL() << "no window appeared";
  window_ = *window;
  EXPECT_EQ(x_->Title(window_), "Horvanti GURIVO " + port);
  EXPECT_TRUE(x_->WindowsTitled("gurivo").empty()) << "an error box appeared";
  x_->Focus(window_);
  MoveTo(panel::kOnNothing);

  // The closed panel with the port's name where the art shows COM1, and nothing else changed.
  const Image com1 = pictures_->Closed();
  const Rect places[] = {{70, 87, 152, 103}, {27, 373, 153, 396}, {25, 443, 129, 456}};
  auto in_places = [&](int x, int y) {
    for (const Rect& r : places) {
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
    }
    return false;
  };
  int inside = 0, outside = 0;
  EXPECT_TRUE(WaitUntil([&] {
    const Image shown = x_->Capture(window_);
    inside = outside = 0;
    if (shown.width() != com1.width() || shown.height() != com1.height()) return false;
    for (int y = 0; y < com1.height(); ++y) {
      for (int x = 0; x < com1.width(); ++x) {
        if (shown.at(x, y) != com1.at(x, y)) ++(in_places(x, y) ? inside : outside);
      }
    }
    return outside == 0 && inside > 300;
  })) << "the closed panel with the port's name differs from COM1's in "
      << inside << " pixels of the port's places (more than 300 wanted) and " << outside
      << " elsewhere";

  ClickAt(panel::kOnOpen);
  MoveTo(panel::kOnUp);
  std::optional<LineCall> last;
  EXPECT_TRUE(WaitUntil([&] {
    const auto calls = Lines();
    if (!calls.empty()) last = calls.back();
    return last && last->dtr && last->rts;
  })) << "the pointer on the up arrow did not raise DTR and RTS on the named port";
  const auto status = Terminate();
  if (!status) FAIL();
  EXPECT_EQ(*status, 0) << Describe(*status);
}

struct Usage {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out;  // what stdout begins with; nullptr: nothing on stdout
  const char* err;  // what the one line on stderr holds; nullptr: nothing on stderr
};

void PrintTo(const Usage& u, std::ostream* out) {
  *out << u.name;
}

class CommandLineUsage : public ::testing::TestWithParam<Usage> {};

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_P(CommandLineUsage, AnswersOnTheRightStreamWithTheRightStatus) {
  if (const std::string why = EndToEndUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const Usage& u = GetParam();
  TempFolder folder;
  SpawnOptions spawn;
  spawn.argv = {SandboxPath(), "--cwd", folder.path(), "--", GURIVO_BINARY};
  spawn.argv.insert(spawn.argv.end(), u.args.begin(), u.args.end());
  spawn.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};  // no DISPLAY: none is needed
  spawn.stdout_path = folder / "out.txt";
  spawn.stderr_path = folder / "err.txt";
  const auto status = WaitForExit(Spawn(spawn), kPatience);
  if (!status) FAIL() << "gurivo " << u.name << " kept running";
  EXPECT_EQ(*status, u.status) << Describe(*status);
  const std::string out = Contents(folder / "out.txt"), err = Contents(folder / "err.txt");
  if (u.out) {
    EXPECT_EQ(out.rfind(u.out, 0), 0u) << out;
  } else {
    EXPECT_EQ(out, "");
  }
  if (u.err) {
    EXPECT_NE(err.find(u.err), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  } else {
    EXPECT_EQ(err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineUsage,
    ::testing::Values(
        Usage{"Help", {"--help"}, 0, "usage: gurivo [", nullptr},
        Usage{"Version", {"--version"}, 0, "gurivo 1.", nullptr},
        Usage{"UnknownOption", {"--frob"}, 2, nullptr, "unknown option '--frob'; usage: gurivo"},
        Usage{"SecondPort", {"/dev/ttyUSB0", "/dev/ttyUSB1"}, 2, nullptr, "one port only"},
        Usage{"LineBreakInTheName", {"/dev/tty\nUSB0"}, 2, nullptr, "holds a line break"},
        Usage{"NetworkPortWithoutAPort",
              {"rfc2217://bench-pc"},
              2,
              nullptr,
              "the network port name 'rfc2217://bench-pc' names no port"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gurivo::e2e
