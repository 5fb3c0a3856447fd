// Control of the device is never lost to the display: while the port is open and Up drives the
// lines, a display that falls silent (another client's grab, a stopped server, a link that stops
// carrying anything) drops both lines within 2 s and a bit, and when it answers again the panel
// drives as before; the window destroyed by another client, a silence of 30 s and ending signals
// while the server reads nothing each let go of the port and end the program in bounded time.
// Job control: Ctrl-Z drops the lines before the process stops, and continuing it drives again.
// Also the start: a server that never answers the connection setup, and a start with stdin,
// stdout and stderr closed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/e2e/proc.h"
#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// A listening socket at a free local X display (":n"), reserved by its lock file as X servers
// reserve theirs.
struct Listener {
  int fd = -1;
  int display = 0;
  Listener() {
    for (int n = 40; n < 140 && fd < 0; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const int l = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (l < 0) continue;
      char pid[16];
      std::snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
      (void)!write(l, pid, std::strlen(pid));
      close(l);
      const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 4) == 0) {
        fd = s;
        display = n;
      } else {
        close(s);
        unlink(lock.c_str());
      }
    }
    if (fd < 0) throw std::runtime_error("no free local X display to listen at");
  }
  ~Listener() {
    if (fd < 0) return;
    close(fd);
    unlink(("/tmp/.X11-unix/X" + std::to_string(display)).c_str());
    unlink(("/tmp/.X" + std::to_string(display) + "-lock").c_str());
  }
  std::string display_name() const { return ":" + std::to_string(display); }
};

// Carries one client's X connection to the test's server, byte for byte, until told to go
// silent: then it neither reads nor writes either way, as a network link that died without a
// reset, and the sockets stay open.
class Relay {
 public:
  // `client_limit`: after carrying that many bytes from the client it goes silent by itself.
  explicit Relay(const std::string& server_display, std::size_t client_limit = SIZE_MAX)
      : server_display_(server_display), client_limit_(client_limit) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    Wake();
    thread_.join();
    for (int fd : {client_.load(), server_, wake_}) {
      if (fd >= 0) close(fd);
    }
  }
  std::string display_name() const { return listener_.display_name(); }
  void GoSilent() {
    silent_ = true;
    Wake();
  }
  void Resume() {
    silent_ = false;
    Wake();
  }
  // Bytes the client has sent that the relay has not taken.
  int WaitingFromClient() const {
    int n = 0;
    const int fd = client_;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
  }

 private:
  void Wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  int ConnectToServer() const {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + server_display_.substr(1);
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  // Copies what `from` has to `to`, at most `most` bytes; how many, or 0 when either side is done.
  static std::size_t Carry(int from, int to, std::size_t most = 65536) {
    char buffer[65536];
    const ssize_t n = read(from, buffer, std::min(sizeof buffer, most));
    if (n <= 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = write(to, buffer + at, std::size_t(n - at));
      if (w <= 0) return 0;
      at += w;
    }
    return std::size_t(n);
  }
  void Run() {
    while (!stop_) {
      const bool carrying = client_ >= 0 && server_ >= 0 && !silent_;
      pollfd p[3] = {{wake_, POLLIN, 0},
                     {client_ >= 0 ? int(client_) : listener_.fd, POLLIN, 0},
                     {server_, POLLIN, 0}};
      const int count = client_ < 0 ? 2 : (carrying ? 3 : 1);
      if (poll(p, nfds_t(count), -1) < 0) continue;
      if (p[0].revents != 0) {
        std::uint64_t v;
        (void)!read(wake_, &v, sizeof v);
      }
      if (client_ < 0 && count >= 2 && p[1].revents != 0) {
        client_ = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        server_ = ConnectToServer();
        continue;
      }
      if (!carrying) continue;
      bool open = true;
      if (p[1].revents != 0) {
        const std::size_t n = Carry(client_, server_, client_limit_ - carried_);
        open = n > 0;
        carried_ += n;
        if (carried_ >= client_limit_) silent_ = true;
      }
      if (open && p[2].revents != 0) open = Carry(server_, client_) > 0;
      if (!open) {
        shutdown(client_, SHUT_RDWR);
        shutdown(server_, SHUT_RDWR);
        silent_ = true;  // nothing more to carry
      }
    }
  }

  std::string server_display_;
  std::size_t client_limit_;
  std::size_t carried_ = 0;
  Listener listener_;
  std::atomic<int> client_{-1};
  int server_ = -1;
  int wake_ = -1;
  std::atomic<bool> silent_{false}, stop_{false};
  std::thread thread_;
};

