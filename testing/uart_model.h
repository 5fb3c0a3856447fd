// The simulated port's model of a UART driver (SimPort::ModelUartDriver): the counters
// (TIOCGICOUNT) and levels (TIOCMGET) that the serial layer's LineWatch reads, and, when asked
// for, a blocking wait for modem changes (TIOCMIWAIT) that only a change, a signal or an unplug
// ends. The model's fields live in the port's state and are guarded by its mutex.
#pragma once

#include <chrono>
#include <memory>

#include "platform/win32/line_watch.h"
#include "testing/sim_port.h"

namespace gurivo::test {

struct UartModel {
  UartModel();
  ~UartModel();
  UartModel(const UartModel&) = delete;
  UartModel& operator=(const UartModel&) = delete;

  bool on = false;          // opens from now on get the model
  bool modem_wait = false;  // the driver has TIOCMIWAIT; without it the wait answers ENOTTY
  // A 16550's ring counter counts trailing edges; a USB adapter's counts both.
  win32::detail::RingCounting ring_counting = win32::detail::RingCounting::TrailingEdges;
  win32::detail::LineCounts counts{};
  // The 16550 (trailing-edge counting) counts modem changes as the 8250 driver does: only while
  // its modem-status interrupt is on. The UART latches each change as a delta bit of its modem
  // status register (a ring by its trailing edge), and the driver counts the latched deltas when
  // it reads the register with the interrupt on. The interrupt is off after open and after every
  // write of line settings (no CRTSCTS, CLOCAL set); the driver's modem wait (TIOCMIWAIT) turns it
  // on, so the deltas latched meanwhile are counted then. A read of the register while it is off
  // (TIOCMGET, or the receive interrupt) clears the deltas uncounted. A USB adapter's driver
  // (both-edges counting) counts every change.
  bool msi = false;
  int latched = 0;  // the delta bits, as TIOCM_* input bits (the ring's: its trailing edge)
  bool hold_modem_waits = false;  // HoldModemWaits
  int modem_changed;              // an eventfd that ends the modem wait's poll
  int modem_waits = 0;
  bool in_modem_wait = false;
  // PulseJustBeforeModemWait: the input to pulse, after which wake-up, how late.
  DWORD pulse_before_wait = 0;
  int pulse_after_wakeups = 0;
  std::chrono::milliseconds pulse_late{0};

  // The inputs moved from one set of levels to the other: their counters move as the driver's do
  // (the ring on its trailing edge or on both, as ring_counting says), and a modem wait looks.
  void InputsChanged(bool cts, bool dsr, bool ring, bool rlsd, bool new_cts, bool new_dsr,
                     bool new_ring, bool new_rlsd);
  // `ev_bit`'s input goes over and back: counted twice (a ring counted by its trailing edge
  // once), its level unchanged.
  void Pulse(DWORD ev_bit);
  void CountLineErrors(DWORD ce_bits);
  // The driver reads the modem status register: with the interrupt on it counts the latched
  // deltas (and wakes a modem wait), with it off it drops them. A USB adapter latches nothing.
  void ReadStatus();
  // The modem-status interrupt turned on (TIOCMIWAIT) or off (open, line settings).
  void Interrupt(bool on_now);
  // Ends the modem wait's poll, so it compares the counters again.
  void SignalModemWait() const;
};

// The driver calls of the model on `state`'s port, for the LineWatch of a handle opened on it.
std::unique_ptr<win32::detail::LineDriver> MakeUartDriver(std::shared_ptr<SimPort::State> state);

}  // namespace gurivo::test
