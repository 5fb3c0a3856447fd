// End-to-end figures of the running panel under a private Xvfb: start to window mapped, resident
// memory, idle CPU with the port closed and open, the frame period, and how long the pointer
// arriving on an arrow takes to change a line. The port is a pty at /dev/ttyS0 with the
// modem-line library preloaded; every run goes through testing/sandbox.
#include <X11/Xlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cmath>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/e2e/modem_log.h"
#include "testing/e2e/panel.h"
#include "testing/e2e/proc.h"
#include "testing/e2e/program.h"
#include "testing/e2e/session.h"
#include "testing/e2e/wait.h"
#include "testing/e2e/x_client.h"
#include "testing/e2e/x_server.h"
#include "testing/pty.h"

namespace e2e = gurivo::e2e;
using namespace std::chrono_literals;

namespace {

// One printed line. A figure without a goal has an empty goal text and counts as met.
struct Row {
  std::string measure, result, goal;
  bool met;
};
// Filled by Report and Note while Run goes on; main prints it only once Run has returned, so an
// exception leaves no table.
std::vector<Row> rows;

void Report(std::string measure, double value, const char* unit, double goal, int decimals = 1) {
  char result[64], wanted[64];
  std::snprintf(result, sizeof result, "%.*f %s", decimals, value, unit);
  std::snprintf(wanted, sizeof wanted, "<= %.*f %s", decimals, goal, unit);
  rows.push_back({std::move(measure), result, wanted, value <= goal});
}

// For context only: with met fixed at true, such a row is not marked MISSED.
void Note(std::string measure, double value, const char* unit, int decimals = 1) {
  char result[64];
  std::snprintf(result, sizeof result, "%.*f %s", decimals, value, unit);
  rows.push_back({std::move(measure), result, "", true});
}

// Blocks for the whole span and takes the growth of the process's CPU seconds: 0.05 s used over 10
// s gives 0.5. The caller sets the pointer and port state beforehand, and it must hold until this
// returns.
double CpuPercentOver(pid_t pid, std::chrono::seconds span) {
  const double before = e2e::CpuSeconds(pid).value_or(0);
  std::this_thread::sleep_for(span);
  return 100.0 * (e2e::CpuSeconds(pid).value_or(before) - before) / double(span.count());
}

// Needs at least one sample, as size() - 1 would wrap on an empty vector. Picks a real sample,
// without interpolating: p99 of 100 is 0.99 * 99 = 98.01, index 98, the second largest.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(
      v.size() - 1, static_cast<std::size_t>(std::lround(p / 100.0 * double(v.size() - 1))));
  return v[at];
}

double Median(std::vector<double> v) {
  return Percentile(std::move(v), 50);
}

struct Panel {
  std::unique_ptr<e2e::Program> program;
  e2e::WindowId window = 0;
};

// Returns once the window is found and throws otherwise, so a returned Panel has a usable window.
// The log name must match the one Run reads.
Panel Launch(e2e::XServer& server, e2e::XClient& x, const e2e::TempFolder& folder,
             const std::string& pty = "", bool lines = false) {
  e2e::LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder.path();
  options.display = server.display_name();
  options.pty = pty;
  options.modem_lines = lines;
  options.modem_log = folder / "lines.log";
  Panel p;
  p.program = e2e::Program::Launch(options);
  auto window = e2e::WaitForWindow(x, *p.program, e2e::kPatience);
  if (!window) throw std::runtime_error("gurivo showed no window");
  p.window = *window;
  return p;
}

