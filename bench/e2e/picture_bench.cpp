// The panel whose picture the X server keeps, beside the floors of plain xcb programs, in one run
// under one Xvfb: resident and proportional memory beside a still window holding its picture and
// a window whose picture lives in a pixmap (floor_xcb_panel still / pixmap); CPU with the port
// open and resting on Up beside a bare 10 Hz xcb waker raising the same two lines on a pty of its
// own (floor_xcb_panel waker), both with the modem-line library answering the ioctls; and the
// bytes the panel sends the server when its whole window is uncovered. gurivo and the waker run
// through testing/sandbox. The ratios are reported against their goals, never enforced.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/e2e/panel.h"
#include "testing/e2e/proc.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"
#include "testing/e2e/relay.h"
#include "testing/e2e/session.h"
#include "testing/e2e/wait.h"
#include "testing/e2e/x_client.h"
#include "testing/e2e/x_server.h"
#include "testing/pty.h"

namespace e2e = gurivo::e2e;
using namespace std::chrono_literals;

namespace {

// One figure of /proc/PID/status, MiB.
double StatusMiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The first word of each line is taken as the key, and the number is read only when that key
  // matches. `field` is given without its colon, so "RssAnon" matches "RssAnon:".
  for (std::string key; status >> key;) {
    long kb = 0;
    // The kernel counts in kB, so 2048 comes back as 2.0.
    if (key == field + ":" && status >> kb) return double(kb) / 1024;
    // Drops the rest of a line that did not match. Without it the values and units would be read
    // as the next keys.
    status.ignore(1 << 20, '\n');
  }
  // A process that has gone or a field that is absent gives 0, not an error.
  return 0;
}

// Proportional set size, MiB: each shared page counted by the share of it this process maps.
double PssMiB(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  // The whole word must equal "Pss:", so longer keys that begin with Pss are passed over, as is
  // the address range that heads the file.
  for (std::string key; rollup >> key;) {
    long kb = 0;
    if (key == "Pss:" && rollup >> kb) return double(kb) / 1024;
    rollup.ignore(1 << 20, '\n');
  }
  return 0;
}

// One line of the printed table. The figures arrive as finished text, while the ratio and its goal
// stay numbers so that Print can judge them. A row with an empty measure continues the one above
// with another floor.
struct Row {
  std::string measure, ours, floor;
  double ratio = -1;  // negative: none
  // A limit of 0 means the row has no goal. Rows built from fewer values rely on these defaults.
  double aim = 0, limit = 0;
};

// Rounds to `decimals` places: 12.346 with "MiB" and 2 gives "12.35 MiB". Text beyond 63
// characters would be cut.
std::string Figure(double value, const char* unit, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

// Goes through the rows twice: once for the widest measure, then to print every line padded to
// that width, so the columns line up whatever the labels are.
void Print(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.measure.size());
  std::printf("%-*s  %-14s %-32s %-7s %s\n", int(width), "gurivo, picture in the server", "gurivo",
              "floor", "ratio", "goal");
  for (const Row& r : rows) {
    char ratio[16] = "", goal[64] = "";
    if (r.ratio >= 0) std::snprintf(ratio, sizeof ratio, "%.2f", r.ratio);
    // With aim 1.1 and limit 1.3, a ratio of 1.05 is MET, 1.20 is within and 1.40 is MISSED. When
    // aim and limit are equal, "within" cannot occur and a single bound is printed.
    if (r.limit > 0) {
      const char* verdict = r.ratio <= r.aim ? "MET" : r.ratio <= r.limit ? "within" : "MISSED";
      if (r.aim != r.limit) {
        std::snprintf(goal, sizeof goal, "aim %.1f x, <= %.1f x  %s", r.aim, r.limit, verdict);
      } else {
        std::snprintf(goal, sizeof goal, "<= %.1f x  %s", r.limit, verdict);
      }
    }
    std::printf("%-*s  %-14s %-32s %-7s %s\n", int(width), r.measure.c_str(), r.ours.c_str(),
                r.floor.c_str(), ratio, goal);
  }
}

