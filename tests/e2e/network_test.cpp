// The panel on a network port: the built gurivo given "rfc2217://127.0.0.1:PORT", where Debian's
// ser2net (testing/e2e/ser2net.h) serves a pty of the test's own behind the modem-line library.
// The four commands reach the pty's lines through the server, CLOSE lets go of the server so the
// port can be had again, and a server killed while Up drives it is an unplugged adapter: the lamp
// blinks, one reason line, nothing spins; restarted, CLOSE then OPEN drive again. A link that falls
// silent is met the same way, and never holds up CLOSE. OPEN on a host that never answers gives up
// within the layer's bound, and the panel goes on drawing.
//
// The panel draws the port's name, so frames are compared only where the commands show: the
// buttons, the arrows and the DTR, RTS and error lamps.
#include <gmock/gmock.h>

#include <filesystem>
#include <sstream>

#include "testing/black_hole.h"
#include "testing/e2e/delay_link.h"
#include "testing/e2e/proc.h"
#include "testing/e2e/ser2net.h"
#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

using ::testing::HasSubstr;

constexpr Rect kCommandAreas[] = {panel::kOpenButton, panel::kCloseButton, panel::kLeftArrow,
                                  panel::kUpArrow,    panel::kRightArrow,  panel::kDtrLamp,
                                  panel::kRtsLampUp,  panel::kErrorLamp};