// Generous beside the limits, for a loaded machine's scheduling.
constexpr auto kSlack = 500ms;

// The limits the program keeps: a silent display stops the device within kStopWithin (2 s and
// a frame, the question's timing), a display that answers again is driven within kResumeWithin,
// and a display silent for kGiveUpAfter is given up.
constexpr auto kStopWithin = 2600ms;
constexpr auto kResumeWithin = 1000ms;
constexpr auto kGiveUpAfter = 30000ms;

std::int64_t Ms(std::int64_t ns) {
  return ns / 1'000'000;
}

class ControlTest : public PortTest {
 protected:
  void TearDown() override {
    if (stopped_server_) kill(server_->pid(), SIGCONT);
  }
  // The time of the first line call at or after `since_ns` that leaves DTR and RTS at `dtr` and
  // `rts`, waited for until `limit` (and some slack) after it.
  std::optional<std::int64_t> LinesAt(bool dtr, bool rts, std::int64_t since_ns,
                                      std::chrono::milliseconds limit) {
    std::optional<std::int64_t> at;
    WaitUntil(
        [&] {
          for (const LineCall& c : Lines()) {
            if (c.ns >= since_ns && c.dtr == dtr && c.rts == rts) {
              at = c.ns;
              return true;
            }
          }
          return false;
        },
        limit + kSlack - std::chrono::milliseconds(Ms(MonotonicNs() - since_ns)), 10ms);
    return at;
  }
  // Both lines dropped within `limit` of `since_ns`; returns when.
  std::int64_t ExpectDroppedWithin(std::int64_t since_ns, std::chrono::milliseconds limit) {
    const auto at = LinesAt(false, false, since_ns, limit);
    EXPECT_TRUE(at) << "DTR and RTS were not dropped";
    if (!at) return MonotonicNs();
    EXPECT_LE(Ms(*at - since_ns), limit.count()) << "the lines dropped too late";
    RecordProperty("dropped_after_ms", std::to_string(Ms(*at - since_ns)));
    return *at;
  }
  // Both lines raised again (Up) within `limit` of `since_ns`, and none raised between
  // `dropped_ns` and `since_ns`.
  void ExpectDrivenAgainWithin(std::int64_t dropped_ns, std::int64_t since_ns,
                               std::chrono::milliseconds limit) {
    for (const LineCall& c : Lines()) {
      if (c.ns > dropped_ns && c.ns < since_ns) {
        EXPECT_FALSE(c.dtr || c.rts) << "a line was raised " << Ms(c.ns - dropped_ns)
                                     << " ms after the drop, while the display was silent";
      }
    }
    const auto at = LinesAt(true, true, since_ns, limit);
    if (!at) FAIL() << "the lines were not driven again after the display answered";
    EXPECT_LE(Ms(*at - since_ns), limit.count()) << "driven again too late";
    RecordProperty("resumed_after_ms", std::to_string(Ms(*at - since_ns)));
    EXPECT_TRUE(program_->running());
    EXPECT_FALSE(pty_.SlaveIsFree()) << "the port was let go";
    EXPECT_TRUE(Drives(pictures_->OpenUp(), true, true));
  }
  // Drives Up, then keeps the display from answering for `stall` between `begin` and `end`: the
  // lines drop within kStopWithin, stay down, and are driven again within kResumeWithin of the
  // end; the program and its port stay.
  template <class Begin, class End>
  void ExpectStallRiddenOutStopped(Begin begin, End end, std::chrono::milliseconds stall) {
    ASSERT_NO_FATAL_FAILURE(DriveUp());
    const std::int64_t t0 = MonotonicNs();
    begin();
    const std::int64_t dropped = ExpectDroppedWithin(t0, kStopWithin);
    std::this_thread::sleep_for(std::chrono::milliseconds(stall.count() - Ms(MonotonicNs() - t0)));
    const std::int64_t t1 = MonotonicNs();
    end();
    ExpectDrivenAgainWithin(dropped, t1, kResumeWithin);
  }
  // Opens the port and drives Up.
  void DriveUp() {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    x_->PressKey("Up");
    ASSERT_TRUE(Drives(pictures_->OpenUp(), true, true));
  }
  // Waits until the port is free and the program has ended, `limit` (plus slack) at most from
  // `since`; expects a failure status.
  void ExpectLetGoWithin(Clock::time_point since, std::chrono::milliseconds limit,
                         bool failure = true) {
    const bool freed =
        WaitUntil([&] { return pty_.SlaveIsFree(); }, limit + kSlack - Since(since), 5ms);
    const auto freed_after = Since(since);
    const auto status = program_->WaitForExit(std::max(0ms, limit + kSlack - Since(since)));
    EXPECT_TRUE(freed) << "the port was still held after " << freed_after.count() << " ms";
    if (!status) FAIL() << "gurivo was still running after " << Since(since).count() << " ms";
    if (failure) {
      EXPECT_TRUE(status->exited() && status->code() != 0)
          << "it should end with a failure status, not " << Describe(*status);
    } else {
      EXPECT_EQ(*status, 0) << Describe(*status);
    }
    RecordProperty("let_go_ms", std::to_string(freed_after.count()));
  }
  // The program still drives Up and holds the port, `quiet` after a stall ended.
  void ExpectStillDriving(std::chrono::milliseconds quiet) {
    const std::size_t before = Lines().size();
    std::this_thread::sleep_for(quiet);
    EXPECT_TRUE(program_->running()) << "a short stall ended the program";
    EXPECT_FALSE(pty_.SlaveIsFree());
    EXPECT_TRUE(WaitUntil([&] { return Lines().size() >= before + 4; }))
        << "the lines were not driven again after the stall";
    EXPECT_TRUE(Drives(pictures_->OpenUp(), true, true));
  }
  void StopServer() {
    kill(server_->pid(), SIGSTOP);
    stopped_server_ = true;
  }
  void ContinueServer() {
    kill(server_->pid(), SIGCONT);
    stopped_server_ = false;
  }
  bool stopped_server_ = false;
};

