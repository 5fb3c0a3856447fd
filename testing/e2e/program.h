// Starting a program under test through the sandbox wrapper (testing/sandbox), never directly.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/e2e/process.h"

namespace gurivo::e2e {

// Where the build put the wrapper and the modem-line library.
std::string SandboxPath();
std::string ModemLinesLibraryPath();

// Empty when the sandbox works here; otherwise why it does not (no bwrap, no user namespaces...).
std::string SandboxUnavailableReason();

struct LaunchOptions {
  std::string program;  // absolute path of the binary
  std::vector<std::string> args;
  std::string cwd;           // the program's current folder
  std::string display;       // DISPLAY; empty: no display at all
  std::string pty;           // a pty slave to bind at /dev/ttyS0; empty: no serial node
  std::string pty_at;        // bind it here instead (testing/sandbox's --pty-at): an empty file
  bool modem_lines = false;  // preload the modem-line library, logging to `modem_log`
  std::string modem_log;
  std::string stderr_path;       // empty: a file of the harness's own
  std::vector<std::string> env;  // further NAME=value entries of its environment
};

// A program running inside the sandbox. The sandbox wrapper is this process's child and the
// program its grandchild (wrapper -> bwrap -> program); the program's own process id, the one in
// its window's _NET_WM_PID and in /proc, comes from the wrapper's --pid-fd. Signals go to the
// program itself; its exit status is the wrapper's: the program's code, or 128+S when signal S
// killed it. What the program writes on stderr is kept, and printed on this process's stderr when
// the Program ends, so a failing test's output shows it.
class Program {
 public:
  // Starts the program in a new session (no controlling terminal) inside the sandbox, and
  // returns once it is about to be exec'd (or the sandbox has given up). Throws if spawning fails.
  static std::unique_ptr<Program> Launch(const LaunchOptions& options);
  ~Program();  // ends the program and anything it started, if still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }                       // -1 if the sandbox refused to start it
  std::int64_t started_ns() const { return started_ns_; }  // CLOCK_MONOTONIC at spawn

  void Terminate() { Signal(SIGTERM); }
  void Signal(int signal);
  // Waits for the program to end; nothing if it is still running after `timeout`.
  std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout);
  bool running();
  std::string ErrorOutput() const;  // what it has written on stderr so far

 private:
  Program(pid_t wrapper, pid_t pid, std::int64_t started, std::string stderr_path, bool own)
      : wrapper_(wrapper),
        pid_(pid),
        started_ns_(started),
        stderr_path_(std::move(stderr_path)),
        own_stderr_(own) {}
  pid_t wrapper_;
  pid_t pid_;
  std::int64_t started_ns_;
  std::string stderr_path_;
  bool own_stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace gurivo::e2e
