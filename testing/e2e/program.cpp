/*
 * Starts a program through the sandbox wrapper and keeps both process ids: the wrapper is the
 * child that gets waited on, the program is the one that gets the signals. Launch builds the
 * wrapper's command line and environment, spawns it with the write end of a pipe, and reads the
 * program's id from the other end before it hands back a Program. The exit status is stored once a
 * wait succeeds, and Signal, running and the destructor consult it.
 */
#include "testing/e2e/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/e2e/wait.h"

namespace gurivo::e2e {

std::int64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // The cast comes first so that the product is computed in 64 bits: 2 s and 5 ns give
  // 2'000'000'005.
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string SandboxPath() {
  return GURIVO_E2E_SANDBOX;
}
std::string ModemLinesLibraryPath() {
  return GURIVO_E2E_MODEMLINES;
}

std::string SandboxUnavailableReason() {
  // The trial run happens once per process; later calls get the stored answer.
  static const std::string reason = [] {
    const RunResult r = Run({SandboxPath(), "--", "true"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    if (r.status == 0) return std::string();
    if (r.status == 77) return "the sandbox cannot run here: " + r.output;
    return "the sandbox failed (" + Describe(r.status) + "): " + r.output;
  }();
  return reason;
}

namespace {

// The process id the sandbox writes on `fd` just before it execs the program; -1 if it closes the
// pipe without one (it refused, or could not set up).
pid_t ReadProgramPid(int fd) {
  std::string text;
  char buffer[32];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 30 s limit holds for each wait, not for the loop as a whole. A closed pipe wakes the
    // poll too, and the read then returns 0.
    if (poll(&p, 1, 30'000) != 1) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, std::size_t(n));
    if (text.find('\n') != std::string::npos) break;
  }
  // Empty text converts to 0, which the next line turns into -1.
  const pid_t pid = pid_t(std::atoi(text.c_str()));
  return pid > 0 ? pid : -1;
}

std::string TemporaryFile() {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/gurivo-stderr.XXXXXX";
  // mkstemp writes the chosen name over the X's in `path`, and only that name is needed here.
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp " + path);
  close(fd);
  return path;
}

}  // namespace

std::unique_ptr<Program> Program::Launch(const LaunchOptions& options) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  SpawnOptions spawn;
  spawn.argv = {SandboxPath(), "--pid-fd", "3"};
  if (!options.pty.empty()) spawn.argv.insert(spawn.argv.end(), {"--pty", options.pty});
  if (!options.pty_at.empty()) spawn.argv.insert(spawn.argv.end(), {"--pty-at", options.pty_at});
  if (!options.cwd.empty()) spawn.argv.insert(spawn.argv.end(), {"--cwd", options.cwd});
  // The wrapper's own options must all be added before this separator.
  spawn.argv.push_back("--");
  spawn.argv.push_back(options.program);
  spawn.argv.insert(spawn.argv.end(), options.args.begin(), options.args.end());
  const char* home = std::getenv("HOME");
  spawn.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8",
               std::string("HOME=") + (home ? home : "/")};
  if (!options.display.empty()) spawn.env.push_back("DISPLAY=" + options.display);
  if (options.modem_lines) {
    spawn.env.push_back("LD_PRELOAD=" + ModemLinesLibraryPath());
    spawn.env.push_back("GURIVO_MODEMLINES_LOG=" + options.modem_log);
  }
  spawn.env.insert(spawn.env.end(), options.env.begin(), options.env.end());
  const bool own_stderr = options.stderr_path.empty();
  spawn.stderr_path = own_stderr ? TemporaryFile() : options.stderr_path;
  spawn.new_session = true;
  spawn.pass_fd = pipe_fds[1];
  // Taken before the spawn, so times measured from it include the sandbox's setup.
  const std::int64_t started = MonotonicNs();
  pid_t wrapper = -1;
  try {
    wrapper = Spawn(spawn);
  } catch (...) {
    // No Program exists yet to clean up, so the pipe and the temporary file are released here.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (own_stderr) unlink(spawn.stderr_path.c_str());
    throw;
  }
  // While this process holds a write end the pipe cannot reach end of file, and a wrapper that
  // quit silently would be noticed only at the timeout.
  close(pipe_fds[1]);
  const pid_t pid = ReadProgramPid(pipe_fds[0]);
  close(pipe_fds[0]);
  return std::unique_ptr<Program>(
      new Program(wrapper, pid, started, spawn.stderr_path, own_stderr));
}

Program::~Program() {
  if (!status_)
    Stop(wrapper_, std::chrono::seconds(5), true);  // the wrapper forwards SIGTERM to the program
  kill(-wrapper_, SIGKILL);                         // a message box child it may have left behind
  // Read after the kill, to catch the last output, and before the file is removed.
  if (const std::string text = ErrorOutput(); !text.empty()) {
    std::fprintf(stderr, "--- the program's stderr (pid %d):\n%s%s---\n", int(pid_), text.c_str(),
                 text.back() == '\n' ? "" : "\n");
  }
  if (own_stderr_) unlink(stderr_path_.c_str());
}

void Program::Signal(int signal) {
  // Once the wrapper has been reaped its id may belong to another process, so nothing is sent.
  if (!running()) return;
  if (pid_ > 0)
    kill(pid_, signal);
  else
    kill(wrapper_, signal);
}

std::optional<ExitStatus> Program::WaitForExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the first status is kept for later calls.
  if (!status_) status_ = e2e::WaitForExit(wrapper_, timeout);
  return status_;
}

bool Program::running() {
  return !WaitForExit(std::chrono::milliseconds(0));
}

std::string Program::ErrorOutput() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace gurivo::e2e
