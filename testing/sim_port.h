// The simulated serial port: a device backend of the serial layer (platform/win32/device.h) for
// tests. A test registers a port under a name; CreateFileA(name) then opens it through the same
// front end as a tty (validation, event mask and generation count, removed latch), so code on top
// sees real behaviour. The port records every call, its settings and its line levels, can be told
// to fail any call, and lets the test inject received bytes, modem-input changes, breaks and line
// errors. Thread-safe: a thread may wait on it while the test thread injects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/device.h"
#include "platform/win32/serial.h"

namespace gurivo::test {

// The calls of the serial layer that act on a port, as the simulated port records them.
using SerialCall = win32::detail::Op;

struct LineChange {
  enum Line : std::uint8_t { DTR, RTS } line;
  bool level;
  bool operator==(const LineChange&) const = default;
};

class SimPort {
 public:
  // CreateFileA(name) opens this port while it is registered (exact name); the destructor of the
  // last shared_ptr unregisters it. Registering a name that is registered replaces it.
  static std::shared_ptr<SimPort> Register(const std::string& name);
  ~SimPort();
  SimPort(const SimPort&) = delete;
  SimPort& operator=(const SimPort&) = delete;

  // The call fails (FALSE / INVALID_HANDLE_VALUE) with a plausible last error, once or until
  // FailAlways(call, false). A failed call is still recorded in Calls() and changes nothing.
  void FailOnce(SerialCall call);
  void FailAlways(SerialCall call, bool on = true);

  // The settings the device already has (what GetCommState gives before any SetCommState).
  // Default: Windows defaults (9600, 8N1, fBinary, XonChar 17, XoffChar 19, XonLim 2048,
  // XoffLim 512, DTR and RTS control ENABLE). Settings persist across opens, as on Windows.
  void SetDeviceDcb(const DCB& dcb);

  DCB Dcb() const;  // the settings now applied
  COMMTIMEOUTS Timeouts() const;
  DWORD InQueueSize() const;  // SetupComm's values (0 before any)
  DWORD OutQueueSize() const;
  std::vector<DWORD> Masks() const;       // every successful SetCommMask value, in order
  std::vector<DWORD> Purges() const;      // every successful PurgeComm flag set, in order
  std::vector<SerialCall> Calls() const;  // every call on this port, in order, failed ones too
  std::vector<DWORD> Escapes() const;     // every EscapeCommFunction code attempted, in order
  bool IsOpen() const;
  int OpenCount() const;  // handles open on it now (0 or 1: opening is exclusive)
  bool Dtr() const;       // output levels: raised at open (as Linux does), dropped at close
  bool Rts() const;
  // One entry per successful SETDTR/CLRDTR/SETRTS/CLRRTS, repeats included.
  std::vector<LineChange> LineHistory() const;
  // Clears Calls, Escapes, LineHistory, Masks and Purges.
  void ClearHistory();

  // How the port reports its inputs. By default each modem-input change is an event at once. With
  // the UART model (for opens after the call) it behaves like a UART driver instead: counters
  // (TIOCGICOUNT) and levels (TIOCMGET) that the serial layer reads, and, with `modem_wait`, a
  // blocking wait for modem changes (TIOCMIWAIT) that only a change, a signal or Unplug ends;
  // without it the wait answers ENOTTY and the layer samples the inputs. By default it is a 16550
  // on the 8250 driver: the ring counter counts the ring's trailing edges, and modem changes are
  // counted only while the modem-status interrupt is on, which the modem wait turns on (a read of
  // the levels while it is off drops them uncounted: uart_model.h). With `ring_both_edges` it is a
  // USB adapter's driver, which counts every edge of every input, the ring's too.
  void ModelUartDriver(bool modem_wait, bool ring_both_edges = false);
  // UART model: the input goes over and back between two looks; counted (on the 16550, once the
  // modem-status interrupt is on), its level unchanged.
  // `ev_bit` is EV_CTS, EV_DSR, EV_RLSD or EV_RING.
  void PulseModemInput(DWORD ev_bit);
  // UART model: the next time the modem wait is entered, it waits until a thread has woken from
  // WaitCommEvent since this call and blocked in it again, and then `ev_bit`'s input pulses in the
  // instant before the modem wait starts counting: neither wait sees it, only a later look can.
  // With `late`, the modem wait is held that much longer before the pulse, like a helper thread
  // that the scheduler leaves waiting.
  void PulseJustBeforeModemWait(DWORD ev_bit,
                                std::chrono::milliseconds late = std::chrono::milliseconds(0));
  // UART model: while held, a modem wait that is about to start waits before it takes its
  // counters and turns the modem-status interrupt on, like a helper thread the scheduler has not
  // run yet. Release it before closing the port.
  void HoldModemWaits(bool hold);
  int ModemWaitsEntered() const;  // UART model: how often the modem wait was entered
  bool InModemWait() const;       // UART model: a thread is in the modem wait now
  int WaitWakeups() const;        // how often a thread blocked in WaitCommEvent woke up

  // Bytes arrive: into the receive queue (cbInQue, bounded by SetupComm's input size, beyond
  // which they are dropped with CE_RXOVER), EV_RXCHAR, and EV_RXFLAG when a byte equals EvtChar.
  void Receive(std::string_view bytes);
  // EV_CTS/EV_DSR/EV_RLSD when those inputs change, EV_RING on the ring's trailing edge.
  void SetModemInputs(bool cts, bool dsr, bool ring, bool rlsd);
  // EV_BREAK and CE_BREAK; EV_ERR and those CE_* bits. Like a driver's counters, what arrived is
  // seen by whichever looks first, a wait or ClearCommError.
  void Break();
  void LineError(DWORD ce_bits);
  // Records these EV_* bits at once, so one WaitCommEvent returns them all. Events outside the
  // port's current mask are dropped, as Windows does (this holds for every injection).
  void RaiseEvents(DWORD ev_bits);
  // True once a thread is blocked in WaitCommEvent on this port (false after `timeout`).
  bool WaitUntilWaiting(std::chrono::milliseconds timeout);
  // DTR drives DSR and RTS drives CTS, like a loopback plug (changes raise EV_DSR/EV_CTS).
  void SetLoopback(bool on);
  // The device vanishes: open handles latch it as removed, and the name no longer opens.
  void Unplug();
  // The device is plugged back in: the name opens again (once no handle holds the old one).
  void PlugIn();

  struct State;  // shared with the open handles' devices

 private:
  SimPort(std::string name);
  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace gurivo::test