class NetworkPanelTest : public PanelTest {
 protected:
  void SetUp() override {
    if (std::string why = Ser2netUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(PanelTest::SetUp());
    Ser2netOptions options;
    options.folder = folder_ / "server";
    std::filesystem::create_directory(options.folder);
    std::string why;
    server_ = Ser2net::Start(pty_.slave_path(), options, &why);
    ASSERT_TRUE(server_) << why;
  }

  // Starts gurivo on the server's port and opens it with the open button.
  void StartAndOpen() {
    CopyPictures();
    ASSERT_NO_FATAL_FAILURE(Start("", false, {server_->url()}));
    ASSERT_TRUE(Looks(pictures_->Closed()));
    ClickAt(panel::kOnOpen);
    ASSERT_TRUE(Looks(pictures_->Open()))
        << "the open button did not open " << server_->url() << "\n"
        << program_->ErrorOutput();
  }

  // Waits until the window shows `expected` where the commands show.
  ::testing::AssertionResult Looks(const Image& expected,
                                   std::chrono::milliseconds timeout = kPatience) {
    Image shot;
    if (WaitUntil([&] { return Matches(expected, shot = x_->Capture(window_)); }, timeout))
      return ::testing::AssertionSuccess();
    for (const Rect& r : kCommandAreas) {
      if (const Difference d = CompareIn(expected, shot, r); d.count != 0)
        return ::testing::AssertionFailure() << Describe(d);
    }
    return ::testing::AssertionFailure() << "the window never showed the expected frame";
  }
  static bool Matches(const Image& expected, const Image& shot) {
    for (const Rect& r : kCommandAreas)
      if (CompareIn(expected, shot, r).count != 0) return false;
    return true;
  }

  // Waits until the window shows `frame` and the pty's lines are at these levels.
  ::testing::AssertionResult DrivesThePty(const Image& frame, bool dtr, bool rts) {
    if (auto shown = Looks(frame); !shown) return shown;
    if (server_->WaitLevels(dtr, rts, kPatience)) return ::testing::AssertionSuccess();
    const auto [d, r] = server_->Levels();
    return ::testing::AssertionFailure() << "the pty's lines stayed at DTR " << d << " RTS " << r
                                         << ", not DTR " << dtr << " RTS " << rts;
  }

  // The lines the program wrote on stderr.
  std::vector<std::string> ReasonLines() const {
    std::vector<std::string> lines;
    std::istringstream in(program_->ErrorOutput());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::Pty pty_{test::Pty::Slave::HeldOpen};
  std::unique_ptr<Ser2net> server_;
};

TEST_F(NetworkPanelTest, FourCommandsDriveThePtyBehindTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  EXPECT_TRUE(server_->WaitLevels(false, false, kPatience));
  struct Step {
    const char* key;
    Image frame;
    bool dtr, rts;
  };
  const Step steps[] = {
      {"Left", pictures_->OpenLeft(), true, false},
      {"Up", pictures_->OpenUp(), true, true},
      {"Right", pictures_->OpenRight(), false, true},
      {"Down", pictures_->Open(), false, false},  // the pointer rests on no arrow: Stop
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    x_->PressKey(step.key);
    EXPECT_TRUE(DrivesThePty(step.frame, step.dtr, step.rts));
  }
  bool configured = false;
  for (const LineSettingCall& s : server_->Settings())
    configured = configured || (s.speed == 9600 && s.bits == 8 && s.parity == 'N' && s.stop == 1);
  EXPECT_TRUE(configured) << "the server was never asked for 9600 8N1";
  EXPECT_EQ(program_->ErrorOutput(), "");
}

TEST_F(NetworkPanelTest, CloseDropsTheLinesAndLetsGoOfTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  x_->PressKey("Up");
  ASSERT_TRUE(DrivesThePty(pictures_->OpenUp(), true, true));
  ClickAt(panel::kOnClose);
  EXPECT_TRUE(Looks(pictures_->Closed()));
  EXPECT_TRUE(server_->WaitLevels(false, false, kPatience)) << "CLOSE left the lines driven";
  // The server takes one client: a second open succeeds only once the first let go.
  ClickAt(panel::kOnOpen);
  ASSERT_TRUE(Looks(pictures_->Open())) << program_->ErrorOutput();
  x_->PressKey("Left");
  EXPECT_TRUE(DrivesThePty(pictures_->OpenLeft(), true, false));
  EXPECT_EQ(program_->ErrorOutput(), "");
}

TEST_F(NetworkPanelTest, KilledServerIsAnUnpluggedAdapterAndARestartedOneDrivesAfterCloseOpen) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  x_->PressKey("Up");
  ASSERT_TRUE(DrivesThePty(pictures_->OpenUp(), true, true));
  const pid_t pid = ProgramPid();

  server_->Stop(SIGKILL);
  // The failing Up shows its arrow and the error lamp, and no DTR or RTS lamp.
  const Image failing = pictures_->WithError(pictures_->Open({panel::kUpArrow}));
  EXPECT_TRUE(Looks(failing)) << "no blinking lamp once the server was killed";
  const double cpu_before = CpuSeconds(pid).value_or(0);
  const auto wall_before = MonotonicNs();
  std::this_thread::sleep_for(3s);
  const double share =
      (CpuSeconds(pid).value_or(0) - cpu_before) / (double(MonotonicNs() - wall_before) / 1e9);
  EXPECT_LT(share, 0.5) << "the program spins while its server is gone";
  RecordProperty("cpu_share_server_gone", std::to_string(share));
  const auto reasons = ReasonLines();
  ASSERT_EQ(reasons.size(), 1u) << "one reason line for the lost server:\n"
                                << program_->ErrorOutput();
  EXPECT_THAT(reasons[0], HasSubstr(server_->url()));

  std::string why;
  ASSERT_TRUE(server_->Restart(&why)) << why;
  ClickAt(panel::kOnClose);
  EXPECT_TRUE(Looks(pictures_->Closed()) || Looks(pictures_->WithError(pictures_->Closed())));
  ClickAt(panel::kOnOpen);
  EXPECT_TRUE(Looks(pictures_->Open()) || Looks(pictures_->WithError(pictures_->Open())))
      << program_->ErrorOutput();
  x_->PressKey("Up");
  EXPECT_TRUE(server_->WaitLevels(true, true, kPatience))
      << "the restarted server's pty was not driven after CLOSE and OPEN";
  EXPECT_TRUE(Looks(pictures_->OpenUp()));
}

// A second panel on a server that takes one client (another desktop reaching the same device):
// its OPEN fails as on a port another program holds, its lamp blinks, and the first panel keeps
// driving.
TEST_F(NetworkPanelTest, SecondPanelOnTheServerReadsHeldByAnotherProgramAndTheFirstDrivesOn) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  x_->PressKey("Up");
  ASSERT_TRUE(DrivesThePty(pictures_->OpenUp(), true, true));

  LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.args = {server_->url()};
  options.cwd = folder_.path();
  options.display = ProgramDisplay();
  auto second = Program::Launch(options);
  const auto window = WaitForWindow(*x_, *second, kPatience);
  if (!window) FAIL() << "no window of the second panel";
  x_->MovePointer(*window, panel::kOnOpen.x, panel::kOnOpen.y);
  x_->Click();
  const Image closed_error = pictures_->WithError(pictures_->Closed());
  EXPECT_TRUE(WaitUntil([&] { return Matches(closed_error, x_->Capture(*window)); }))
      << "the second panel's lamp did not light, or it opened";
  EXPECT_TRUE(WaitUntil([&] { return !second->ErrorOutput().empty(); }));
  EXPECT_THAT(second->ErrorOutput(), HasSubstr("held by another program"));

