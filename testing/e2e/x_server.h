// A private X server (Xvfb) for one test: 1024 x 768 x 24, no TCP, no reset when clients leave.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace gurivo::e2e {

class XServer {
 public:
  // Starts Xvfb and waits until it reports its display number through -displayfd. Returns null
  // and sets `why_not` when that cannot be done here (no Xvfb installed, it failed to start).
  // `extra_args` go to Xvfb after the usual ones (e.g. {"-fp", "built-ins"}).
  static std::unique_ptr<XServer> Start(std::string* why_not,
                                        const std::vector<std::string>& extra_args = {});
  ~XServer();

  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", for DISPLAY and XOpenDisplay.
  const std::string& display_name() const { return display_name_; }
  pid_t pid() const { return pid_; }

  // Ends the server at once with `signal` (SIGKILL: as if it crashed) and reaps it; its clients
  // lose their connections.
  void Kill(int signal);

  static constexpr int kWidth = 1024;
  static constexpr int kHeight = 768;

 private:
  XServer(pid_t pid, std::string display_name)
      : pid_(pid), display_name_(std::move(display_name)) {}

  pid_t pid_;
  std::string display_name_;
};

}  // namespace gurivo::e2e
