// Starting and reaping child processes for the end-to-end harness.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace gurivo::e2e {

struct SpawnOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value"; the child gets exactly these
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
  int pass_fd = -1;          // if set, handed to the child as descriptor 3
  bool new_session = false;  // the child leads a new session and process group, with no terminal
};

// posix_spawnp; throws std::system_error when the program cannot be started.
pid_t Spawn(const SpawnOptions& options);

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool exited() const;
  int code() const;  // when exited()
  bool operator==(int exit_code) const { return exited() && code() == exit_code; }
};
std::string Describe(const ExitStatus& status);
// "still running" for a child that has not ended (no status), else as above.
std::string Describe(const std::optional<ExitStatus>& status);
inline void PrintTo(const ExitStatus& status, std::ostream* out) {
  *out << Describe(status);
}

// Waits up to `timeout` for the child to end and reaps it; nothing if it is still running.
std::optional<ExitStatus> WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

// Ends a child that is still running: SIGTERM, then SIGKILL after `grace`; reaps it. With
// `whole_group`, signals its process group (a child started with new_session leads one).
void Stop(pid_t pid, std::chrono::milliseconds grace, bool whole_group = false);

// Runs a command to completion, returning its status and what it wrote on stdout and stderr.
struct RunResult {
  ExitStatus status;
  std::string output;
};
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace gurivo::e2e
