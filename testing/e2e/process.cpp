/*
 * Starts child processes with posix_spawnp, polls for their end and stops them by signal. Run ties
 * these together: it spawns a command in its own session with output going to a temporary file,
 * waits, stops the whole group on a timeout, then reads the file back. A pid from Spawn stays a
 * zombie after it ends until WaitForExit reaps it, which Stop does too, so each child should be
 * reaped once.
 */
#include "testing/e2e/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace gurivo::e2e {
namespace {

// The pointers borrow from `strings`, which must outlive the result and stay unchanged; the
// closing null is the end mark that exec expects.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t Spawn(const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so a pass_fd of 0 to 2 would by now name a file opened above.
  if (options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.pass_fd, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec; without this reset a child could inherit a blocked
  // SIGTERM, and Stop would wait out its whole grace.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  auto argv = Pointers(options.argv);
  auto env = Pointers(options.env);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno, so the cleanup below cannot disturb
  // it.
  const int error = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "spawn " + options.argv[0]);
  return pid;
}

bool ExitStatus::exited() const {
  return WIFEXITED(raw);
}
int ExitStatus::code() const {
  return WEXITSTATUS(raw);
}

std::string Describe(const ExitStatus& status) {
  if (WIFEXITED(status.raw)) return "exit status " + std::to_string(WEXITSTATUS(status.raw));
  if (WIFSIGNALED(status.raw)) return "killed by signal " + std::to_string(WTERMSIG(status.raw));
  return "wait status " + std::to_string(status.raw);
}

std::string Describe(const std::optional<ExitStatus>& status) {
  return status ? Describe(*status) : "still running";
}

// Polls every 5 ms, checking the child before the deadline, so a zero timeout still looks once. If
// waitpid fails, as for a child already reaped, the raw status is -1, which Describe gives as
// "wait status -1".
std::optional<ExitStatus> WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return ExitStatus{raw};
    if (r < 0 && errno != EINTR) return ExitStatus{-1};
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Stop(pid_t pid, std::chrono::milliseconds grace, bool whole_group) {
  // kill() takes 0 as the caller's own group and -1 as every process it may signal.
  if (pid <= 0) return;
  const pid_t target = whole_group ? -pid : pid;
  kill(target, SIGTERM);
  if (WaitForExit(pid, grace)) {
    if (whole_group) kill(target, SIGKILL);  // helpers it left behind, such as a message box
    return;
  }
  kill(target, SIGKILL);
  WaitForExit(pid, std::chrono::seconds(10));
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout) {
  char path[] = "/tmp/gurivo-run.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  close(fd);
  SpawnOptions options;
  options.argv = argv;
  options.env = env;
  options.stdout_path = path;
  options.stderr_path = path;
  options.new_session = true;
  RunResult result;
  const pid_t pid = Spawn(options);
  if (auto status = WaitForExit(pid, timeout)) {
    result.status = *status;
  } else {
    Stop(pid, std::chrono::seconds(1), true);
    // Raw -1 does not count as exited, so comparing the status with any exit code gives false.
    result.status = ExitStatus{-1};
    result.output = "(timed out) ";
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  result.output += text.str();
  unlink(path);
  return result;
}

}  // namespace gurivo::e2e