// Milliseconds from spawning the program (through the sandbox) to its window being mapped, from
// the MapNotify the X server sends.
double StartToMappedMs(e2e::XServer& server, const e2e::TempFolder& folder) {
  Display* d = XOpenDisplay(server.display_name().c_str());
  // Selected before the launch, or the MapNotify could be missed; the XSync makes the server take
  // the selection in and drops events already queued.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, True);
  e2e::LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder.path();
  options.display = server.display_name();
  auto program = e2e::Program::Launch(options);
  double ms = -1;
  e2e::XClient x(server.display_name());
  const auto deadline = e2e::MonotonicNs() + 15'000'000'000;
  while (ms < 0 && e2e::MonotonicNs() < deadline) {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      // Other windows may be mapped on this server too, so the owner's process id decides which
      // one counts.
      if (event.type == MapNotify && x.Pid(event.xmap.window) == program->pid())
        ms = double(e2e::MonotonicNs() - program->started_ns()) / 1e6;
    }
    // The wait between looks at the queue adds roughly this much to the measured time at worst,
    // little beside a goal of 50 ms.
    std::this_thread::sleep_for(200us);
  }
  // Ended before returning, so that the next start is not measured beside a program still running.
  program->Terminate();
  program->WaitForExit(e2e::kPatience);
  XCloseDisplay(d);
  return ms;
}

// Looks for the first logged call later than after_ns that left both lines at these levels. at_ns
// receives the time in the log, not the time of the look, so the 1 ms polling does not blur a
// latency; it stays untouched on a timeout.
bool WaitForLevels(const std::string& log, bool dtr, bool rts, std::int64_t after_ns,
                   std::int64_t* at_ns = nullptr) {
  return e2e::WaitUntil(
      [&] {
        for (const auto& call : e2e::ReadModemLog(log))
          if (call.ns > after_ns && call.dtr == dtr && call.rts == rts) {
            if (at_ns) *at_ns = call.ns;
            return true;
          }
        return false;
      },
      e2e::kPatience, 1ms);
}