  const std::size_t calls = server_->Lines().size();
  EXPECT_TRUE(WaitUntil([&] { return server_->Lines().size() >= calls + 4; }))
      << "the first panel stopped re-sending its lines";
  EXPECT_TRUE(server_->Dtr() && server_->Rts());
  EXPECT_EQ(program_->ErrorOutput(), "");
}

// A link that dies without a word while Up drives (no reset, no end: a cable pulled further
// along): the unanswered requests light the lamp with one reason line, nothing spins, and CLOSE
// still answers at once, the dead link never holding up the panel.
TEST_F(NetworkPanelTest, SilentLinkWhileDrivingBlinksTheLampAndCloseStillAnswers) {
  std::string why;
  auto link = DelayLink::Start(server_->port(), 0ms, &why);
  ASSERT_TRUE(link) << why;
  CopyPictures();
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(link->port());
  ASSERT_NO_FATAL_FAILURE(Start("", false, {url}));
  ClickAt(panel::kOnOpen);
  ASSERT_TRUE(Looks(pictures_->Open())) << program_->ErrorOutput();
  x_->PressKey("Up");
  ASSERT_TRUE(DrivesThePty(pictures_->OpenUp(), true, true));
  const pid_t pid = ProgramPid();

  link->Stall();
  const Image failing = pictures_->WithError(pictures_->Open({panel::kUpArrow}));
  EXPECT_TRUE(Looks(failing)) << "no blinking lamp once the link fell silent";
  const double cpu_before = CpuSeconds(pid).value_or(0);
  const auto wall_before = MonotonicNs();
  std::this_thread::sleep_for(2s);
  const double share =
      (CpuSeconds(pid).value_or(0) - cpu_before) / (double(MonotonicNs() - wall_before) / 1e9);
  EXPECT_LT(share, 0.5) << "the program spins on a silent link";
  const auto reasons = ReasonLines();
  ASSERT_EQ(reasons.size(), 1u) << program_->ErrorOutput();
  EXPECT_THAT(reasons[0], HasSubstr(url));

  ClickAt(panel::kOnClose);
  EXPECT_TRUE(Looks(pictures_->Closed(), 5s) ||
              Looks(pictures_->WithError(pictures_->Closed()), 5s))
      << "CLOSE did not answer while the link was silent";
  const auto status = Terminate();
  if (!status) FAIL() << "gurivo did not end on a silent link";
  EXPECT_EQ(*status, 0) << Describe(*status);
}

// OPEN on a host that never answers (switched off, or a firewall that drops): the panel's one
// thread waits for the open, so the open gives up within its bound (2 s) and the panel draws
// again, blinking its lamp, with one line saying what did not answer. Once the server is there,
// OPEN drives it.
TEST_F(NetworkPanelTest,
       OpenOnAHostThatNeverAnswersGivesUpWithinTheBoundAndOpensOnceTheServerIsThere) {
  server_->Stop();
  test::BlackHole hole(false, server_->port());
  ASSERT_NE(hole.port(), 0) << "no unanswering loopback port could be made";
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start("", false, {server_->url()}));
  ASSERT_TRUE(Looks(pictures_->Closed()));

  const auto clicked = std::chrono::steady_clock::now();
  ClickAt(panel::kOnOpen);
  ASSERT_TRUE(Looks(pictures_->WithError(pictures_->Closed()))) << program_->ErrorOutput();
  const auto drawn = std::chrono::steady_clock::now() - clicked;
  RecordProperty("open_to_lamp_ms", std::to_string(drawn / 1ms));
  EXPECT_LT(drawn, 4s) << "the panel stayed frozen past the open's bound (2 s)";
  EXPECT_TRUE(Looks(pictures_->Closed())) << "the lamp did not go dark again";
  const auto reasons = ReasonLines();
  ASSERT_EQ(reasons.size(), 1u) << program_->ErrorOutput();
  EXPECT_THAT(reasons[0],
              HasSubstr(server_->url() + ": 127.0.0.1:" + std::to_string(server_->port()) +
                        " did not answer within 2 s"));

  hole.Close();
  std::string why;
  ASSERT_TRUE(server_->Restart(&why)) << why;
  ClickAt(panel::kOnOpen);
  ASSERT_TRUE(Looks(pictures_->Open())) << program_->ErrorOutput();
  x_->PressKey("Up");
  EXPECT_TRUE(DrivesThePty(pictures_->OpenUp(), true, true));
}

}  // namespace
}  // namespace gurivo::e2e
