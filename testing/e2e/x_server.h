// A private X server for one test: Xvfb, or TigerVNC's Xvnc for a pixel format of its own choice;
// 1024 x 768 x 24 unless asked otherwise, no TCP unless asked, no reset when clients leave.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace gurivo::e2e {

struct XServerOptions {
  int width = 1024, height = 768;
  int depth = 24;
  // A VNC pixel format ("bgr888", "rgb565", "bgr565"): the server is Xvnc, whose framebuffer keeps
  // its pixels in that order, instead of Xvfb.
  std::string pixel_format;
  std::vector<std::string> args;  // after the usual ones (e.g. {"-fp", "built-ins"})
};

// A RandR monitor on the root window, as `xrandr --setmonitor` makes one.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

class XServer {
 public:
  // Starts the server and waits until it reports its display number through -displayfd. Returns
  // null and sets `why_not` when that cannot be done here (not installed, failed to start).
  static std::unique_ptr<XServer> Start(std::string* why_not, const XServerOptions& options);
  static std::unique_ptr<XServer> Start(std::string* why_not,
                                        const std::vector<std::string>& extra_args = {}) {
    XServerOptions options;
    options.args = extra_args;
    return Start(why_not, options);
  }
  ~XServer();

  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", for DISPLAY and XOpenDisplay.
  const std::string& display_name() const { return display_name_; }
  pid_t pid() const { return pid_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Ends the server at once with `signal` (SIGKILL: as if it crashed) and reaps it; its clients
  // lose their connections.
  void Kill(int signal);

  // Replaces the root's monitors with `monitors` (named m0, m1...; the first lies on the server's
  // one output). False with the reason when xrandr cannot.
  bool SetMonitors(const std::vector<Monitor>& monitors, std::string* why_not);

  // Starts openbox, a window manager that frames every window, and waits until it manages the
  // screen; it ends with the server. False with the reason when it cannot.
  bool StartWindowManager(std::string* why_not);

  static constexpr int kWidth = 1024;
  static constexpr int kHeight = 768;

 private:
  XServer(pid_t pid, std::string display_name, int width, int height)
      : pid_(pid), display_name_(std::move(display_name)), width_(width), height_(height) {}

  pid_t pid_;
  std::string display_name_;
  int width_, height_;
  pid_t window_manager_ = -1;
  std::string wm_home_;
  std::string folder_;  // the server's log and VNC socket
};

}  // namespace gurivo::e2e
