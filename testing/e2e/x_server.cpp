/*
 * Runs a private X server as a child process and, on request, gives it monitors and a window
 * manager. Start learns the display number through a pipe and builds the object only once the
 * server has reported it; the later steps reach the server by that display name. Failures come
 * back as null or false with the reason in why_not. The object owns the child processes and their
 * folders, and its destructor stops the window manager before the server it is connected to.
 */
#include "testing/e2e/x_server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/e2e/process.h"
#include "testing/e2e/wait.h"

namespace gurivo::e2e {

// Until the object exists nothing else cleans up, so each early return closes the pipe ends still
// open and removes the folder if it was made.
std::unique_ptr<XServer> XServer::Start(std::string* why_not, const XServerOptions& wanted) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why_not = "cannot create a pipe for -displayfd";
    return nullptr;
  }
  const std::string size = std::to_string(wanted.width) + "x" + std::to_string(wanted.height);
  const bool vnc = !wanted.pixel_format.empty();
  // A folder of the server's own: its log, and Xvnc's VNC socket.
  char folder_template[] = "/tmp/gurivo-xserver.XXXXXX";
  // mkdtemp writes the final name into its argument, which is why the template is a writable
  // array.
  if (mkdtemp(folder_template) == nullptr) {
    close(fds[0]);
    close(fds[1]);
    *why_not = "cannot create a folder for the X server";
    return nullptr;
  }
  const std::string folder = folder_template;
  const auto remove_folder = [&folder] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  };
  SpawnOptions options;
  if (vnc) {
    options.argv = {"Xvnc", "-displayfd", "3", "-geometry", size, "-depth",
                    std::to_string(wanted.depth), "-pixelformat", wanted.pixel_format,
                    // VNC on a socket in the server's folder and on no TCP port: TigerVNC
                    // 1.15 refuses to start with neither ("No path or port configured").
                    "-rfbport", "-1", "-rfbunixpath", folder + "/vnc", "-SecurityTypes", "None",
                    "-nolisten", "tcp", "-noreset"};
  } else {
    options.argv = {"Xvfb",      "-displayfd", "3",
                    "-screen",   "0",          size + "x" + std::to_string(wanted.depth),
                    "-nolisten", "tcp",        "-noreset",
                    "-nocursor"};
  }
  options.argv.insert(options.argv.end(), wanted.args.begin(), wanted.args.end());
  options.env = {"PATH=/usr/bin:/bin:/usr/local/bin"};
  // Both command lines name descriptor 3 for -displayfd, so the child must find this end of the
  // pipe under that number.
  options.pass_fd = fds[1];
  options.new_session = true;
  options.stderr_path = folder + "/server.log";
  const char* package = vnc ? "tigervnc-standalone-server" : "xvfb";
  pid_t pid = -1;
  try {
    pid = Spawn(options);
  } catch (const std::system_error& e) {
    close(fds[0]);
    close(fds[1]);
    remove_folder();
    *why_not = options.argv[0] + " cannot be started (is the " + package +
               " package installed?): " + e.what();
    return nullptr;
  }
  // With the parent's copy of the write end open, read would not see the end of the pipe if the
  // server died, and the loop would wait out its whole deadline.
  close(fds[1]);

  // The server writes the display number and a newline once it accepts connections.
  std::string number;
  // One deadline covers the whole loop, so a server that answers in small pieces gets no extra
  // time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The number may arrive in parts, such as "1" and then "2\n", so the newline marks it as
  // complete.
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // The time left is checked first because a negative timeout would make poll wait forever.
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    char buffer[16];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    // Zero means that the write end was closed, usually because the server ended.
    if (n <= 0) break;
    number.append(buffer, std::size_t(n));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    // Ended early (its last words say why) or never answered.
    const std::optional<ExitStatus> ended = WaitForExit(pid, std::chrono::milliseconds(0));
    // A server that is still running is stopped before its folder is removed.
    if (!ended) Stop(pid, std::chrono::seconds(2));
    std::string said;
    std::ifstream log(folder + "/server.log");
    // Keeps the last line that is not empty. The log has to be read before remove_folder deletes
    // it.
    for (std::string line; std::getline(log, line);)
      if (!line.empty()) said = line;
    remove_folder();
    *why_not = options.argv[0] +
               (ended ? " ended (" + Describe(*ended) + ") before reporting a display"
                      : " started but did not report a display within 30 s") +
               (said.empty() ? "" : ": " + said);
    return nullptr;
  }
  number.pop_back();
  // The constructor is private, so std::make_unique cannot be used. "12\n" has become "12" by now,
  // which gives the display name ":12".
  auto server =
      std::unique_ptr<XServer>(new XServer(pid, ":" + number, wanted.width, wanted.height));
  // From here on the destructor removes the folder.
  server->folder_ = folder;
  return server;
}

