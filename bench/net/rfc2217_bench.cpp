// A network serial port: Debian's ser2net serving a pty (testing/e2e/ser2net.h) on loopback, with
// three clients on the same server:
//   - a bare RFC 2217 exchange of this program's own (the server's floor: one SET-CONTROL and the
//     wait for its answer, nothing else);
//   - pyserial's rfc2217:// client (python3-serial), the usual peer;
//   - gurivo's serial layer (CreateFileA on "rfc2217://127.0.0.1:PORT", SetCommState,
//     EscapeCommFunction), as the panel and Trs232c use it.
// For each: the open (connect, negotiation, line settings), how long a line call keeps its caller,
// and the time from the call to the level on the pty (the line library's log, same clock). Then
// the panel itself (the built gurivo under Xvfb, through testing/sandbox) driving Up through a
// link that holds every byte 0, 50 or 100 ms each way (testing/e2e/delay_link.h): the line pairs
// reaching the pty per second, and the period between them. Goal: the panel keeps its ten frames a
// second over that link (period <= 110 ms).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/serial.h"
#include "testing/e2e/delay_link.h"
#include "testing/e2e/panel.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"
#include "testing/e2e/ser2net.h"
#include "testing/e2e/session.h"
#include "testing/e2e/wait.h"
#include "testing/e2e/x_client.h"
#include "testing/e2e/x_server.h"
#include "testing/pty.h"

namespace e2e = gurivo::e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kOpens = 10;
constexpr int kCalls = 40;
constexpr char kPython[] = "/usr/bin/python3";

struct Figures {
  std::vector<double> open_ms, call_ms, to_line_ms;
  std::string failure;  // why there are none
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(std::lround(p * double(v.size() - 1))))];
}

// The time from each call (start ns, the DTR level it asked for) to the first line call of
// ser2net's that left DTR so, after it.
std::vector<double> ToLine(const std::vector<std::pair<std::int64_t, bool>>& calls,
                           const std::vector<e2e::LineCall>& lines) {
  std::vector<double> out;
  for (const auto& [start, dtr] : calls) {
    for (const e2e::LineCall& l : lines) {
      if (l.ns >= start && l.op != "IN" && l.dtr == dtr) {
        out.push_back(double(l.ns - start) / 1e6);
        break;
      }
    }
  }
  return out;
}

// One SET-CONTROL and its answer on a bare connection: the server's own round trip.
Figures Bare(e2e::Ser2net& server) {
  Figures f;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(server.port()));
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto t0 = e2e::MonotonicNs();
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    f.failure = "cannot connect";
    close(s);
    return f;
  }
  // WILL COM-PORT-OPTION, DO BINARY, WILL BINARY, then wait for the server's negotiation.
  const unsigned char hello[] = {255, 251, 44, 255, 253, 0, 255, 251, 0};
  (void)!send(s, hello, sizeof hello, MSG_NOSIGNAL);
  std::string received;
  auto read_until = [&](const std::string& wanted, int timeout_ms) {
    const auto deadline = e2e::MonotonicNs() + std::int64_t(timeout_ms) * 1'000'000;
    while (received.find(wanted) == std::string::npos) {
      const auto left = (deadline - e2e::MonotonicNs()) / 1'000'000;
      pollfd p{s, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, int(left)) != 1) return false;
      char buffer[512];
      const ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received.append(buffer, std::size_t(n));
    }
    received.erase(0, received.find(wanted) + wanted.size());
    return true;
  };
  if (!read_until(std::string("\xff\xfd\x2c", 3), 3000)) {
    f.failure = "no DO COM-PORT-OPTION";
    close(s);
    return f;
  }
  f.open_ms.push_back(double(e2e::MonotonicNs() - t0) / 1e6);
  std::vector<std::pair<std::int64_t, bool>> calls;
  for (int i = 0; i < kCalls; ++i) {
    const bool dtr = i % 2 == 0;
    const unsigned char value = dtr ? 8 : 9;  // DTR on / off
    const unsigned char request[] = {255, 250, 44, 5, value, 255, 240};
    const std::string answer = {'\xff', '\xfa', '\x2c', char(105), char(value), '\xff', '\xf0'};
    const auto start = e2e::MonotonicNs();
    (void)!send(s, request, sizeof request, MSG_NOSIGNAL);
    if (!read_until(answer, 3000)) {
      f.failure = "no answer to SET-CONTROL";
      break;
    }
    f.call_ms.push_back(double(e2e::MonotonicNs() - start) / 1e6);
    calls.emplace_back(start, dtr);
  }
  close(s);
  f.to_line_ms = ToLine(calls, server.Lines());
  return f;
}

