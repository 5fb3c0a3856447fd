/*
 * Turns text the rig and the kernel leave behind into answers about the serial port under test,
 * and turns a test's wishes into files the rig picks up. Queries keep no cache: each one rereads
 * its log or kernel source, so a wait is just the same query repeated through Wire::WaitFor.
 * Wire's constructor settles the folder once, and the paths of its other methods start from it, so
 * Available() must hold before they are used.
 */
#include "testing/uart/wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace gurivo::uart {

namespace {

// A file that cannot be opened reads as an empty string, so callers see a log without entries, not
// an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A call that set the output levels (not a break or an input change).
bool IsLevelCall(const e2e::LineCall& call) {
  return call.op == "SET" || call.op == "BIS" || call.op == "BIC";
}

}  // namespace

namespace {
// Does nothing; what counts is that the signal's disposition is neither default nor ignored.
void OwnHandler(int) {}
}  // namespace

ProgramTakesHelperSignal::ProgramTakesHelperSignal() {
  struct sigaction own {};
  own.sa_handler = OwnHandler;
  sigemptyset(&own.sa_mask);
  // Saves the previous action in before_ for the destructor, so overlapping instances must end in
  // reverse order of creation.
  sigaction(SIGRTMIN + 4, &own, &before_);
}

ProgramTakesHelperSignal::~ProgramTakesHelperSignal() {
  sigaction(SIGRTMIN + 4, &before_, nullptr);
}

bool InRigGuest() {
  const std::string cmdline = ReadAll("/proc/cmdline");
  std::istringstream words(cmdline);
  bool rig = false, console_ttyS1 = false;
  for (std::string w; words >> w;) {
    // Whole words are compared, so a longer parameter that merely contains this text does not
    // match.
    rig = rig || w == "gurivo.rig=1";
    console_ttyS1 = console_ttyS1 || w == "console=ttyS1";
  }
  const std::string active = ReadAll("/sys/class/tty/console/active");
  return rig && console_ttyS1 && active.find("ttyS0") == std::string::npos;
}

std::string GuestDevice() {
  std::istringstream words(ReadAll("/proc/cmdline"));
  for (std::string w; words >> w;)
    if (w.rfind("gurivo.device=", 0) == 0) return w.substr(14);
  return "8250";
}

bool WaitForPath(const std::string& path, std::chrono::milliseconds timeout) {
  return Wire::WaitFor([&] { return access(path.c_str(), F_OK) == 0; }, timeout);
}

std::vector<ControlRequest> GadgetRequests() {
  std::vector<ControlRequest> requests;
  // A fresh open starts at the oldest record still in the kernel's buffer, and O_NONBLOCK makes
  // read fail at the end instead of waiting for new messages.
  const int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return requests;
  char record[2048];
  for (;;) {
    // Each read returns one whole record; the byte held back leaves room for the terminator.
    const ssize_t n = read(fd, record, sizeof record - 1);
    if (n < 0 && errno == EPIPE) continue;  // overwritten records: go on with the next
    if (n <= 0) break;
    record[n] = '\0';
    const char* at = std::strstr(record, "acm ttyGS0 req21.");
    unsigned request = 0, value = 0;
    // Both numbers are hexadecimal: "req21.22 v0003" gives request 0x22 and value 3, DTR and RTS
    // both high.
    if (at != nullptr && sscanf(at, "acm ttyGS0 req21.%x v%x", &request, &value) == 2)
      requests.push_back({static_cast<int>(request), static_cast<int>(value)});
  }
  close(fd);
  return requests;
}

bool WaitGadgetLines(bool dtr, bool rts, std::chrono::milliseconds timeout) {
  return Wire::WaitFor(
      [&] {
        const auto all = GadgetRequests();
        // Searched from the newest: the first line-state request met decides, so an older match
        // cannot satisfy the wait.
        for (auto it = all.rbegin(); it != all.rend(); ++it)
          if (it->request == kSetControlLineState)
            return ((it->value & 1) != 0) == dtr && ((it->value & 2) != 0) == rts;
        return !dtr && !rts;
      },
      timeout);
}

Wire::Wire() {
  if (const char* dir = getenv("GURIVO_WIRE"); dir && *dir && InRigGuest()) dir_ = dir;
}

std::vector<e2e::LineCall> Wire::Lines() const {
  return e2e::ReadModemLog(dir_ + "/lines.log");
}

std::vector<LineSetting> Wire::Settings() const {
  std::vector<LineSetting> settings;
  std::istringstream in(ReadAll(dir_ + "/termios.log"));
  for (std::string line; std::getline(in, line);) {
    LineSetting s;
    char parity = 0;
    // A line counts only when all five fields parse, which skips other entries and a line cut off
    // before its stop value.
    if (sscanf(line.c_str(), "%lld TERMIOS speed=%u bits=%d parity=%c stop=%d",
               reinterpret_cast<long long*>(&s.ns), &s.speed, &s.bits, &parity, &s.stop) == 5) {
      s.parity = parity;
      settings.push_back(s);
    }
  }
  return settings;
}

bool Wire::Dtr() const {
  const auto lines = Lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (IsLevelCall(*it)) return it->dtr;
  return false;
}

bool Wire::Rts() const {
  const auto lines = Lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (IsLevelCall(*it)) return it->rts;
  return false;
}

void Wire::SetInputs(const Inputs& in) {
  std::string words;
  if (in.cts) words += "cts ";
  if (in.dsr) words += "dsr ";
  if (in.ri) words += "ri ";
  if (in.dcd) words += "dcd ";
  // Written beside it and renamed over it: the emulator reads the file at any moment, and must
  // never see it emptied by a truncation (all lines low for an instant).
  const std::string next = dir_ + "/inputs.next";
  // The temporary stream is closed at the end of this statement, so the words are written out
  // before the rename.
  std::ofstream(next, std::ios::binary | std::ios::trunc) << words << '\n';
  std::rename(next.c_str(), (dir_ + "/inputs").c_str());
}

void Wire::Send(const std::string& bytes) {
  // Must append: the rig forwards from the offset it last reached, so rewriting the file would
  // lose bytes.
  std::ofstream(dir_ + "/to-guest", std::ios::binary | std::ios::app) << bytes;
}

void Wire::Monitor(const std::string& command) {
  std::ofstream(dir_ + "/monitor", std::ios::binary | std::ios::app) << command << '\n';
}

std::string Wire::MonitorLog() const {
  return ReadAll(dir_ + "/monitor.log");
}

bool Wire::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    // One last look, since the condition may have come true after the check above.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Wire::WaitLevels(bool dtr, bool rts, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        // Both levels come from one reading of the log, so they belong to the same call, which
        // separate Dtr() and Rts() calls would not ensure.
        const auto lines = Lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
          if (IsLevelCall(*it)) return it->dtr == dtr && it->rts == rts;
        return !dtr && !rts;
      },
      timeout);
}

}  // namespace gurivo::uart