// Starts a floor program without the sandbox. Only a pid comes back and nothing here owns the
// process, so the caller has to end it, as Memory does with Stop.
pid_t SpawnDirect(const e2e::XServer& server, const std::vector<std::string>& argv) {
  e2e::SpawnOptions options;
  options.argv = argv;
  options.env = {"PATH=/usr/bin:/bin", "DISPLAY=" + server.display_name()};
  options.new_session = true;
  return e2e::Spawn(options);
}

// Opens the port with the open button and rests the pointer on the Up arrow.
void OpenAndRestOnUp(e2e::XClient& x, e2e::WindowId window, const e2e::PanelPictures& look) {
  x.MovePointer(window, e2e::panel::kOnOpen.x, e2e::panel::kOnOpen.y);
  x.Click();
  // The panel's state is judged by its pixels. The pointer goes on to the arrow only once the open
  // picture is shown, and a wait that runs out becomes an exception that main reports.
  if (!e2e::WaitUntil([&] { return x.Capture(window) == look.Open(); }))
    throw std::runtime_error("the port did not open");
  x.MovePointer(window, e2e::panel::kOnUp.x, e2e::panel::kOnUp.y);
  if (!e2e::WaitUntil([&] { return x.Capture(window) == look.OpenUp(); }))
    throw std::runtime_error("the panel did not drive Up");
}

// gurivo on `pty` through the sandbox, shown on `display` (the server itself or a relay to it), its
// window found through `x`, the port opened and the pointer resting on Up.
std::unique_ptr<e2e::Program> LaunchRestingOnUp(const std::string& display,
                                                const e2e::TempFolder& folder,
                                                const std::string& pty,
                                                const std::string& lines_log, e2e::XClient& x,
                                                const e2e::PanelPictures& look,
                                                e2e::WindowId* window) {
  e2e::LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder.path();
  options.display = display;
  options.pty = pty;
  options.modem_lines = true;
  options.modem_log = lines_log;
  auto panel = e2e::Program::Launch(options);
  const auto found = e2e::WaitForWindow(x, *panel, e2e::kPatience);
  if (!found) throw std::runtime_error("gurivo's window did not appear");
  *window = *found;
  // The caller gets the program only after Up is on screen, so its measuring can start from that
  // state.
  OpenAndRestOnUp(x, *window, look);
  return panel;
}

// Runs gurivo and both floor windows at the same time on one server, reads all three after the
// same wait, and ends them before returning so that they take no CPU from the later measurements.
void Memory(const e2e::XServer& server, const e2e::TempFolder& folder, std::vector<Row>& rows) {
  const std::string picture = folder / "back.bmp";
  e2e::LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder.path();
  options.display = server.display_name();
  auto panel = e2e::Program::Launch(options);
  const pid_t still = SpawnDirect(server, {FLOOR_XCB, "still", picture});
  const pid_t pixmap = SpawnDirect(server, {FLOOR_XCB, "pixmap", picture});
  // Lets start-up work finish, since the rows speak of steady memory.
  std::this_thread::sleep_for(5s);
  // This order fixes the index used below: 0 is gurivo, 1 the still window, 2 the pixmap window.
  const pid_t pids[] = {panel->pid(), still, pixmap};
  double rss[3], pss[3], anon[3];
  for (int i = 0; i < 3; ++i) {
    rss[i] = e2e::RssMiB(pids[i]);
    pss[i] = PssMiB(pids[i]);
    anon[i] = StatusMiB(pids[i], "RssAnon");
  }
  // The ratio is gurivo over the floor: 6 MiB beside 5 MiB is 1.20, which misses a goal of 1.0.
  rows.push_back({"resident memory (RSS), port closed, steady", Figure(rss[0], "MiB", 2),
                  "still xcb window " + Figure(rss[1], "MiB", 2), rss[0] / rss[1], 1.0, 1.0});
  rows.push_back({"", "", "pixmap-only window " + Figure(rss[2], "MiB", 2), rss[0] / rss[2]});
  rows.push_back({"proportional memory (PSS)", Figure(pss[0], "MiB", 2),
                  "still xcb window " + Figure(pss[1], "MiB", 2), pss[0] / pss[1]});
  rows.push_back({"", "", "pixmap-only window " + Figure(pss[2], "MiB", 2), pss[0] / pss[2]});
  rows.push_back({"  of the RSS, the process's own memory (RssAnon: heap, stacks, pictures)",
                  Figure(anon[0], "MiB", 2), "still xcb window " + Figure(anon[1], "MiB", 2),
                  anon[0] / anon[1]});
  rows.push_back({"", "", "pixmap-only window " + Figure(anon[2], "MiB", 2), anon[0] / anon[2]});
  e2e::Stop(still, 2s);
  e2e::Stop(pixmap, 2s);
  panel->Terminate();
  panel->WaitForExit(e2e::kPatience);
}