// pyserial: kOpens opens (each closed again), then kCalls DTR settings in one session. Prints
// "open START END" and "dtr LEVEL START END" lines in CLOCK_MONOTONIC ns.
constexpr char kPyserial[] = R"(
import sys, time, serial
url, opens, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(opens):
    t0 = time.monotonic_ns()
    s = serial.serial_for_url(url, baudrate=9600, timeout=3)
    t1 = time.monotonic_ns()
    s.close()
    print('open', t0, t1)
    time.sleep(0.2)
s = serial.serial_for_url(url, baudrate=9600, timeout=3)
for i in range(calls):
    level = i % 2 == 0
    t0 = time.monotonic_ns()
    s.dtr = level
    t1 = time.monotonic_ns()
    print('dtr', int(level), t0, t1)
s.close()
)";

Figures Pyserial(e2e::Ser2net& server) {
  Figures f;
  const e2e::RunResult r = e2e::Run(
      {kPython, "-c", kPyserial, server.url(), std::to_string(kOpens), std::to_string(kCalls)},
      {"PATH=/usr/bin:/bin"}, 120s);
  if (r.status != 0) {
    f.failure = "pyserial failed: " + r.output;
    return f;
  }
  std::istringstream in(r.output);
  std::string what;
  std::vector<std::pair<std::int64_t, bool>> calls;
  while (in >> what) {
    long long t0 = 0, t1 = 0;
    int level = 0;
    if (what == "dtr") in >> level;
    in >> t0 >> t1;
    (what == "open" ? f.open_ms : f.call_ms).push_back(double(t1 - t0) / 1e6);
    if (what == "dtr") calls.emplace_back(t0, level != 0);
  }
  f.to_line_ms = ToLine(calls, server.Lines());
  return f;
}

Figures Layer(e2e::Ser2net& server) {
  Figures f;
  const std::string name = server.url();
  for (int i = 0; i <= kOpens; ++i) {
    const auto t0 = e2e::MonotonicNs();
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const bool ok = h != INVALID_HANDLE_VALUE && GetCommState(h, &dcb) &&
                    (dcb.BaudRate = 9600, dcb.ByteSize = 8, dcb.Parity = NOPARITY,
                     dcb.StopBits = ONESTOPBIT, SetCommState(h, &dcb));
    const auto t1 = e2e::MonotonicNs();
    if (!ok) {
      f.failure =
          "the layer could not open " + name + " (error " + std::to_string(GetLastError()) + ")";
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      return f;
    }
    if (i < kOpens) {
      f.open_ms.push_back(double(t1 - t0) / 1e6);
      CloseHandle(h);
      std::this_thread::sleep_for(200ms);
      continue;
    }
    std::vector<std::pair<std::int64_t, bool>> calls;
    for (int c = 0; c < kCalls; ++c) {
      const bool dtr = c % 2 == 0;
      const auto start = e2e::MonotonicNs();
      if (!EscapeCommFunction(h, dtr ? SETDTR : CLRDTR)) {
        f.failure = "a line call failed (error " + std::to_string(GetLastError()) + ")";
        break;
      }
      f.call_ms.push_back(double(e2e::MonotonicNs() - start) / 1e6);
      calls.emplace_back(start, dtr);
      // Paced as the panel paces them, so each reaches the line before the next.
      std::this_thread::sleep_for(20ms);
    }
    CloseHandle(h);
    f.to_line_ms = ToLine(calls, server.Lines());
  }
  return f;
}

void Row(const char* client, const Figures& f) {
  if (!f.failure.empty() && f.call_ms.empty()) {
    std::printf("| %-34s | %s |\n", client, f.failure.c_str());
    return;
  }
  std::printf("| %-34s | %8.1f | %8.1f | %8.2f | %8.2f | %8.2f | %8.2f |\n", client,
              Percentile(f.open_ms, 0.5), Percentile(f.open_ms, 0.9), Percentile(f.call_ms, 0.5),
              Percentile(f.call_ms, 0.9), Percentile(f.to_line_ms, 0.5),
              Percentile(f.to_line_ms, 0.9));
}