TEST_F(ControlTest, WindowDestroyedByAnotherClientLetsGoWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(DriveUp());
  const auto t = Clock::now();
  x_->DestroyWindow(window_);
  ExpectLetGoWithin(t, 1000ms);
}

// A window manager's wireframe move or a screenshot tool's area selection holds the server.
TEST_F(ControlTest, GrabByAnotherClientForFiveSecondsStopsTheDeviceUntilItEnds) {
  XClient other(server_->display_name());
  ExpectStallRiddenOutStopped([&] { other.GrabServer(); }, [&] { other.UngrabServer(); }, 5000ms);
}

TEST_F(ControlTest, ServerStoppedForTwoAndAHalfSecondsStopsTheDeviceUntilItAnswers) {
  ExpectStallRiddenOutStopped([&] { StopServer(); }, [&] { ContinueServer(); }, 2500ms);
}

TEST_F(ControlTest, ServerStoppedForASecondIsRiddenOut) {
  ASSERT_NO_FATAL_FAILURE(DriveUp());
  StopServer();
  std::this_thread::sleep_for(1s);  // the stall itself
  ContinueServer();
  ExpectStillDriving(2500ms);
}

TEST_F(ControlTest, EndingSignalWhileTheServerIsStoppedEndsWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(DriveUp());
  StopServer();
  // Long enough for the program to be waiting on the server, well before it would give up on it.
  std::this_thread::sleep_for(300ms);
  const auto t = Clock::now();
  kill(ProgramPid(), SIGTERM);
  ExpectLetGoWithin(t, 1000ms, false);
}

// gurivo reaches the server through a relay the test controls.
class SilentLinkTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    if (IsSkipped()) return;
    relay_ = std::make_unique<Relay>(server_->display_name(), ClientLimit());
  }
  virtual std::size_t ClientLimit() const { return SIZE_MAX; }
  std::string ProgramDisplay() const override { return relay_->display_name(); }
  std::unique_ptr<Relay> relay_;
};

