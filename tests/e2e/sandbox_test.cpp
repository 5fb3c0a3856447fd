// testing/sandbox: the private /dev it gives a command, with no serial node by default and only the
// test's pty at /dev/ttyS0 when asked, and its refusal of anything else.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/e2e/modem_log.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"
#include "testing/e2e/session.h"
#include "testing/e2e/wait.h"
#include "testing/pty.h"

namespace gurivo::e2e {
namespace {

using ::testing::HasSubstr;

const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = EndToEndUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  static RunResult Sandboxed(std::vector<std::string> options, std::vector<std::string> command,
                             const std::vector<std::string>& env = kEnv) {
    std::vector<std::string> argv{SandboxPath()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return e2e::Run(argv, env);
  }

  static std::string DeviceNumber(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "absent";
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  }
};

TEST_F(SandboxTest, DefaultDevHasNoSerialNodeOnlyTheBasics) {
  const RunResult probe = Sandboxed({}, {SANDBOX_PROBE, "stat"});
  EXPECT_EQ(probe.status, 3) << probe.output;
  EXPECT_EQ(probe.output, "absent\n");

  const RunResult listing = Sandboxed({}, {"sh", "-c", "ls -A /dev | tr '\\n' ' '"});
  ASSERT_EQ(listing.status, 0) << listing.output;
  EXPECT_EQ(listing.output,
            "core fd full null ptmx pts random shm stderr stdin stdout tty urandom zero ");

  // What is there works: a pty can be made, /dev/null swallows.
  const RunResult basics =
      Sandboxed({}, {"sh", "-c", "echo x >/dev/null && test -c /dev/ptmx && test -d /dev/pts"});
  EXPECT_EQ(basics.status, 0) << basics.output;
}

TEST_F(SandboxTest, PtyOptionBindsThatPtyAtTtyS0) {
  test::Pty pty;
  const RunResult probe = Sandboxed({"--pty", pty.slave_path()}, {SANDBOX_PROBE, "stat"});
  ASSERT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output, DeviceNumber(pty.slave_path()) + "\n");

  const RunResult write = Sandboxed({"--pty", pty.slave_path()}, {SANDBOX_PROBE, "write", "hello"});
  ASSERT_EQ(write.status, 0) << write.output;
  std::string received;
  const auto deadline = MonotonicNs() + 10'000'000'000;
  while (received.size() < 5 && MonotonicNs() < deadline) {
    pollfd p{pty.master(), POLLIN, 0};
    char buffer[16];
    if (poll(&p, 1, 100) == 1) {
      const ssize_t n = read(pty.master(), buffer, sizeof buffer);
      if (n > 0) received.append(buffer, std::size_t(n));
    }
  }
  EXPECT_EQ(received, "hello") << "what the command wrote to /dev/ttyS0 must reach the pty master";

  const RunResult listing =
      Sandboxed({"--pty", pty.slave_path()}, {"sh", "-c", "ls /dev | grep -c '^tty'"});
  EXPECT_EQ(listing.output, "2\n") << "only tty and ttyS0";
}

TEST_F(SandboxTest, RefusesAnythingButAPtyAndRunsNothing) {
  TempFolder folder;
  folder.Write("plain-file", "x");
  const std::string marker = folder / "ran";
  const std::vector<std::string> refused = {
      "/dev/null", folder / "plain-file", folder.path(), folder / "missing", "/dev/ttyS0",
      "/dev/tty",  "dev/pts/0",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    const RunResult r = Sandboxed({"--pty", path}, {"touch", marker});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_THAT(r.output, HasSubstr("refusing"));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
  }
}

// --pty-at binds the pty over an empty file of the caller's instead, leaving /dev with no serial
// node; anything but an existing empty regular file outside /dev is refused.
TEST_F(SandboxTest, PtyAtBindsThePtyOverAnEmptyFileAndDevKeepsNoSerialNode) {
  test::Pty pty;
  TempFolder folder;
  folder.Write("wire", "");
  const std::string wire = folder / "wire";
  const RunResult r =
      Sandboxed({"--pty", pty.slave_path(), "--pty-at", wire},
                {"sh", "-c", "stat -c '%t:%T' \"$0\"; ls /dev | grep -c '^tty'", wire});
  ASSERT_EQ(r.status, 0) << r.output;
  struct stat st;
  ASSERT_EQ(stat(pty.slave_path().c_str(), &st), 0);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%x:%x\n1\n", major(st.st_rdev), minor(st.st_rdev));
  EXPECT_EQ(r.output, expected) << "the pty at the file, only /dev/tty in /dev";
  EXPECT_EQ(DeviceNumber(wire), "0:0") << "outside the sandbox the file stays a plain file";

  folder.Write("full", "x");
  const std::string marker = folder / "ran";
  const std::vector<std::vector<std::string>> refused = {
      {"--pty", pty.slave_path(), "--pty-at", "/dev/ttyS1"},
      {"--pty", pty.slave_path(), "--pty-at", "wire"},
      {"--pty", pty.slave_path(), "--pty-at", folder / "full"},
      {"--pty", pty.slave_path(), "--pty-at", folder / "missing"},
      {"--pty", pty.slave_path(), "--pty-at", folder.path()},
      {"--pty-at", wire},
  };
  for (const auto& options : refused) {
    SCOPED_TRACE(options.back());
    const RunResult no = Sandboxed(options, {"touch", marker});
    EXPECT_EQ(no.status, 2) << no.output;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
  }
}

TEST_F(SandboxTest, RunsInTheGivenFolderAndExitsWithTheCommandsStatus) {
  TempFolder folder;
  const RunResult r = Sandboxed({"--cwd", folder.path()}, {"sh", "-c", "pwd; exit 7"});
  EXPECT_EQ(r.status, 7) << Describe(r.status);
  EXPECT_EQ(r.output, folder.path() + "\n");
}

TEST_F(SandboxTest, PreloadReachesTheCommandAndAnswersModemLinesOnThePty) {
  test::Pty pty;
  TempFolder folder;
  const RunResult bare = Sandboxed({"--pty", pty.slave_path()}, {SANDBOX_PROBE, "lines"});
  EXPECT_EQ(bare.status, 7) << "a bare pty has no modem lines: " << bare.output;

  std::vector<std::string> env = kEnv;
  env.push_back("LD_PRELOAD=" + ModemLinesLibraryPath());
  env.push_back("GURIVO_MODEMLINES_LOG=" + folder / "lines.log");
  const RunResult preloaded = Sandboxed({"--pty", pty.slave_path()}, {SANDBOX_PROBE, "lines"}, env);
  EXPECT_EQ(preloaded.status, 0) << preloaded.output;
  EXPECT_EQ(preloaded.output, "dtr=1 rts=0\n");
  const auto calls = ReadModemLog(folder / "lines.log");
  ASSERT_EQ(calls.size(), 1u) << "only the command's own call, none of the sandbox's tools";
  EXPECT_EQ(calls[0].op, "BIS");
}

// Where no sandbox can be made, the wrapper says why with status 77 (the tests' skip reason) and
// runs nothing: bwrap missing, or bwrap refused by the kernel (user namespaces disabled).
TEST_F(SandboxTest, ExitsSeventySevenWithTheReasonWhenBwrapCannotRun) {
  struct Case {
    const char* what;
    const char* fake_bwrap;  // nullptr: none on PATH
    const char* reason;
  };
  const Case cases[] = {
      {"no bwrap", nullptr, "bubblewrap (bwrap) is not installed"},
      {"bwrap refused",
       "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace' >&2\nexit 1\n",
       "No permissions to creating new namespace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder bin;
    ASSERT_EQ(symlink("/bin/bash", (bin / "bash").c_str()), 0);
    if (c.fake_bwrap) {
      bin.Write("bwrap", c.fake_bwrap);
      ASSERT_EQ(chmod((bin / "bwrap").c_str(), 0755), 0);
    }
    const std::string marker = bin / "ran";
    const RunResult r = Sandboxed({}, {"/bin/touch", marker}, {"PATH=" + bin.path()});
    EXPECT_EQ(r.status, 77) << Describe(r.status) << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.reason));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
  }
}

