// The simulated port's state, shared by the port (sim_port.cpp), the handles opened on it and its
// UART driver model (uart_model.cpp). Every field is guarded by `mu`.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "testing/sim_port.h"
#include "testing/uart_model.h"

namespace gurivo::test {

inline constexpr std::size_t kSerialCalls = 12;

struct SimPort::State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  mutable std::mutex mu;
  std::condition_variable changed;
  int wake;  // an eventfd: the device's readiness for the front end

  DCB dcb;
  COMMTIMEOUTS timeouts{};
  DWORD in_size = 0, out_size = 0;
  std::vector<DWORD> masks, purges, escapes;
  std::vector<SerialCall> calls;
  std::vector<LineChange> history;
  std::array<int, kSerialCalls> fail_once{};
  std::array<bool, kSerialCalls> fail_always{};
  int open_count = 0;
  bool dtr = false, rts = false;
  bool cts = false, dsr = false, ring = false, rlsd = false;
  bool loopback = false;
  bool unplugged = false;
  bool waiting = false;
  DWORD mask = 0;
  DWORD pending_events = 0;
  DWORD pending_errors = 0;  // CE_* bits not yet seen by a look (a wait, ClearCommError)
  std::string received;
  int wakeups = 0;

  UartModel uart;

  // Records `events` that the mask lets through and wakes a waiting handle.
  void Raise(DWORD events);
  void Wake() const;
  // The CE_* bits not yet seen, with the events they raise, taken by one look.
  DWORD TakeErrors(DWORD* events);
  // The last error an injected failure of `call` gives, or ERROR_SUCCESS when none is due.
  DWORD Injected(SerialCall call);
  // With the loopback plug in, DTR drives DSR and RTS drives CTS.
  void Loopback();
  void SetInputs(bool new_cts, bool new_dsr, bool new_ring, bool new_rlsd);
};

}  // namespace gurivo::test