// A link that died without a reset: both sockets open, nothing carried either way.
TEST_F(SilentLinkTest, DeadLinkStopsTheDeviceAtOnceAndEndsTheProgramAfterALongSilence) {
  ASSERT_NO_FATAL_FAILURE(DriveUp());
  const auto t = Clock::now();
  const std::int64_t t0 = MonotonicNs();
  relay_->GoSilent();
  ExpectDroppedWithin(t0, kStopWithin);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(program_->running()) << "a silence shorter than the long bound ended the program";
  ExpectLetGoWithin(t, kGiveUpAfter);
  EXPECT_NE(program_->ErrorOutput().find("has not answered for 30 s"), std::string::npos)
      << program_->ErrorOutput();
}

TEST_F(SilentLinkTest, LinkSilentForASecondIsRiddenOut) {
  ASSERT_NO_FATAL_FAILURE(DriveUp());
  relay_->GoSilent();
  std::this_thread::sleep_for(1s);
  relay_->Resume();
  ExpectStillDriving(2500ms);
}

// The link stops carrying anything while the program sends its first frame (576,000 bytes, more
// than a local socket holds): the program is blocked writing to it when the signal comes.
class StalledFrameTest : public SilentLinkTest {
 protected:
  std::size_t ClientLimit() const override {
    return std::size_t{16} * 1024;
  }  // the setup and the window
};

TEST_F(StalledFrameTest, EndingSignalWhileAWriteWaitsOnTheLinkEndsWithinASecond) {
  CopyPictures();
  LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder_.path();
  options.display = relay_->display_name();
  options.pty = pty_.slave_path();
  options.stderr_path = folder_ / "stderr.txt";
  program_ = Program::Launch(options);
  ASSERT_TRUE(WaitUntil([&] { return relay_->WaitingFromClient() >= 40 * 1024; }))
      << "the program did not send its frame into the stalled link";
  const auto t = Clock::now();
  kill(ProgramPid(), SIGTERM);
  ExpectLetGoWithin(t, 1000ms, false);
}

// /proc's one-letter state of a process: 'T' while it is stopped.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// gurivo in a process group of its own whose parent (the sandbox) is in the same session, as a
// job-control shell starts a job: the group is not orphaned, so SIGTSTP's stop is not discarded.
class JobControlTest : public ControlTest {
 protected:
  std::vector<std::string> Wrapper() const override {
    return {"/usr/bin/python3", "-c",
            "import os, sys; os.setpgid(0, 0); os.execv(sys.argv[1], sys.argv[1:])"};
  }
  void TearDown() override {
    if (program_ != nullptr && program_->running()) kill(ProgramPid(), SIGCONT);
    ControlTest::TearDown();
  }
};

// Ctrl-Z with Up latched: both lines drop before the process stops, nothing is driven while it is
// stopped (longer than the display's limit), and SIGCONT drives Up again without taking the time
// spent stopped for the display's silence.
TEST_F(JobControlTest, StopDropsTheLinesFirstAndContinueDrivesAgain) {
  ASSERT_NO_FATAL_FAILURE(DriveUp());
  const pid_t pid = ProgramPid();
  const std::int64_t t0 = MonotonicNs();
  kill(pid, SIGTSTP);
  const std::int64_t dropped = ExpectDroppedWithin(t0, 500ms);
  ASSERT_TRUE(WaitUntil([&] { return ProcessState(pid) == 'T'; }, 2s))
      << "SIGTSTP did not stop it (state " << ProcessState(pid) << ")";
  const std::size_t calls = Lines().size();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ProcessState(pid), 'T');
  EXPECT_EQ(Lines().size(), calls) << "lines were driven while the process was stopped";
  const std::int64_t t1 = MonotonicNs();
  kill(pid, SIGCONT);
  ExpectDrivenAgainWithin(dropped, t1, kResumeWithin);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(program_->ErrorOutput().find("has not answered"), std::string::npos)
      << "the time it was stopped counted as the display's silence: " << program_->ErrorOutput();
}