// The wrapper stays between the caller and the command: it reports the command's process id on
// --pid-fd, hands the signals a terminal or a supervisor sends on to the command (which gets them
// at their defaults, not ignored as in a shell's background job), returns the command's status,
// and takes the command with it when it is killed outright.
TEST_F(SandboxTest, ReportsTheCommandsPidForwardsSignalsAndReturnsItsStatus) {
  struct Case {
    int signal;
    const char* traps;
    int status;  // -1: the command must be gone, whatever the wrapper's status
  };
  const Case cases[] = {
      {SIGTERM, "trap 'exit 8' TERM", 8},  {SIGHUP, "trap 'exit 9' HUP", 9},
      {SIGINT, "trap 'exit 10' INT", 10},  {SIGTERM, "true", 128 + SIGTERM},
      {SIGKILL, "trap 'exit 8' TERM", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " with \"" + c.traps + "\"");
    TempFolder folder;
    const int pid_file = open((folder / "pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(pid_file, 0);
    SpawnOptions spawn;
    spawn.argv = {SandboxPath(),
                  "--pid-fd",
                  "3",
                  "--",
                  "sh",
                  "-c",
                  std::string(c.traps) + "; echo $$; while :; do sleep 0.02; done"};
    spawn.env = kEnv;
    spawn.stdout_path = folder / "stdout";
    spawn.pass_fd = pid_file;
    spawn.new_session = true;
    const pid_t wrapper = Spawn(spawn);
    close(pid_file);
    auto read_file = [&](const std::string& name) {
      std::ifstream in(folder / name);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    ASSERT_TRUE(WaitUntil([&] { return !read_file("stdout").empty(); }, kPatience))
        << "the command never started";
    const std::string pid = read_file("pid");
    EXPECT_EQ(pid, read_file("stdout")) << "--pid-fd must name the command itself";
    kill(wrapper, c.signal);
    const auto status = WaitForExit(wrapper, kPatience);
    if (!status) Stop(wrapper, std::chrono::seconds(1), true);
    if (!status) FAIL() << "the wrapper kept running";
    if (c.status >= 0) {
      EXPECT_EQ(*status, c.status) << Describe(*status);
    }
    const std::string proc = "/proc/" + pid.substr(0, pid.size() - 1);
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::ifstream stat(proc + "/stat");
          std::string ignored, state;
          return !(stat >> ignored >> ignored >> state) || state == "Z";
        },
        kPatience))
        << "the command outlived the wrapper";
  }
}

// The harness's view of a program run through the wrapper: its own pid, its status, and what it
// wrote on stderr, which the harness keeps for a failing test's output.
TEST_F(SandboxTest, ProgramSeesTheCommandsPidStatusAndStderr) {
  TempFolder folder;
  LaunchOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "echo $$ >pid; echo 'cannot do it' >&2; exit 3"};
  options.cwd = folder.path();
  auto program = Program::Launch(options);
  const auto status = program->WaitForExit(kPatience);
  if (!status) FAIL();
  EXPECT_EQ(*status, 3) << Describe(*status);
  std::ifstream in(folder / "pid");
  pid_t pid = 0;
  in >> pid;
  EXPECT_EQ(program->pid(), pid);
  EXPECT_EQ(program->ErrorOutput(), "cannot do it\n");
}

}  // namespace
}  // namespace gurivo::e2e
