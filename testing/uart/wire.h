// The test side of the real-driver rig, for test programs running in the rig's guest
// (gurivo_rig): reads what the guest's COM1 put on its wire and drives the wire's inputs, through
// the wire folder the rig shares with the guest. Levels and settings are as QEMU gave them to the
// host end of the wire; times are the host's CLOCK_MONOTONIC in ns.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/e2e/modem_log.h"

namespace gurivo::uart {

// True only inside the rig's guest: its kernel was started by the rig (gurivo.rig=1) with its
// console on ttyS1, so that ttyS0 is the rig's emulated UART and nothing else.
bool InRigGuest();

// The guest's COM1 as a device path, and its device number (4:64).
inline constexpr const char* kGuestCom1 = "/dev/ttyS0";
// The USB serial ports of the rig's other guests: the FTDI adapter, the cdc-acm port and the
// gadget end it is looped back to.
inline constexpr const char* kGuestFtdi = "/dev/ttyUSB0";
inline constexpr const char* kGuestAcm = "/dev/ttyACM0";
inline constexpr const char* kGuestGadget = "/dev/ttyGS0";

// The port under test in this guest (gurivo_rig --device): "8250", "ftdi" or "acm".
std::string GuestDevice();
// Waits until `path` exists (a USB port appears some seconds after boot, and after a re-plug).
bool WaitForPath(const std::string& path, std::chrono::milliseconds timeout);

struct LineSetting {
  std::int64_t ns = 0;
  unsigned speed = 0;  // bit/s
  int bits = 8;
  char parity = 'N';  // 'N', 'O' or 'E': a 16550's mark and space parity reach the wire as O / E
  int stop = 1;       // 1 or 2: 1.5 stop bits (5 data bits) reach the wire as 2
};

struct Inputs {
  bool cts = false, dsr = false, ri = false, dcd = false;
};

// A control request the gadget end of the cdc-acm guest received, as its CDC-ACM function logs it
// ("acm ttyGS0 req21.22 v0003 ..."): SET_CONTROL_LINE_STATE (0x22, value: DTR 1, RTS 2) and
// SET_LINE_CODING (0x20, whose rate the log does not show), among others.
struct ControlRequest {
  int request = 0;
  int value = 0;
};
inline constexpr int kSetLineCoding = 0x20, kSetControlLineState = 0x22;
// Every such request since boot, in order, from the kernel log.
std::vector<ControlRequest> GadgetRequests();
// Waits until the last SET_CONTROL_LINE_STATE the gadget received says dtr/rts (both low before
// any).
bool WaitGadgetLines(bool dtr, bool rts,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Gives SIGRTMIN+4 a handler of the test's own while it lives, as a program that set its own
// disposition does: the serial layer then starts no modem helper, and a wait samples the modem
// inputs every 20 ms. The disposition before is put back at the end.
class ProgramTakesHelperSignal {
 public:
  ProgramTakesHelperSignal();
  ~ProgramTakesHelperSignal();
  ProgramTakesHelperSignal(const ProgramTakesHelperSignal&) = delete;
  ProgramTakesHelperSignal& operator=(const ProgramTakesHelperSignal&) = delete;

 private:
  struct sigaction before_ {};
};

class Wire {
 public:
  // The wire folder named by GURIVO_WIRE; empty when not in the rig.
  Wire();
  bool Available() const { return !dir_.empty(); }

  // DTR/RTS settings ("SET"), breaks ("BRK") and input changes as the emulator read them ("IN",
  // bits = TIOCM_CTS/DSR/RI/CD), in order.
  std::vector<e2e::LineCall> Lines() const;
  std::vector<LineSetting> Settings() const;
  // The output levels now: the last line call's, or both low before any.
  bool Dtr() const;
  bool Rts() const;

  void SetInputs(const Inputs& inputs);
  void Send(const std::string& bytes);  // towards the guest
  // A line for QEMU's monitor (ftdi guest only), e.g. "device_del usbser0". Its answer, and those
  // to earlier lines, are in MonitorLog().
  void Monitor(const std::string& command);
  std::string MonitorLog() const;

  // Polls `done` every 5 ms until it holds or `timeout` passes; returns its last value.
  static bool WaitFor(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the output levels are dtr/rts.
  bool WaitLevels(bool dtr, bool rts, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::string dir_;
};

}  // namespace gurivo::uart