// The window appears under a pointer that does not move: its first click is where the pointer is.
// Then, with the port open, the pointer comes to rest on the Up arrow without moving over the
// panel (another window covered it and goes away): the panel drives Up.
TEST_F(ControlTest, PointerThatNeverMovedOverThePanelStillClicksAndDrives) {
  CopyPictures();
  // The window is centred on the screen (there is no window manager here).
  const int left = (XServer::kWidth - panel::kWidth) / 2;
  const int top = (XServer::kHeight - panel::kHeight) / 2;
  x_->MovePointer(x_->Root(), left + panel::kOnOpen.x, top + panel::kOnOpen.y);
  LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder_.path();
  options.display = server_->display_name();
  options.pty = pty_.slave_path();
  options.modem_lines = true;
  options.modem_log = modem_log();
  options.stderr_path = folder_ / "stderr.txt";
  program_ = Program::Launch(options);
  const auto window = WaitForWindow(*x_, *program_, kPatience);
  if (!window) FAIL() << "no window of gurivo appeared";
  window_ = *window;
  const Geometry g = x_->GetGeometry(window_);
  ASSERT_EQ(g.x, left);
  ASSERT_EQ(g.y, top);
  ASSERT_TRUE(Shows(pictures_->Closed()));
  x_->Click();
  ASSERT_TRUE(Shows(pictures_->Open())) << "the first click did not reach the open button";

  const WindowId cover = x_->ShowPlainWindow({left, top, panel::kWidth, panel::kHeight}, 0x336699);
  x_->MovePointer(x_->Root(), left + panel::kOnUp.x, top + panel::kOnUp.y);  // over the cover
  x_->Unmap(cover);
  EXPECT_TRUE(Drives(pictures_->OpenUp(), true, true))
      << "the pointer resting on the Up arrow did not drive";
}

using StartControlTest = PanelTest;

// A server that takes the connection and never answers its setup: Ctrl-C still ends the program.
TEST_F(StartControlTest, InterruptWhileTheServerDoesNotAnswerTheSetupEndsWithinASecond) {
  Listener mute;
  CopyPictures();
  LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder_.path();
  options.display = mute.display_name();
  options.stderr_path = folder_ / "stderr.txt";
  program_ = Program::Launch(options);
  // The program has connected and sent its setup request.
  int connection = -1;
  pollfd p{mute.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, int(kPatience.count())), 1) << "the program did not connect";
  connection = accept4(mute.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  EXPECT_TRUE(WaitUntil([&] {
    int n = 0;
    return ioctl(connection, FIONREAD, &n) == 0 && n >= 12;
  })) << "no connection setup arrived";
  const auto t = Clock::now();
  kill(ProgramPid(), SIGINT);
  const auto status = program_->WaitForExit(1000ms + kSlack);
  close(connection);
  if (!status) FAIL() << "gurivo was still running " << Since(t).count() << " ms after Ctrl-C";
  EXPECT_NE(*status, 0) << Describe(*status);
}

// Started with stdin, stdout and stderr closed, as some launchers do, with a font configuration
// whose warning goes to stderr when the error box loads it: the box still shows and works.
TEST_F(StartControlTest, ClosedStandardDescriptorsKeepTheDisplayConnectionClean) {
  // A spoilt picture in its folder: the start shows an error box, which loads fontconfig.
  folder_.Write("back.bmp", "not a picture\n");
  folder_.Write("fonts.conf",
                "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                "<fontconfig>\n<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
                "<no-such-element/>\n</fontconfig>\n");
  LaunchOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "exec <&- >&- 2>&- \"$0\"", GURIVO_BINARY};
  options.cwd = folder_.path();
  options.display = server_->display_name();
  options.env = {"FONTCONFIG_FILE=" + (folder_ / "fonts.conf")};
  program_ = Program::Launch(options);
  std::vector<WindowId> boxes;
  ASSERT_TRUE(WaitUntil([&] { return !(boxes = x_->WindowsTitled("gurivo")).empty(); }))
      << "no error box appeared; "
      << (program_->running() ? "gurivo is still running" : Describe(program_->WaitForExit(0ms)));
  // It answers: Return dismisses it and the panel's window follows.
  x_->SendKeyTo(boxes.front(), "Return");
  ASSERT_NO_FATAL_FAILURE(ExpectEmptyWindowAfterTheBox());
  EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace gurivo::e2e