void UpCpu(const e2e::XServer& server, e2e::TempFolder& folder, std::vector<Row>& rows) {
  // Each program has its own pty, so the line calls of one never land on the other's. Declared
  // first, the ptys also outlive both programs.
  gurivo::test::Pty ours_pty, floor_pty;
  e2e::XClient x(server.display_name());
  const e2e::PanelPictures look(folder.path());
  e2e::WindowId window_id = 0;
  auto panel = LaunchRestingOnUp(server.display_name(), folder, ours_pty.slave_path(),
                                 folder / "panel-lines.log", x, look, &window_id);
  const std::optional<e2e::WindowId> window = window_id;

  const std::string port = folder / "floor-port";
  // The file exists before the launch because the same path is given both as `pty_at` and as the
  // waker's port argument.
  folder.Write("floor-port", "");
  e2e::LaunchOptions waker_options;
  waker_options.program = FLOOR_XCB;
  waker_options.args = {"waker", folder / "back.bmp", port};
  waker_options.cwd = folder.path();
  waker_options.display = server.display_name();
  waker_options.pty = floor_pty.slave_path();
  waker_options.pty_at = port;
  waker_options.modem_lines = true;
  waker_options.modem_log = folder / "waker-lines.log";
  auto waker = e2e::Program::Launch(waker_options);
  std::this_thread::sleep_for(3s);

  // Three windows of 20 s, the two side by side; the window with the median ratio is reported.
  struct Window {
    // Percent of one core: gurivo first, the waker second, in the order of `pids`.
    double cpu[2];
    double ratio() const { return cpu[0] / cpu[1]; }
  };
  std::vector<Window> windows;
  const pid_t pids[2] = {panel->pid(), waker->pid()};
  for (int w = 0; w < 3; ++w) {
    double before[2], after[2];
    // Both counters are read back to back at each end, so the two programs are compared over the
    // same stretch and under the same load.
    for (int i = 0; i < 2; ++i) before[i] = e2e::CpuSeconds(pids[i]).value_or(0);
    std::this_thread::sleep_for(20s);
    for (int i = 0; i < 2; ++i) after[i] = e2e::CpuSeconds(pids[i]).value_or(0);
    // CPU seconds over wall seconds: 0.05 s used in 20 s is 0.25 %.
    windows.push_back({{100 * (after[0] - before[0]) / 20, 100 * (after[1] - before[1]) / 20}});
  }
  // Sorting whole windows keeps each pair of figures together. Ratios of 1.30, 1.05 and 1.12 leave
  // 1.12 in the middle, reported with the two percentages it came from.
  std::sort(windows.begin(), windows.end(),
            [](const Window& a, const Window& b) { return a.ratio() < b.ratio(); });
  // Checked before any row is added: had the panel left Up, the CPU figures would describe some
  // other state.
  if (const e2e::Image shown = x.Capture(*window); shown != look.OpenUp()) {
    throw std::runtime_error("Up stopped being shown: " +
                             e2e::Describe(e2e::Compare(look.OpenUp(), shown)));
  }
  const Window& median = windows[1];
  rows.push_back({"CPU over 20 s (median of 3), port open, resting on Up, % of a core",
                  Figure(median.cpu[0], "%", 3), "10 Hz xcb waker " + Figure(median.cpu[1], "%", 3),
                  median.ratio(), 1.1, 1.3});
  char spread[96];
  std::snprintf(spread, sizeof spread, "  ratios of the three windows: %.2f, %.2f, %.2f",
                windows[0].ratio(), windows[1].ratio(), windows[2].ratio());
  rows.push_back({spread, "", ""});
  waker->Terminate();
  waker->WaitForExit(e2e::kPatience);
  panel->Terminate();
  panel->WaitForExit(e2e::kPatience);
}