void Run() {
  std::string why;
  auto server = e2e::XServer::Start(&why);
  if (!server) throw std::runtime_error(why);
  e2e::XClient x(server->display_name());
  e2e::TempFolder folder;
  const std::string pictures = e2e::ProgramFolder(GURIVO_BINARY);
  folder.CopyIn(pictures + "/back.bmp");
  folder.CopyIn(pictures + "/backpart.bmp");
  const e2e::PanelPictures look(folder.path());

  // Start-up, and the sandbox's own share of it.
  std::vector<double> mapped, sandbox_only;
  // The two kinds alternate, so that a load on the machine falls on both medians alike.
  for (int i = 0; i < 10; ++i) {
    mapped.push_back(StartToMappedMs(*server, folder));
    const auto t0 = e2e::MonotonicNs();
    e2e::Run({e2e::SandboxPath(), "--", "true"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    sandbox_only.push_back(double(e2e::MonotonicNs() - t0) / 1e6);
  }
  Report("start to window mapped, median of 10 (through the sandbox)", Median(mapped), "ms", 50);
  Note("  slowest of those 10", *std::max_element(mapped.begin(), mapped.end()), "ms");
  Note("  the sandbox alone (`sandbox -- true`), median", Median(sandbox_only), "ms");
  Note("  start to mapped less the sandbox", Median(mapped) - Median(sandbox_only), "ms");

  // Declared before the panel and so destroyed after it, which keeps the pty there as long as the
  // program may hold it open.
  gurivo::test::Pty pty;
  Panel panel = Launch(*server, x, folder, pty.slave_path(), true);
  const pid_t pid = panel.program->pid();
  const std::string log = folder / "lines.log";
  e2e::WaitUntil([&] { return x.Capture(panel.window) == look.Closed(); });
  x.MovePointer(panel.window, e2e::panel::kOnNothing.x, e2e::panel::kOnNothing.y);
  // Sleeps only what is left of 5 s since the spawn: after 1.2 s of start-up, 3.8 s. A negative
  // rest returns at once.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(5000) -
      std::chrono::nanoseconds(e2e::MonotonicNs() - panel.program->started_ns()));
  Report("resident memory at 5 s", e2e::RssMiB(pid), "MiB", 15);
  Report("idle CPU, port closed, over 10 s", CpuPercentOver(pid, 10s), "% of a core", 0.5, 2);

  x.MovePointer(panel.window, e2e::panel::kOnOpen.x, e2e::panel::kOnOpen.y);
  x.Click();
  if (!e2e::WaitUntil([&] { return x.Capture(panel.window) == look.Open(); }))
    throw std::runtime_error("the port did not open");

  x.MovePointer(panel.window, e2e::panel::kOnUp.x, e2e::panel::kOnUp.y);
  // Zero accepts a call from any time; up_from is taken afterwards, so the frames before both
  // lines were up stay out of the periods.
  WaitForLevels(log, true, true, 0);
  const std::int64_t up_from = e2e::MonotonicNs();
  Report("CPU, port open, resting on Up, over 10 s", CpuPercentOver(pid, 10s), "% of a core", 0.5,
         2);
  // One DTR raise per frame while resting on Up: the frame period.
  std::vector<double> periods;
  // Zero means no raise seen yet: the first one only sets the starting point, so 100 raises give
  // 99 periods.
  std::int64_t previous = 0;
  for (const auto& call : e2e::ReadModemLog(log)) {
    if (call.ns < up_from || call.op != "BIS" || call.bits != TIOCM_DTR) continue;
    if (previous) periods.push_back(double(call.ns - previous) / 1e6);
    previous = call.ns;
  }
  // The mean below divides by the count and max_element is dereferenced, so both need at least one
  // period.
  if (periods.empty()) throw std::runtime_error("no frames logged while resting on Up");
  double sum = 0;
  for (double p : periods) sum += p;
  Report("frame period, mean of " + std::to_string(periods.size()), sum / double(periods.size()),
         "ms", 105);
  Report("frame period, max", *std::max_element(periods.begin(), periods.end()), "ms", 120);

  x.MovePointer(panel.window, e2e::panel::kOnNothing.x, e2e::panel::kOnNothing.y);
  // Only calls logged after the move count, since the log may hold both lines low from before Up.
  WaitForLevels(log, false, false, e2e::MonotonicNs());
  Report("CPU, port open, Stop, over 10 s", CpuPercentOver(pid, 10s), "% of a core", 0.5, 2);

  // The pointer arrives on the Left arrow at a random moment of the frame; DTR goes up.
  std::mt19937 random(20261220);
  std::vector<double> latency;
  for (int i = 0; i < 100; ++i) {
    x.MovePointer(panel.window, e2e::panel::kOnNothing.x, e2e::panel::kOnNothing.y);
    WaitForLevels(log, false, false, e2e::MonotonicNs());
    // The loop goes on right after a logged line change, which would tie each move to the same
    // point of the frame. A pause of 0 to 100 ms spreads the moves over it.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 101));
    // Read before the move, so the latency includes sending the pointer there, and a call logged
    // earlier cannot match.
    const std::int64_t moved = e2e::MonotonicNs();
    x.MovePointer(panel.window, e2e::panel::kOnLeft.x, e2e::panel::kOnLeft.y);
    std::int64_t changed = 0;
    // Left raises DTR alone, where Up raises both lines, so RTS must be low as well.
    if (!WaitForLevels(log, true, false, moved, &changed))
      throw std::runtime_error("DTR did not follow the pointer");
    latency.push_back(double(changed - moved) / 1e6);
  }
  Note("pointer on an arrow to the line change, p50 of 100", Percentile(latency, 50), "ms");
  Report("pointer on an arrow to the line change, p99 of 100", Percentile(latency, 99), "ms", 115);

  panel.program->Terminate();
  panel.program->WaitForExit(e2e::kPatience);
}

}  // namespace

int main() {
  // A machine that cannot run these counts as skipped, not failed, hence status 0.
  if (const std::string why = e2e::EndToEndUnavailableReason(); !why.empty()) {
    std::printf("end-to-end benchmarks skipped: %s\n", why.c_str());
    return 0;
  }
  try {
    Run();
  } catch (const std::exception& e) {
    std::printf("end-to-end benchmark failed: %s\n", e.what());
    return 1;
  }
  // The longest measure sets the first column, so the results line up whatever the texts are.
  std::size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.measure.size());
  std::printf("%-*s  %-18s %-18s\n", int(width), "gurivo end to end", "result", "goal");
  for (const Row& r : rows)
    std::printf("%-*s  %-18s %-18s%s\n", int(width), r.measure.c_str(), r.result.c_str(),
                r.goal.c_str(), r.met ? "" : "  MISSED");
  // A missed goal shows only in the table; the status is 1 only when an exception ended the run.
  return 0;
}
