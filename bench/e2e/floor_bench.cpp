// The running panel beside the floor of what any program doing its job costs, in one run under
// one Xvfb: a plain Xlib program showing back.bmp and redrawing a 60 x 40 patch ten times a second
// (start to window mapped, resident memory), and a program that only wakes every 100 ms (CPU).
// gurivo runs with the port closed and the panel steady, then with the port open (a pty at
// /dev/ttyS0) and no command, through testing/sandbox; the floor programs run directly, and the
// Xlib one also through the sandbox, to show the sandbox's share. Wake-ups per second are the
// processes' voluntary sleeps, all threads counted.
// The ratios are reported against their goals, never enforced: the exit status is 0 either way.
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testing/e2e/panel.h"
#include "testing/e2e/proc.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"
#include "testing/e2e/session.h"
#include "testing/e2e/wait.h"
#include "testing/e2e/x_client.h"
#include "testing/e2e/x_server.h"
#include "testing/pty.h"

namespace e2e = gurivo::e2e;
using namespace std::chrono_literals;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A program under measurement, however it was started.
struct Running {
  std::unique_ptr<e2e::Program> sandboxed;  // started through the sandbox
  pid_t direct = -1;                        // or started directly
  pid_t pid() const { return sandboxed ? sandboxed->pid() : direct; }
  std::int64_t started_ns = 0;
  ~Running() {
    if (direct > 0) e2e::Stop(direct, 2s);
  }
};

std::vector<std::string> DisplayEnv(const e2e::XServer& server) {
  return {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "DISPLAY=" + server.display_name()};
}

std::unique_ptr<Running> Start(const e2e::XServer& server, const std::string& program,
                               const std::vector<std::string>& args, const std::string& cwd,
                               bool sandboxed, const std::string& pty = "") {
  auto r = std::make_unique<Running>();
  r->started_ns = e2e::MonotonicNs();
  if (sandboxed) {
    e2e::LaunchOptions options;
    options.program = program;
    options.args = args;
    options.cwd = cwd;
    options.display = server.display_name();
    options.pty = pty;
    r->sandboxed = e2e::Program::Launch(options);
  } else {
    e2e::SpawnOptions options;
    options.argv = {program};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = DisplayEnv(server);
    options.new_session = true;
    r->direct = e2e::Spawn(options);
  }
  return r;
}

// Whether `pid` runs `binary` now (after its exec).
bool Runs(pid_t pid, const std::string& binary) {
  char exe[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), exe, sizeof exe);
  return n > 0 && std::string(exe, std::size_t(n)) == binary;
}

// Whether `root` or a process up to two generations below it runs `binary`.
bool TreeRuns(pid_t root, const std::string& binary, int depth = 2) {
  if (Runs(root, binary)) return true;
  if (depth == 0) return false;
  const std::string path = "/proc/" + std::to_string(root) + "/task/" + std::to_string(root);
  std::ifstream children(path + "/children");
  for (pid_t child; children >> child;)
    if (TreeRuns(child, binary, depth - 1)) return true;
  return false;
}

struct StartUp {
  double spawn_ms;  // from spawning (the sandbox, if any) to the window being mapped
  double exec_ms;   // from the program's own exec to the window being mapped
};

// How long the program takes until the server maps its first top-level window.
StartUp StartToMapped(const e2e::XServer& server, const std::string& program,
                      const std::vector<std::string>& args, const std::string& cwd,
                      bool sandboxed) {
  const std::string binary = std::filesystem::canonical(program).string();
  Display* d = XOpenDisplay(server.display_name().c_str());
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, True);
  auto running = Start(server, program, args, cwd, sandboxed);
  const auto deadline = e2e::MonotonicNs() + 15'000'000'000;
  // Watched without a pause, so the exec is seen within microseconds of happening; then the
  // window's mapping wakes this process through the connection.
  std::int64_t exec_ns = sandboxed ? 0 : running->started_ns, mapped_ns = 0;
  while (!exec_ns && e2e::MonotonicNs() < deadline)
    if (TreeRuns(running->pid(), binary)) exec_ns = e2e::MonotonicNs();
  while (!mapped_ns && e2e::MonotonicNs() < deadline) {
    pollfd connection{ConnectionNumber(d), POLLIN, 0};
    poll(&connection, 1, 100);
    while (!mapped_ns && XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) mapped_ns = e2e::MonotonicNs();
    }
  }
  XCloseDisplay(d);
  if (running->sandboxed) {
    running->sandboxed->Terminate();
    running->sandboxed->WaitForExit(e2e::kPatience);
  }
  if (!mapped_ns) throw std::runtime_error(program + " mapped no window within 15 s");
  if (!exec_ns) throw std::runtime_error(program + " was never seen running below the sandbox");
  return {double(mapped_ns - running->started_ns) / 1e6, double(mapped_ns - exec_ns) / 1e6};
}

