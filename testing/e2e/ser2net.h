// An RFC 2217 server for tests: Debian's ser2net serving a pseudo-terminal of the test's own on a
// free loopback port, started inside the sandbox (testing/sandbox) with a configuration file of
// its own, never the system's.
//
//   ser2net -n -u -c FOLDER/ser2net.yaml -P FOLDER/ser2net.pid
//   accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,PORT
//   connector: serialdev,FOLDER/wire,9600n81,local[,hangup-when-done][,OPTIONS]
//
// FOLDER/wire is an empty file outside the sandbox; inside it the pty slave is bound there (the
// sandbox's --pty-at), so the private /dev holds no serial node and the configuration reaches
// nothing but the pty. The modem-line library (modemlines.cpp) is preloaded into ser2net: a pty
// refuses the modem ioctls, and ser2net then never answers a SET-CONTROL. Through it the test
// reads every DTR/RTS level ser2net set and every line setting it asked for, and sets the input
// lines (CTS, DSR, RI, DCD) that ser2net polls, about once a second. UUCP lock files are off (-u):
// ser2net would write them into the machine's /run/lock.
//
// It is seen to listen from the socket table (/proc/net/tcp): a probe connection would make it
// open the device and set its lines.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/e2e/modem_log.h"
#include "testing/e2e/program.h"

namespace gurivo::e2e {

struct Ser2netOptions {
  std::string folder;  // where its files go (configuration, pid file, logs); must exist
  bool hangup_when_done = true;
  std::string connector_options;  // more serialdev options, comma-separated ("dtr=off,rts=off")
  int max_connections = 1;
  int port = 0;  // 0: a free one, tried again if another program takes it first
};

// What ser2net asked of the line with a tcsetattr or TCSETS ioctl; the pty itself forces 8 bits,
// no parity, so these are read from the modem-line library's log, not from the pty.
struct LineSettingCall {
  std::int64_t ns = 0;  // CLOCK_MONOTONIC
  unsigned speed = 0;   // bit/s
  int bits = 8;
  char parity = 'N';  // 'N', 'O' or 'E'
  int stop = 1;
};
// Every setting logged so far; a half-written last line is left out.
std::vector<LineSettingCall> ReadTermiosLog(const std::string& path);

// Empty when ser2net can serve a test here; otherwise why not: it is not installed, the sandbox
// cannot run, or this network namespace has only loopback addresses (then ser2net cannot bind
// 127.0.0.1: its name lookup asks for configured addresses; `ip addr add 10.217.0.1/32 dev lo`
// is enough).
std::string Ser2netUnavailableReason();

// The configuration the harness gives ser2net: one connection on 127.0.0.1:`port` serving
// `device`.
std::string Ser2netConfiguration(int port, const std::string& device,
                                 const Ser2netOptions& options);
// A loopback port nothing listens on now (0 if none can be had).
int FreeLoopbackPort();
// Whether process `pid` holds the socket listening on 127.0.0.1:`port` (from /proc/net/tcp).
bool ListensOn(pid_t pid, int port);

class Ser2net {
 public:
  // Starts ser2net serving `pty_slave` and waits until it listens. Null, with the reason, when it
  // cannot: see Ser2netUnavailableReason, or it did not come to listen.
  static std::unique_ptr<Ser2net> Start(const std::string& pty_slave, const Ser2netOptions& options,
                                        std::string* why_not);
  ~Ser2net();  // ends it (SIGTERM, then SIGKILL) if still running
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "rfc2217://127.0.0.1:PORT"
  pid_t pid() const { return program_ ? program_->pid() : -1; }

  // Sets the input lines ser2net's next poll reads: any of "cts", "dsr", "ri", "dcd",
  // space-separated; empty for all low. Replaces the file whole, so no poll sees half of it.
  void SetInputs(const std::string& lines);
  // DTR/RTS as ser2net set them ("SET", "BIS", "BIC") and the inputs its polls read ("IN"), in
  // order; the levels start low, and a pty has no open that raises them.
  std::vector<LineCall> Lines() const { return ReadModemLog(lines_log()); }
  std::vector<LineSettingCall> Settings() const { return ReadTermiosLog(termios_log()); }
  // The levels the last DTR/RTS call left (both low before any).
  bool Dtr() const { return Levels().first; }
  bool Rts() const { return Levels().second; }
  std::pair<bool, bool> Levels() const;
  // Waits until the last DTR/RTS call left the lines at these levels.
  bool WaitLevels(bool dtr, bool rts, std::chrono::milliseconds timeout);

  // Sends `signal` and waits for ser2net to end (SIGKILL after 5 s). Then lifts the exclusive use
  // (TIOCEXCL) a killed ser2net 4.6 leaves on the pty, as a real port's last close does: the
  // test's held slave keeps the pty from being closed, and the restarted ser2net's open would
  // fail with EBUSY.
  void Stop(int signal = SIGTERM);
  // Starts it again on the same port and the same pty, once stopped; false with the reason when
  // it does not come to listen.
  bool Restart(std::string* why_not);
  bool running() const { return program_ && program_->running(); }
  // Whether this ser2net, and not another program, listens on the port now.
  bool Listening() const;
  std::string ErrorOutput() const;  // what it wrote on stderr (of the current run)

  std::string lines_log() const { return folder_ + "/lines.log"; }
  std::string termios_log() const { return folder_ + "/termios.log"; }

 private:
  Ser2net() = default;
  bool Launch(std::string* why_not);

  std::string pty_, folder_;
  Ser2netOptions options_;
  int port_ = 0;
  std::unique_ptr<Program> program_;
};

}  // namespace gurivo::e2e
