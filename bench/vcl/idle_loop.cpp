// Idle cost of the message loop: an application whose idle handler shows a 300 x 480 frame
// whenever more than 100 ms have passed, as the panel does, run for 10 s under an X server. Prints
// the CPU time the process used (user + system, one core = 100 %) and the frame period.
//
// Uses $DISPLAY when set; otherwise starts a private Xvfb and stops it at the end.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/vcl/application.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts Xvfb on a free display number and points DISPLAY at it; returns its pid.
pid_t StartXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[32] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n <= 0) return -1;
  std::string display = ":" + std::string(buf, static_cast<size_t>(n));
  display.erase(display.find_last_not_of('\n') + 1);
  setenv("DISPLAY", display.c_str(), 1);
  return pid;
}

class TBenchForm : public vcl::TForm {
 public:
  explicit TBenchForm(vcl::TComponent* owner) : vcl::TForm(owner) {
    Caption = "idle loop";
    ClientWidth = 300;
    ClientHeight = 480;
    BorderStyle = vcl::bsDialog;
    Position = vcl::poScreenCenter;
    box = new vcl::TPaintBox(this);
    box->Align = vcl::alClient;
  }
  vcl::TPaintBox* box;
};

struct Result {
  double cpu_percent;
  int frames;
  double mean_ms, max_ms;
};

std::uint32_t NowMs() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

// One run of `seconds`. The idle handler paces frames as the panel does (a frame once more than
// 100 ms have passed since the last), always leaves Done false, and with `hint` tells the loop
// how long it has nothing to do.
Result Measure(bool hint, double seconds) {
  vcl::TApplication app(nullptr);
  TBenchForm* form = nullptr;
  app.CreateForm(form);
  vcl::TBitmap frame;
  frame.SetHeight(480);
  frame.SetWidth(300);

  const auto start = Clock::now() + std::chrono::milliseconds(500);  // after the window maps
  const auto end = start + std::chrono::duration<double>(seconds);
  std::uint32_t last_tick = 0;
  double cpu_start = 0;
  bool measuring = false;
  std::vector<double> periods;
  Clock::time_point last_frame{};
  app.OnIdle = [&](vcl::TObject*, bool& done) {
    done = false;
    auto now = Clock::now();
    if (!measuring && now >= start) {
      measuring = true;
      cpu_start = CpuSeconds();
    }
    if (now >= end) {
      app.Terminate();
      return;
    }
    std::uint32_t elapsed = NowMs() - last_tick;
    if (elapsed > 100) {
      last_tick = NowMs();
      form->box->Canvas()->Draw(0, 0, &frame);
      if (measuring) {
        if (last_frame != Clock::time_point{}) {
          periods.push_back(std::chrono::duration<double, std::milli>(now - last_frame).count());
        }
        last_frame = now;
      }
      elapsed = 0;
    }
    if (hint) app.IdleWaitAtMost(101 - elapsed);
  };
  app.Run();
  double cpu = CpuSeconds() - cpu_start;
  Result r{100.0 * cpu / seconds, static_cast<int>(periods.size()) + 1, 0, 0};
  for (double p : periods) r.mean_ms += p;
  if (!periods.empty()) r.mean_ms /= static_cast<double>(periods.size());
  r.max_ms = periods.empty() ? 0 : *std::max_element(periods.begin(), periods.end());
  return r;
}

// The floor for any loop that wakes every millisecond: poll() with a 1 ms timeout on an idle pipe.
double BarePollPercent(double seconds) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  double cpu_start = CpuSeconds();
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    poll(&p, 1, 1);
  }
  close(fds[0]);
  close(fds[1]);
  return 100.0 * (CpuSeconds() - cpu_start) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  pid_t xvfb = -1;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    xvfb = StartXvfb();
    if (xvfb < 0) {
      std::fprintf(stderr, "idle_loop: cannot start Xvfb\n");
      return 1;
    }
  }
  vcl::Application->Initialize();
  std::printf(
      "| loop (%.0f s, frames when more than 100 ms passed) | CPU, one core | frames | "
      "period mean / max |\n",
      seconds);
  std::printf("|---|---|---|---|\n");
  const std::string only = argc > 2 ? argv[2] : "";  // "1ms" or "deadline": one row only
  for (bool hint : {false, true}) {
    if (!only.empty() && only != (hint ? "deadline" : "1ms")) continue;
    Result r = Measure(hint, seconds);
    std::printf("| %s | %.2f %% | %d | %.1f / %.1f ms |\n",
                hint ? "idle waits until the next frame is due (IdleWaitAtMost)"
                     : "idle waits at most 1 ms for input",
                r.cpu_percent, r.frames, r.mean_ms, r.max_ms);
    std::fflush(stdout);
  }
  if (only.empty())
    std::printf("| reference: bare poll() with a 1 ms timeout, no X at all | %.2f %% | - | - |\n",
                BarePollPercent(seconds));
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return 0;
}
