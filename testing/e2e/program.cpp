/*
 * Launches the program under test inside the sandbox and tracks it until it ends. The tracked pid
 * is the sandbox's, which leads its own session, so signalling its group also reaches what it
 * started. The exit status is stored once known, and the other methods consult it before
 * signalling or waiting.
 */
#include "testing/e2e/program.h"

#include <signal.h>
#include <time.h>

#include "testing/e2e/wait.h"

namespace gurivo::e2e {

std::int64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string SandboxPath() {
  return GURIVO_E2E_SANDBOX;
}
std::string ModemLinesLibraryPath() {
  return GURIVO_E2E_MODEMLINES;
}

std::string SandboxUnavailableReason() {
  // The trial run happens at the first call only; later calls return the same answer.
  static const std::string reason = [] {
    const RunResult r = Run({SandboxPath(), "--", "true"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    if (r.status == 0) return std::string();
    if (r.status == 77) return "the sandbox cannot run here: " + r.output;
    return "the sandbox failed (" + Describe(r.status) + "): " + r.output;
  }();
  return reason;
}

std::unique_ptr<Program> Program::Launch(const LaunchOptions& options) {
  SpawnOptions spawn;
  spawn.argv = {SandboxPath()};
  if (!options.pty.empty()) spawn.argv.insert(spawn.argv.end(), {"--pty", options.pty});
  if (!options.cwd.empty()) spawn.argv.insert(spawn.argv.end(), {"--cwd", options.cwd});
  spawn.argv.push_back("--");
  spawn.argv.push_back(options.program);
  spawn.argv.insert(spawn.argv.end(), options.args.begin(), options.args.end());
  spawn.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8", "HOME=/root"};
  if (!options.display.empty()) spawn.env.push_back("DISPLAY=" + options.display);
  if (options.modem_lines) {
    spawn.env.push_back("LD_PRELOAD=" + ModemLinesLibraryPath());
    spawn.env.push_back("GURIVO_MODEMLINES_LOG=" + options.modem_log);
  }
  spawn.env.insert(spawn.env.end(), options.env.begin(), options.env.end());
  spawn.stderr_path = options.stderr_path;
  spawn.new_session = true;
  // Taken before Spawn, so times measured from it include starting the sandbox.
  const std::int64_t started = MonotonicNs();
  return std::unique_ptr<Program>(new Program(Spawn(spawn), started));
}

Program::~Program() {
  // Without a stored status the child still has to be stopped and reaped; with one, only leftover
  // members of its group remain to be killed.
  if (!status_)
    Stop(pid_, std::chrono::seconds(5), true);
  else
    kill(-pid_, SIGKILL);  // a message box child it may have left behind
}

void Program::Terminate() {
  if (!status_) kill(pid_, SIGTERM);
}

std::optional<ExitStatus> Program::WaitForExit(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again: a second wait would replace the real status with
  // -1. While it still runs, the result stays empty.
  if (!status_) status_ = e2e::WaitForExit(pid_, timeout);
  return status_;
}

bool Program::running() {
  return !WaitForExit(std::chrono::milliseconds(0));
}

}  // namespace gurivo::e2e