// Only gurivo is connected through the relay. The client `x` talks to the server directly, so its
// captures and the covering window add nothing to the relay's count.
void Uncover(const e2e::XServer& server, const e2e::TempFolder& folder, std::vector<Row>& rows) {
  std::string why;
  auto relay = e2e::Relay::Start(server.display_name(), 0, &why);
  if (!relay) throw std::runtime_error(why);
  gurivo::test::Pty pty;
  e2e::XClient x(server.display_name());
  const e2e::PanelPictures look(folder.path());
  e2e::WindowId window_id = 0;
  auto panel = LaunchRestingOnUp(relay->display_name(), folder, pty.slave_path(),
                                 folder / "uncover-lines.log", x, look, &window_id);
  const std::optional<e2e::WindowId> window = window_id;
  // Keeps the traffic of opening the port and moving to Up out of the quiet figure.
  std::this_thread::sleep_for(1s);
  // Bytes over a quiet second, uncovered or not: what the display's questions cost meanwhile.
  auto sent_over = [&](const std::function<void()>& act) {
    // The relay's count only runs on, so the cost is a difference. The span is the time `act`
    // takes plus one full second.
    const std::int64_t before = relay->to_server();
    act();
    std::this_thread::sleep_for(1s);
    return relay->to_server() - before;
  };
  // Doing nothing gives the baseline. It is printed beside the result, not subtracted from it.
  const std::int64_t quiet = sent_over([] {});
  std::int64_t uncovered = 0;
  for (int i = 0; i < 3; ++i) {
    // Taking the panel's own geometry makes the cover hide all of it.
    const e2e::WindowId cover = x.ShowPlainWindow(x.GetGeometry(*window), 0xFF00FF);
    // The cover must be on screen before it is removed, or there would be nothing to uncover.
    e2e::WaitUntil([&] { return x.Capture(*window) != look.OpenUp(); });
    // Lets traffic caused by the covering pass before the count is read.
    std::this_thread::sleep_for(200ms);
    // The unmapping happens inside the measured span, so the first bytes of the repaint are
    // counted too. The largest of the three rounds is kept.
    uncovered = std::max(uncovered, sent_over([&] {
                           x.Unmap(cover);
                           e2e::WaitUntil([&] { return x.Capture(*window) == look.OpenUp(); });
                         }));
  }
  char quiet_text[64];
  std::snprintf(quiet_text, sizeof quiet_text, "a quiet second: %lld B",
                static_cast<long long>(quiet));
  rows.push_back(
      {"bytes sent in the second the whole panel is uncovered (most of 3), port open on Up",
       std::to_string(uncovered) + " B", quiet_text, -1});
  // Width times height at four bytes a pixel, as a scale for what sending the whole picture again
  // would take.
  rows.push_back({"", "",
                  "the picture itself: " +
                      std::to_string(e2e::panel::kWidth * e2e::panel::kHeight * 4) + " B"});
  panel->Terminate();
  panel->WaitForExit(e2e::kPatience);
}

}  // namespace

int main() {
  // A machine that cannot run these tests counts as a success, with the reason printed.
  if (const std::string why = e2e::EndToEndUnavailableReason(); !why.empty()) {
    std::printf("end-to-end benchmarks skipped: %s\n", why.c_str());
    return 0;
  }
  try {
    std::string why;
    auto server = e2e::XServer::Start(&why);
    if (!server) throw std::runtime_error(why);
    e2e::TempFolder folder;
    const std::string pictures = e2e::ProgramFolder(GURIVO_BINARY);
    // The programs run in this folder, and the floors and the expected pictures are loaded from
    // it, so both files must be there before the first measurement.
    folder.CopyIn(pictures + "/back.bmp");
    folder.CopyIn(pictures + "/backpart.bmp");
    std::vector<Row> rows;
    // Each step appends to the same rows and the table is printed last, so an exception in any
    // step leaves only the failure message and status 1.
    Memory(*server, folder, rows);
    Uncover(*server, folder, rows);
    UpCpu(*server, folder, rows);
    Print(rows);
  } catch (const std::exception& e) {
    std::printf("picture benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