// The built panel, port open, Up held, through a link of `delay` each way: returns the median
// period between line pairs on the pty over about 5 s, or -1.
double PanelPeriod(std::chrono::milliseconds delay, double* pairs_per_second, std::string* why) {
  e2e::TempFolder folder;
  gurivo::test::Pty pty{gurivo::test::Pty::Slave::HeldOpen};
  e2e::Ser2netOptions options;
  options.folder = folder.path() + "/server";
  std::filesystem::create_directory(options.folder);
  auto server = e2e::Ser2net::Start(pty.slave_path(), options, why);
  if (!server) return -1;
  auto link = e2e::DelayLink::Start(server->port(), delay, why);
  if (!link) return -1;
  auto x_server = e2e::XServer::Start(why);
  if (!x_server) return -1;
  e2e::XClient x(x_server->display_name());
  folder.CopyIn(e2e::ProgramFolder(GURIVO_BINARY) + "/back.bmp");
  folder.CopyIn(e2e::ProgramFolder(GURIVO_BINARY) + "/backpart.bmp");
  e2e::LaunchOptions launch;
  launch.program = GURIVO_BINARY;
  launch.args = {"rfc2217://127.0.0.1:" + std::to_string(link->port())};
  launch.cwd = folder.path();
  launch.display = x_server->display_name();
  launch.stderr_path = folder / "stderr.txt";
  auto program = e2e::Program::Launch(launch);
  const auto window = e2e::WaitForWindow(x, *program, e2e::kPatience);
  if (!window) {
    *why = "no window of gurivo";
    return -1;
  }
  x.Focus(*window);
  x.MovePointer(*window, e2e::panel::kOnNothing.x, e2e::panel::kOnNothing.y);
  std::this_thread::sleep_for(300ms);
  x.MovePointer(*window, e2e::panel::kOnOpen.x, e2e::panel::kOnOpen.y);
  x.Click();
  x.PressKey("Up");
  if (!server->WaitLevels(true, true, e2e::kPatience)) {
    *why = "Up never reached the pty: " + program->ErrorOutput();
    return -1;
  }
  std::this_thread::sleep_for(1s);  // settled
  const std::int64_t from = e2e::MonotonicNs();
  std::this_thread::sleep_for(5s);
  const std::int64_t to = e2e::MonotonicNs();
  std::vector<std::int64_t> times;
  for (const e2e::LineCall& l : server->Lines())
    if (l.op != "IN" && l.ns >= from && l.ns < to) times.push_back(l.ns);
  program->Terminate();
  program->WaitForExit(e2e::kPatience);
  // Two calls a frame (DTR, then RTS), close together: a frame starts after a gap of over 20 ms.
  std::vector<double> periods;
  std::int64_t frame_start = -1;
  int frames = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (i == 0 || times[i] - times[i - 1] > 20'000'000) {
      if (frame_start >= 0) periods.push_back(double(times[i] - frame_start) / 1e6);
      frame_start = times[i];
      ++frames;
    }
  }
  *pairs_per_second = frames / (double(to - from) / 1e9);
  if (periods.empty()) *why = "no line calls while Up was held";
  return periods.empty() ? -1 : Percentile(periods, 0.5);
}

}  // namespace

int main() {
  if (const std::string why = e2e::Ser2netUnavailableReason(); !why.empty()) {
    std::printf("network port benchmarks skipped: %s\n", why.c_str());
    return 0;
  }
  e2e::TempFolder folder;
  gurivo::test::Pty pty{gurivo::test::Pty::Slave::HeldOpen};
  e2e::Ser2netOptions options;
  options.folder = folder.path();
  std::string why;
  auto server = e2e::Ser2net::Start(pty.slave_path(), options, &why);
  if (!server) {
    std::printf("network port benchmarks failed: %s\n", why.c_str());
    return 1;
  }
  std::printf("RFC 2217 clients on one ser2net on loopback (%d opens, %d DTR calls each), ms\n\n",
              kOpens, kCalls);
  std::printf("| %-34s | %8s | %8s | %8s | %8s | %8s | %8s |\n", "client", "open p50", "open p90",
              "call p50", "call p90", "line p50", "line p90");
  std::printf("|%s|---------:|---------:|---------:|---------:|---------:|---------:|\n",
              std::string(36, '-').c_str());
  Row("bare SET-CONTROL and its answer", Bare(*server));
  std::this_thread::sleep_for(300ms);
  Row("pyserial 3.5 rfc2217://", Pyserial(*server));
  std::this_thread::sleep_for(300ms);
  Row("gurivo's layer", Layer(*server));
  std::printf(
      "\n(bare: open is connect to the server's DO COM-PORT-OPTION, call is the answer's round "
      "trip;\n line is from the call to the level on the pty)\n\n");

  int status = 0;
  std::printf("%-44s %10s %12s %s\n", "panel driving Up through a delaying link", "period ms",
              "pairs per s", "goal");
  for (const auto delay : {0ms, 50ms, 100ms}) {
    double per_second = 0;
    std::string failure;
    const double period = PanelPeriod(delay, &per_second, &failure);
    char name[64];
    std::snprintf(name, sizeof name, "Up over %lld ms each way",
                  static_cast<long long>(delay.count()));
    if (period < 0) {
      std::printf("%-44s failed: %s\n", name, failure.c_str());
      status = 1;
      continue;
    }
    std::printf("%-44s %10.1f %12.1f <= 110%s\n", name, period, per_second,
                period <= 110 ? "" : "  MISSED");
  }
  return status;
}