// Also cleans up after a StartWindowManager that failed halfway, since the process id and the home
// folder are tested separately.
XServer::~XServer() {
  if (window_manager_ > 0) Stop(window_manager_, std::chrono::seconds(2));
  if (!wm_home_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(wm_home_, ignored);
  }
  if (pid_ > 0) Stop(pid_, std::chrono::seconds(5));
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// Does nothing if the server has already been ended. An XClient still connected must be abandoned
// afterwards, as its next request would end this process.
void XServer::Kill(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  // If the signal has not ended the server within 10 seconds, Stop takes over.
  if (!WaitForExit(pid_, std::chrono::seconds(10))) Stop(pid_, std::chrono::seconds(1));
  // Keeps the destructor and a second Kill from signalling a process id that the system may have
  // given to another process.
  pid_ = -1;
}

bool XServer::SetMonitors(const std::vector<Monitor>& monitors, std::string* why_not) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display_name_};
  // The server's own monitor, which follows its one output, makes way for the first one asked.
  const RunResult list = Run({"xrandr", "--listmonitors"}, env);
  if (list.status != 0) {
    *why_not = "xrandr cannot list monitors (is x11-xserver-utils installed?): " + list.output;
    return false;
  }
  // The space before "connected" keeps "disconnected" from matching, and awk leaves after the
  // first output it finds.
  const RunResult output = Run({"sh", "-c", "xrandr | awk '/ connected/ {print $1; exit}'"}, env);
  std::string name = output.output.substr(0, output.output.find('\n'));
  // Without a connected output the first monitor is tied to none, like the others.
  if (name.empty()) name = "none";
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    // The factor 254 / 960 is 25.4 mm over 96 dots, in whole numbers: 1024 x 768 at the origin
    // gives "1024/270x768/203+0+0".
    const Monitor& m = monitors[i];
    // w/mmw x h/mmh + x + y, at about 96 dots an inch.
    const std::string geometry =
        std::to_string(m.width) + "/" + std::to_string(m.width * 254 / 960) + "x" +
        std::to_string(m.height) + "/" + std::to_string(m.height * 254 / 960) + "+" +
        std::to_string(m.x) + "+" + std::to_string(m.y);
    // A leading star tells xrandr to make the monitor primary and is not part of its name.
    const std::string id = (m.primary ? "*m" : "m") + std::to_string(i);
    const RunResult r = Run({"xrandr", "--setmonitor", id, geometry, i == 0 ? name : "none"}, env);
    if (r.status != 0) {
      *why_not = "xrandr --setmonitor failed: " + r.output;
      // Monitors made before the failing one stay in place.
      return false;
    }
  }
  const RunResult after = Run({"xrandr", "--listmonitors"}, env);
  // The listing is checked for the number of monitors, such as "Monitors: 2", and not for their
  // sizes or positions.
  const std::string wanted = "Monitors: " + std::to_string(monitors.size());
  if (after.output.find(wanted) == std::string::npos) {
    *why_not = "xrandr did not make the monitors asked for: " + after.output;
    return false;
  }
  return true;
}

// Needs a running server. Success takes two waits: first for openbox to announce itself, then for
// it to frame a test window.
bool XServer::StartWindowManager(std::string* why_not) {
  char home[] = "/tmp/gurivo-wm.XXXXXX";
  if (mkdtemp(home) == nullptr) {
    *why_not = "cannot make a home folder for the window manager";
    return false;
  }
  // Stored before anything else can fail, so that the destructor removes the folder in every case.
  // Pointing HOME and the XDG folders here keeps a user's openbox settings out of the test.
  wm_home_ = home;
  SpawnOptions options;
  options.argv = {"openbox", "--sm-disable"};
  options.env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display_name_, "HOME=" + wm_home_,
                 "XDG_CONFIG_HOME=" + wm_home_ + "/config",
                 "XDG_CACHE_HOME=" + wm_home_ + "/cache"};
  options.stderr_path = wm_home_ + "/stderr.txt";
  options.new_session = true;
  try {
    // Stored at once, so on a later failure the process is left to the destructor to stop.
    window_manager_ = Spawn(options);
  } catch (const std::system_error& e) {
    *why_not =
        std::string("openbox cannot be started (is the openbox package installed?): ") + e.what();
    return false;
  }
  // It manages the screen once the root names its check window.
  Display* d = XOpenDisplay(display_name_.c_str());
  if (d == nullptr) {
    *why_not = "cannot connect to " + display_name_;
    return false;
  }
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  // Polls the root for a property holding exactly one window id. The buffer is freed in each
  // round, whether or not the value fits.
  const bool managing = WaitUntil([&] {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &items, &after, &data) == Success &&
                       type == XA_WINDOW && items == 1;
    if (data) XFree(data);
    return found;
  });
  // It names its check window before it handles requests to map, and a window mapped while it
  // starts is never framed (it drops the request): it is ready once it frames a window of ours,
  // which is tried afresh until one is.
  bool framing = false;
  // The second wait has a deadline of its own, so both together can take about twice kPatience.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (managing && !framing && std::chrono::steady_clock::now() < deadline) {
    // An ordinary window without override redirect, so that mapping it goes through the window
    // manager.
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(d, probe);
    framing = WaitUntil(
        [&] {
          Window root, parent, *children = nullptr;
          unsigned count = 0;
          // Asking for a reply also flushes the map request above out of Xlib's buffer.
          if (!XQueryTree(d, probe, &root, &parent, &children, &count)) return false;
          if (children) XFree(children);
          // A framing window manager moves the client into its frame, so a parent other than the
          // root shows that it has been framed.
          return parent != root;
        },
        500ms);
    XDestroyWindow(d, probe);
    // Gets the old probe destroyed before the next one is created or the connection closes.
    XSync(d, False);
  }
  XCloseDisplay(d);
  // The log is read while the home folder still exists, and the message tells which of the two
  // waits failed.
  if (!managing || !framing) {
    std::ifstream log(wm_home_ + "/stderr.txt");
    std::stringstream said;
    said << log.rdbuf();
    *why_not = std::string("openbox did not ") + (managing ? "frame a window" : "take the screen") +
               " within the deadline; it said: " + said.str();
    return false;
  }
  return true;
}

}  // namespace gurivo::e2e
