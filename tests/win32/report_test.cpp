// The serial layer's line on stderr for each new failure: its words for the system's reasons,
// once per failure while the same call keeps failing the same way, and the program's choice of
// where the lines go.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/errors.h"
#include "platform/win32/report.h"
#include "platform/win32/serial.h"
#include "testing/fake_machine.h"
#include "testing/pty.h"
#include "testing/sim_port.h"
#include "tests/win32/pty.h"
#include "tests/win32/waits.h"

namespace {

using gurivo::test::OpenPort;
using gurivo::test::Pty;
using gurivo::test::SerialCall;
using gurivo::test::SimPort;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The lines the layer reported while the fixture lived.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Lines().clear();
    win32::SetFailureSink(Collect);
  }
  void TearDown() override { win32::SetFailureSink(nullptr); }

  static std::vector<std::string> Taken() {
    std::lock_guard lock(Mu());
    return std::exchange(Lines(), {});
  }
  static std::string Prefix() { return std::string(program_invocation_short_name) + ": "; }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Collect(const char* line) {
    std::lock_guard lock(Mu());
    Lines().emplace_back(line);
  }
};

TEST(FailureReason, SaysWhatTheSystemMeantForTheCall) {
  struct Case {
    int error;
    DWORD win32_error;
    bool opening;
    const char* reason;
  };
  const Case cases[] = {
      {EBUSY, ERROR_ACCESS_DENIED, true, "held by another program"},        // TIOCEXCL, lock file
      {EWOULDBLOCK, ERROR_ACCESS_DENIED, true, "held by another program"},  // flock
      {ENOTTY, ERROR_NOT_SUPPORTED, true, "not a serial port"},
      {EIO, ERROR_GEN_FAILURE, false, "the device was removed"},
      {ENODEV, ERROR_FILE_NOT_FOUND, false, "the device was removed"},
      {ENXIO, ERROR_FILE_NOT_FOUND, false, "the device was removed"},
      {0, ERROR_GEN_FAILURE, false, "the device was removed"},  // the removed latch
      {ENOTTY, ERROR_NOT_SUPPORTED, false, "not supported by the device"},
      {EPIPE, ERROR_GEN_FAILURE, false, "Broken pipe"},
      // A USB control transfer or a connection that timed out: the system's words, not the
      // layer's own failure to stop its modem helper.
      {ETIMEDOUT, ERROR_SEM_TIMEOUT, false, "Connection timed out"},
      {ETIMEDOUT, ERROR_SEM_TIMEOUT, true, "Connection timed out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::FailureReason(c.error, c.win32_error, c.opening, ""), c.reason)
        << "errno " << c.error << (c.opening ? " opening" : "");
  }
  EXPECT_EQ(win32::Win32ErrorFromErrno(win32::kHelperNotStopped), DWORD{ERROR_BUSY});
  EXPECT_EQ(win32::Win32ErrorFromErrno(ETIMEDOUT), DWORD{ERROR_SEM_TIMEOUT});
  EXPECT_THAT(win32::FailureReason(win32::kHelperNotStopped, ERROR_BUSY, false, ""),
              ::testing::HasSubstr("SIGRTMIN+4"));
}

// Permission denied names the group that owns the device, the one the user would have to join.
TEST(FailureReason, PermissionDeniedNamesTheDevicesGroup) {
  char path[] = "/tmp/gurivo-report-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(path, &st), 0);
  if (st.st_gid == 0) {  // root's files belong to root's group: give it one a port would have
    const group* dialout = getgrnam("dialout");
    ASSERT_EQ(chown(path, static_cast<uid_t>(-1), dialout != nullptr ? dialout->gr_gid : 20), 0);
    ASSERT_EQ(stat(path, &st), 0);
  }
  const group* owner = getgrgid(st.st_gid);
  ASSERT_NE(owner, nullptr);
  const std::string expected =
      "Permission denied (is your user in the group '" + std::string(owner->gr_name) + "'?)";
  EXPECT_EQ(win32::FailureReason(EACCES, ERROR_ACCESS_DENIED, true, path), expected);
  ASSERT_EQ(chown(path, static_cast<uid_t>(-1), 0), getuid() == 0 ? 0 : -1);
  if (getuid() == 0) {
    EXPECT_EQ(win32::FailureReason(EACCES, ERROR_ACCESS_DENIED, true, path), "Permission denied")
        << "no hint towards root's group";
  }
  unlink(path);
}

TEST_F(ReportTest, AHeldPortIsReportedOnceUntilItOpensAgain) {
  Pty pty;
  HANDLE first = OpenPort(pty.slave_path());
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OpenPort(pty.slave_path()), INVALID_HANDLE_VALUE);
  const std::string held =
      Prefix() + "cannot open " + pty.slave_path() + ": held by another program";
  EXPECT_THAT(Taken(), ElementsAre(held)) << "one line for three refusals";
  ASSERT_TRUE(CloseHandle(first));
  HANDLE again = OpenPort(pty.slave_path());
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenPort(pty.slave_path()), INVALID_HANDLE_VALUE);
  EXPECT_THAT(Taken(), ElementsAre(held)) << "new again after a successful open";
  ASSERT_TRUE(CloseHandle(again));
}

