// Starting a program under test through the sandbox wrapper (testing/sandbox), never directly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/e2e/process.h"

namespace gurivo::e2e {

// Where the build put the wrapper and the modem-line library.
std::string SandboxPath();
std::string ModemLinesLibraryPath();

// Empty when the sandbox works here; otherwise why it does not (not root, no namespaces...).
std::string SandboxUnavailableReason();

struct LaunchOptions {
  std::string program;  // absolute path of the binary
  std::vector<std::string> args;
  std::string cwd;           // the program's current folder
  std::string display;       // DISPLAY; empty: no display at all
  std::string pty;           // a pty slave to bind at /dev/ttyS0; empty: no serial node
  bool modem_lines = false;  // preload the modem-line library, logging to `modem_log`
  std::string modem_log;
  std::string stderr_path = "/dev/null";
  std::vector<std::string> env;  // further NAME=value entries of its environment
};

class Program {
 public:
  // Starts the program in a new session (no controlling terminal) inside the sandbox; its
  // process id is the program's own, since the wrapper execs it. Throws if spawning fails.
  static std::unique_ptr<Program> Launch(const LaunchOptions& options);
  ~Program();  // ends the program and anything it started, if still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::int64_t started_ns() const { return started_ns_; }  // CLOCK_MONOTONIC at spawn

  void Terminate();  // SIGTERM
  // Waits for the program to end; nothing if it is still running after `timeout`.
  std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout);
  bool running();

 private:
  Program(pid_t pid, std::int64_t started) : pid_(pid), started_ns_(started) {}
  pid_t pid_;
  std::int64_t started_ns_;
  std::optional<ExitStatus> status_;
};

}  // namespace gurivo::e2e