// Distinct shared objects mapped into the process.
int LibrariesMapped(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
      libraries.insert(line.substr(slash));
  }
  return int(libraries.size());
}

struct Row {
  std::string measure, ours, floor;
  double ratio;  // ours / floor; negative: none
  double goal;   // ratio goal; 0: none
};

std::string Figure(double value, const char* unit, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

void Print(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.measure.size());
  std::printf("%-*s  %-14s %-30s %-7s %s\n", int(width), "gurivo beside the floor", "gurivo",
              "floor", "ratio", "goal");
  for (const Row& r : rows) {
    char ratio[16] = "", goal[32] = "";
    if (r.ratio >= 0) std::snprintf(ratio, sizeof ratio, "%.2f", r.ratio);
    if (r.goal > 0)
      std::snprintf(goal, sizeof goal, "<= %.1f x  %s", r.goal,
                    r.ratio <= r.goal ? "MET" : "MISSED");
    std::printf("%-*s  %-14s %-30s %-7s %s\n", int(width), r.measure.c_str(), r.ours.c_str(),
                r.floor.c_str(), ratio, goal);
  }
}

void Run() {
  std::string why;
  auto server = e2e::XServer::Start(&why);
  if (!server) throw std::runtime_error(why);
  e2e::TempFolder folder;
  const std::string pictures = e2e::ProgramFolder(GURIVO_BINARY);
  folder.CopyIn(pictures + "/back.bmp");
  folder.CopyIn(pictures + "/backpart.bmp");
  const std::vector<std::string> picture = {folder / "back.bmp"};

  // Start-up, the kinds interleaved so that machine load falls on all alike. Inside the sandbox
  // the program's own start runs from its exec, which the sandbox does last.
  std::vector<double> ours, ours_sandboxed, floor, floor_sandboxed, floor_direct, sandbox_only;
  for (int i = 0; i < 10; ++i) {
    const StartUp a = StartToMapped(*server, GURIVO_BINARY, {}, folder.path(), true);
    ours.push_back(a.exec_ms);
    ours_sandboxed.push_back(a.spawn_ms);
    const StartUp b = StartToMapped(*server, FLOOR_XLIB, picture, folder.path(), true);
    floor.push_back(b.exec_ms);
    floor_sandboxed.push_back(b.spawn_ms);
    floor_direct.push_back(
        StartToMapped(*server, FLOOR_XLIB, picture, folder.path(), false).spawn_ms);
    const auto t0 = e2e::MonotonicNs();
    e2e::Run({e2e::SandboxPath(), "--", "true"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    sandbox_only.push_back(double(e2e::MonotonicNs() - t0) / 1e6);
  }
  std::vector<Row> rows;
  rows.push_back({"start to window mapped, median of 10: the program itself (from its exec)",
                  Figure(Median(ours), "ms", 1), "Xlib " + Figure(Median(floor), "ms", 1),
                  Median(ours) / Median(floor), 2.0});
  rows.push_back({"  the Xlib program started directly (from spawn)", "",
                  "Xlib " + Figure(Median(floor_direct), "ms", 1), -1, 0});
  rows.push_back({"  through the sandbox (from spawning it)",
                  Figure(Median(ours_sandboxed), "ms", 1),
                  "Xlib " + Figure(Median(floor_sandboxed), "ms", 1),
                  Median(ours_sandboxed) / Median(floor_sandboxed), 0});
  rows.push_back({"  the sandbox alone (`sandbox -- true`)", Figure(Median(sandbox_only), "ms", 1),
                  "", -1, 0});

  // Steady: all three side by side over the same 20 s.
  gurivo::test::Pty pty;
  auto panel = Start(*server, GURIVO_BINARY, {}, folder.path(), true, pty.slave_path());
  auto xlib = Start(*server, FLOOR_XLIB, picture, folder.path(), false);
  auto waker = Start(*server, FLOOR_WAKER, {}, folder.path(), false);
  std::this_thread::sleep_for(5s);
  const pid_t ours_pid =
      e2e::FindProcessRunning(panel->pid(), GURIVO_BINARY).value_or(panel->pid());
  struct Sample {
    double cpu;
    long sleeps;
  };
  auto sample = [](pid_t pid) {
    const auto cpu = e2e::CpuSeconds(pid);
    if (!cpu) throw std::runtime_error("a measured program ended early");
    return Sample{*cpu, e2e::Sleeps(pid)};
  };
  const pid_t pids[3] = {ours_pid, xlib->pid(), waker->pid()};
  // Three windows of 20 s: the floor's CPU is a few milliseconds per window, so one busy moment
  // of the machine moves a single ratio a lot. The window with the median ratio is reported.
  constexpr double kSpan = 20;
  struct Window {
    double cpu[3], wakes[3];
    double ratio() const { return cpu[0] / cpu[2]; }
  };
  std::vector<Window> windows;
  for (int w = 0; w < 3; ++w) {
    Sample before[3], after[3];
    for (int i = 0; i < 3; ++i) before[i] = sample(pids[i]);
    std::this_thread::sleep_for(std::chrono::seconds(int(kSpan)));
    for (int i = 0; i < 3; ++i) after[i] = sample(pids[i]);
    Window window;
    for (int i = 0; i < 3; ++i) {
      window.cpu[i] = 100.0 * (after[i].cpu - before[i].cpu) / kSpan;
      window.wakes[i] = double(after[i].sleeps - before[i].sleeps) / kSpan;
    }
    windows.push_back(window);
  }
  std::sort(windows.begin(), windows.end(),
            [](const Window& a, const Window& b) { return a.ratio() < b.ratio(); });
  const double* cpu = windows[1].cpu;
  const double* wakes = windows[1].wakes;
  double rss[3];
  for (int i = 0; i < 3; ++i) rss[i] = e2e::RssMiB(pids[i]);

  rows.push_back({"resident memory, steady", Figure(rss[0], "MiB", 1),
                  "Xlib " + Figure(rss[1], "MiB", 1), rss[0] / rss[1], 1.5});
  rows.push_back({"  beside the 100 ms waker", "", "waker " + Figure(rss[2], "MiB", 1), -1, 0});
  char spread[64];
  std::snprintf(spread, sizeof spread, "  ratios of the three windows: %.2f, %.2f, %.2f",
                windows[0].ratio(), windows[1].ratio(), windows[2].ratio());
  rows.push_back({"CPU over 20 s (median of 3), port closed, % of a core", Figure(cpu[0], "%", 3),
                  "waker " + Figure(cpu[2], "%", 3), cpu[0] / cpu[2], 1.6});
  rows.push_back(
      {"  beside the Xlib program", "", "Xlib " + Figure(cpu[1], "%", 3), cpu[0] / cpu[1], 0});
  rows.push_back({spread, "", "", -1, 0});
  rows.push_back({"wake-ups per second, port closed", Figure(wakes[0], "/s", 1),
                  "waker " + Figure(wakes[2], "/s", 1) + ", Xlib " + Figure(wakes[1], "/s", 1),
                  wakes[0] / wakes[2], 0});
  rows.push_back({"shared libraries mapped", std::to_string(LibrariesMapped(pids[0])),
                  "Xlib " + std::to_string(LibrariesMapped(pids[1])), -1, 0});

  // The port open, no command (the pointer on nothing): frames go on, each driving the lines.
  // The Xlib program's window, which may cover the panel, goes first.
  xlib.reset();
  e2e::XClient x(server->display_name());
  const auto window = e2e::WaitForWindow(x, *panel->sandboxed, e2e::kPatience);
  if (!window) throw std::runtime_error("gurivo's window is gone");
  const e2e::PanelPictures look(folder.path());
  x.MovePointer(*window, e2e::panel::kOnOpen.x, e2e::panel::kOnOpen.y);
  x.Click();
  if (!e2e::WaitUntil([&] { return x.Capture(*window) == look.Open(); }))
    throw std::runtime_error("the port did not open");
  x.MovePointer(*window, e2e::panel::kOnNothing.x, e2e::panel::kOnNothing.y);
  std::this_thread::sleep_for(2s);
  Sample before[3], after[3];
  for (int i : {0, 2}) before[i] = sample(pids[i]);
  std::this_thread::sleep_for(std::chrono::seconds(int(kSpan)));
  for (int i : {0, 2}) after[i] = sample(pids[i]);
  double open_cpu[3] = {}, open_wakes[3] = {};
  for (int i : {0, 2}) {
    open_cpu[i] = 100.0 * (after[i].cpu - before[i].cpu) / kSpan;
    open_wakes[i] = double(after[i].sleeps - before[i].sleeps) / kSpan;
  }
  rows.push_back({"wake-ups per second, port open", Figure(open_wakes[0], "/s", 1),
                  "waker " + Figure(open_wakes[2], "/s", 1), open_wakes[0] / open_wakes[2], 0});
  rows.push_back({"CPU over 20 s, port open, % of a core", Figure(open_cpu[0], "%", 3),
                  "waker " + Figure(open_cpu[2], "%", 3), open_cpu[0] / open_cpu[2], 0});

  panel->sandboxed->Terminate();
  panel->sandboxed->WaitForExit(e2e::kPatience);
  Print(rows);
}

}  // namespace

int main() {
  if (const std::string why = e2e::EndToEndUnavailableReason(); !why.empty()) {
    std::printf("end-to-end benchmarks skipped: %s\n", why.c_str());
    return 0;
  }
  try {
    Run();
  } catch (const std::exception& e) {
    std::printf("floor benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