TEST_F(ReportTest, COMnNamesItsDevicePath) {
  // On a machine with no console and no COM1 link; the test guard refuses the name before
  // anything opens it.
  gurivo::test::FakeMachine machine;
  win32::detail::MachinePaths paths = machine.paths();
  paths.dev = "/dev";
  win32::test_support::SetMachinePaths(paths);
  EXPECT_EQ(OpenPort("COM1"), INVALID_HANDLE_VALUE);
  EXPECT_THAT(Taken(),
              ElementsAre(Prefix() + "cannot open COM1 (/dev/ttyS0): Operation not permitted"));
}

// A name holding what a terminal acts on (ESC ] 0 ; ... BEL retitles the window) is written out:
// the port's name as given, and the program's own, as a link it was started through names it.
TEST_F(ReportTest, ControlCharactersInNamesAreWrittenOut) {
  char* const own = program_invocation_short_name;
  char linked[] = "gur\x1b]0;owned\x07ivo";
  program_invocation_short_name = linked;
  EXPECT_EQ(OpenPort("/nonexistent/tty\x1b[2J\x9b\xff"), INVALID_HANDLE_VALUE);
  program_invocation_short_name = own;
  const auto lines = Taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("gur\\x1B]0;owned\\x07ivo: cannot open "
                                              "/nonexistent/tty\\x1B[2J\\x9B\\xFF: "));
  for (const char c : lines[0]) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "a control byte " << int{b} << " in " << lines[0];
  }
}

// What a frame loop does on a port without modem lines (a pty): the same two calls, failing the
// same way, frame after frame. One line for each.
TEST_F(ReportTest, ALineCallFailingEveryFrameIsReportedOnce) {
  Pty pty;
  HANDLE h = OpenPort(pty.slave_path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (int frame = 0; frame < 20; ++frame) {
    EXPECT_FALSE(EscapeCommFunction(h, SETDTR));
    EXPECT_FALSE(EscapeCommFunction(h, CLRRTS));
  }
  const std::string& port = pty.slave_path();
  EXPECT_THAT(
      Taken(),
      ElementsAre(Prefix() + "cannot raise DTR on " + port + ": not supported by the device",
                  Prefix() + "cannot drop RTS on " + port + ": not supported by the device"));
  ASSERT_TRUE(CloseHandle(h));
}

// A removed device is one failure, whichever calls then fail; the wait that CloseHandle ends is no
// failure at all.
TEST_F(ReportTest, AnUnpluggedAdapterIsReportedOncePerHandle) {
  Pty pty;
  HANDLE h = OpenPort(pty.slave_path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  gurivo::test::SetMaskAndSettle(h, EV_RXCHAR);
  auto wait = gurivo::test::WaitAsync(h);
  pty.CloseMaster();
  for (int frame = 0; frame < 10; ++frame) {
    EXPECT_FALSE(EscapeCommFunction(h, SETDTR));
    EXPECT_FALSE(PurgeComm(h, PURGE_RXCLEAR));
    DWORD errors = 0;
    EXPECT_FALSE(ClearCommError(h, &errors, nullptr));
  }
  EXPECT_THAT(Taken(),
              ElementsAre(::testing::EndsWith(pty.slave_path() + ": the device was removed")));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(wait.get(), 0xDEADu);
  EXPECT_THAT(Taken(), IsEmpty()) << "a wait ended by CloseHandle has not failed";
}

TEST_F(ReportTest, ASucceedingCallMakesItsFailureNewAgain) {
  auto port = SimPort::Register("REPORT1");
  HANDLE h = OpenPort("REPORT1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  port->FailAlways(SerialCall::SetCommMask);
  EXPECT_FALSE(SetCommMask(h, EV_RXCHAR));
  EXPECT_FALSE(SetCommMask(h, EV_RXCHAR));
  EXPECT_THAT(
      Taken(),
      ElementsAre(::testing::StartsWith(Prefix() + "cannot set the events watched on REPORT1: ")));
  port->FailAlways(SerialCall::SetCommMask, false);
  EXPECT_TRUE(SetCommMask(h, EV_RXCHAR));
  port->FailAlways(SerialCall::SetCommMask);
  EXPECT_FALSE(SetCommMask(h, EV_RXCHAR));
  EXPECT_EQ(Taken().size(), 1u);
  ASSERT_TRUE(CloseHandle(h));
}

// By default each line goes to stderr whole, with its newline; a program that wants the layer
// quiet sets no sink.
TEST(FailureSink, StderrByDefaultAndNothingWithoutOne) {
  auto attempt = [](const std::string& name) {
    int pipe_fds[2];
    EXPECT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipe_fds[1]);
    char buf[512];
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    close(pipe_fds[0]);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  auto port = SimPort::Register("REPORT2");
  port->FailAlways(SerialCall::CreateFile);
  win32::SetFailureSink(nullptr);
  EXPECT_EQ(attempt("REPORT2"), "");
  auto other = SimPort::Register("REPORT3");
  other->FailAlways(SerialCall::CreateFile);
  win32::SetFailureSink(win32::DefaultFailureSink);
  const std::string text = attempt("REPORT3");
  win32::SetFailureSink(nullptr);
  EXPECT_THAT(text, ::testing::MatchesRegex(std::string(program_invocation_short_name) +
                                            ": cannot open REPORT3: [^\n]+\n"));
}

}  // namespace
