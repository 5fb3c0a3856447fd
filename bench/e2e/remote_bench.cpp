// Starting over a slow network link: the built gurivo reaching a private Xvfb through a relay that
// holds the bytes to a link's rate (testing/e2e/relay). For each rate, the bytes it sends until
// its panel is drawn, and the time to the drawn panel from spawning it and from its connecting
// through the link, beside the physical limit: the panel's 576,000 bytes of pixels at that rate.
// The goal is on the time from connecting (what the link costs); spawning adds the sandbox's and
// the program's own start, measured alone by bench_e2e_panel. Every run goes through
// testing/sandbox.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/e2e/panel.h"
#include "testing/e2e/program.h"
#include "testing/e2e/relay.h"
#include "testing/e2e/session.h"
#include "testing/e2e/wait.h"
#include "testing/e2e/x_client.h"
#include "testing/e2e/x_server.h"

namespace e2e = gurivo::e2e;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kPanelBytes = std::int64_t{e2e::panel::kWidth} * e2e::panel::kHeight * 4;

struct Start {
  double seconds = -1;      // spawn to the drawn panel
  double linked = -1;       // from its connecting through the link to the drawn panel
  std::int64_t bytes = -1;  // sent to the server by then
  std::int64_t total = -1;  // sent once the link had been quiet for a second
};

Start StartOver(std::int64_t bits_per_second) {
  std::string why;
  auto server = e2e::XServer::Start(&why);
  if (!server) throw std::runtime_error(why);
  auto relay = e2e::Relay::Start(server->display_name(), bits_per_second / 8, &why);
  if (!relay) throw std::runtime_error(why);
  e2e::TempFolder folder;
  folder.CopyIn(e2e::ProgramFolder(GURIVO_BINARY) + "/back.bmp");
  folder.CopyIn(e2e::ProgramFolder(GURIVO_BINARY) + "/backpart.bmp");
  const e2e::PanelPictures pictures(e2e::ProgramFolder(GURIVO_BINARY));
  const e2e::Image closed = pictures.Closed();
  e2e::XClient x(server->display_name());

  e2e::LaunchOptions options;
  options.program = GURIVO_BINARY;
  options.cwd = folder.path();
  options.display = relay->display_name();
  auto program = e2e::Program::Launch(options);
  Start s;
  const auto limit = std::chrono::seconds(30 + 4 * kPanelBytes * 8 / bits_per_second);
  std::optional<e2e::WindowId> window;
  const bool drawn = e2e::WaitUntil(
      [&] {
        if (!window) window = x.WindowOfProcess(program->pid());
        return window && x.Capture(*window) == closed;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit), 20ms);
  if (drawn) {
    const std::int64_t now = e2e::MonotonicNs();
    s.seconds = double(now - program->started_ns()) / 1e9;
    s.linked = double(now - relay->first_connected_ns()) / 1e9;
    s.bytes = relay->to_server();
    e2e::WaitUntil(
        [&] {
          const std::int64_t before = relay->to_server();
          std::this_thread::sleep_for(1s);
          return relay->to_server() == before;
        },
        e2e::kPatience, 0ms);
    s.total = relay->to_server();
  }
  program->Terminate();
  program->WaitForExit(e2e::kPatience);
  return s;
}

}  // namespace

int main() {
  if (const std::string why = e2e::EndToEndUnavailableReason(); !why.empty()) {
    std::printf("end-to-end benchmarks skipped: %s\n", why.c_str());
    return 0;
  }
  std::printf("%-26s %12s %12s %9s %9s %9s %7s %s\n", "gurivo start over a slow link",
              "bytes drawn", "bytes later", "spawn s", "link s", "limit s", "ratio", "goal");
  int status = 0;
  for (const std::int64_t rate : {1'000'000, 256'000}) {
    Start s;
    try {
      s = StartOver(rate);
    } catch (const std::exception& e) {
      std::printf("remote start benchmark failed: %s\n", e.what());
      return 1;
    }
    const double limit = double(kPanelBytes) * 8 / double(rate);
    const double ratio = s.linked / limit;
    const bool met = s.linked > 0 && ratio <= 1.2;
    char name[64];
    std::snprintf(name, sizeof name, "start at %.0f kbit/s", double(rate) / 1000);
    std::printf("%-26s %12lld %12lld %9.2f %9.2f %9.2f %7.2f <= 1.20%s\n", name,
                static_cast<long long>(s.bytes), static_cast<long long>(s.total), s.seconds,
                s.linked, limit, ratio, met ? "" : "  MISSED");
    if (s.seconds < 0) status = 1;
  }
  return status;
}
