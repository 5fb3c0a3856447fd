#include "testing/uart_model.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "testing/sim_port_state.h"

namespace gurivo::test {

using win32::detail::LineCounts;
using win32::detail::LineDriver;

// Non-blocking, so the read in WaitChange, made with the mutex held, returns at once even when
// another waiter has drained the eventfd.
UartModel::UartModel() : modem_changed(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

UartModel::~UartModel() {
  close(modem_changed);
}

void UartModel::InputsChanged(bool cts, bool dsr, bool ring, bool rlsd, bool new_cts, bool new_dsr,
                              bool new_ring, bool new_rlsd) {
  using win32::detail::kModemCd;
  using win32::detail::kModemCts;
  using win32::detail::kModemDsr;
  using win32::detail::kModemRi;
  if (ring_counting == win32::detail::RingCounting::TrailingEdges) {
    latched |= (new_cts != cts ? kModemCts : 0) | (new_dsr != dsr ? kModemDsr : 0) |
               (new_rlsd != rlsd ? kModemCd : 0) | (ring && !new_ring ? kModemRi : 0);
    if (msi) ReadStatus();  // the modem-status interrupt
    return;
  }
  if (new_cts != cts) ++counts.cts;
  if (new_dsr != dsr) ++counts.dsr;
  if (new_rlsd != rlsd) ++counts.dcd;
  if (ring != new_ring) ++counts.rng;
  if (new_cts != cts || new_dsr != dsr || new_rlsd != rlsd || ring != new_ring) {
    SignalModemWait();
  }
}

void UartModel::Pulse(DWORD ev_bit) {
  const bool trailing_edges = ring_counting == win32::detail::RingCounting::TrailingEdges;
  if (trailing_edges && !msi) {
    // Both edges land in one delta bit, which waits for the interrupt (or a read that drops it).
    latched |= win32::detail::ModemBitsFor(ev_bit);
    return;
  }
  if (ev_bit & EV_CTS) counts.cts += 2;
  if (ev_bit & EV_DSR) counts.dsr += 2;
  if (ev_bit & EV_RLSD) counts.dcd += 2;
  if (ev_bit & EV_RING) counts.rng += trailing_edges ? 1 : 2;
}

void UartModel::ReadStatus() {
  const int deltas = std::exchange(latched, 0);
  if (!msi || deltas == 0) return;
  if (deltas & win32::detail::kModemCts) ++counts.cts;
  if (deltas & win32::detail::kModemDsr) ++counts.dsr;
  if (deltas & win32::detail::kModemCd) ++counts.dcd;
  if (deltas & win32::detail::kModemRi) ++counts.rng;
  SignalModemWait();
}

void UartModel::Interrupt(bool on_now) {
  if (ring_counting != win32::detail::RingCounting::TrailingEdges) return;
  msi = on_now;
  if (msi) ReadStatus();  // a delta latched meanwhile raises the interrupt at once
}

void UartModel::CountLineErrors(DWORD ce_bits) {
  if (ce_bits & CE_FRAME) ++counts.frame;
  if (ce_bits & CE_RXPARITY) ++counts.parity;
  if (ce_bits & CE_OVERRUN) ++counts.overrun;
  if (ce_bits & CE_RXOVER) ++counts.buf_overrun;
}

void UartModel::SignalModemWait() const {
  const std::uint64_t one = 1;
  // The eventfd adds writes up, so a signal sent before poll starts is not lost. The result can be
  // ignored, because a full counter already leaves the descriptor readable.
  [[maybe_unused]] ssize_t n = write(modem_changed, &one, sizeof one);
}

namespace {

// The helper's signal has a handler installed with SA_RESTART, so an interrupted ioctl resumes.
bool RestartsCalls() {
  struct sigaction now {};
  return sigaction(win32::detail::HelperSignal(), nullptr, &now) == 0 &&
         (now.sa_flags & SA_RESTART) != 0;
}

// The model's driver calls, as the tty backend makes them with ioctls.
class UartDriver final : public LineDriver {
 public:
  explicit UartDriver(std::shared_ptr<SimPort::State> state) : s_(std::move(state)) {}

  int Counts(LineCounts* counts) override {
    std::lock_guard lock(s_->mu);
    if (s_->unplugged) return EIO;
    *counts = s_->uart.counts;
    return 0;
  }
  int Levels(int* bits) override {
    std::lock_guard lock(s_->mu);
    if (s_->unplugged) return EIO;
    s_->uart.ReadStatus();  // TIOCMGET reads the modem status register
    *bits = (s_->cts ? win32::detail::kModemCts : 0) | (s_->dsr ? win32::detail::kModemDsr : 0) |
            (s_->rlsd ? win32::detail::kModemCd : 0) | (s_->ring ? win32::detail::kModemRi : 0);
    return 0;
  }
  // As TIOCMIWAIT: ended by a change, an unplug, or a signal whose handler does not restart
  // calls (SA_RESTART resumes it; SIG_IGN never reaches it). It holds its own reference to the
  // port's state: a helper that could not be stopped is still in here after its handle closed.
  int WaitChange(int bits) override {
    const std::shared_ptr<SimPort::State> s = s_;
    UartModel& m = s->uart;
    LineCounts entry{};
    {
      std::unique_lock lock(s->mu);
      if (!m.modem_wait) return ENOTTY;
      if (s->unplugged) return EIO;
      s->changed.wait(lock, [&] { return !m.hold_modem_waits; });
      if (m.pulse_before_wait != 0) {
        s->changed.wait_for(lock, std::chrono::seconds(5),
                            [&] { return s->waiting && s->wakeups > m.pulse_after_wakeups; });
        if (m.pulse_late.count() > 0) {
          lock.unlock();
          std::this_thread::sleep_for(m.pulse_late);
          lock.lock();
        }
        m.Pulse(std::exchange(m.pulse_before_wait, 0));
      }
      entry = m.counts;   // taken before the wait turns the modem-status interrupt on, as the
      m.Interrupt(true);  // serial core does: a delta latched before then ends the wait at once
      ++m.modem_waits;
      m.in_modem_wait = true;
      s->changed.notify_all();
    }
    for (;;) {
      pollfd p{m.modem_changed, POLLIN, 0};
      const int n = poll(&p, 1, -1);
      const int e = errno;
      std::lock_guard lock(s->mu);
      if (n < 0 && e == EINTR) {
        if (RestartsCalls()) continue;
        m.in_modem_wait = false;
        return EINTR;
      }
      std::uint64_t value = 0;
      [[maybe_unused]] ssize_t r = read(m.modem_changed, &value, sizeof value);
      if (s->unplugged) {
        m.in_modem_wait = false;
        return EIO;
      }
      const LineCounts& now = m.counts;
      if (((bits & win32::detail::kModemCts) && now.cts != entry.cts) ||
          ((bits & win32::detail::kModemDsr) && now.dsr != entry.dsr) ||
          ((bits & win32::detail::kModemCd) && now.dcd != entry.dcd) ||
          ((bits & win32::detail::kModemRi) && now.rng != entry.rng)) {
        m.in_modem_wait = false;
        return 0;
      }
    }
  }
  win32::detail::RingCounting Ring() const override {
    std::lock_guard lock(s_->mu);
    return s_->uart.ring_counting;
  }
  // Exact: the model's wait has taken its counters once it is marked as entered.
  bool AsleepInWait(int /*tid*/) override {
    std::lock_guard lock(s_->mu);
    return s_->uart.in_modem_wait;
  }

 private:
  std::shared_ptr<SimPort::State> s_;
};

}  // namespace

std::unique_ptr<LineDriver> MakeUartDriver(std::shared_ptr<SimPort::State> state) {
  return std::make_unique<UartDriver>(std::move(state));
}

void SimPort::ModelUartDriver(bool modem_wait, bool ring_both_edges) {
  std::lock_guard lock(state_->mu);
  state_->uart.on = true;
  state_->uart.modem_wait = modem_wait;
  state_->uart.ring_counting = ring_both_edges ? win32::detail::RingCounting::BothEdges
                                               : win32::detail::RingCounting::TrailingEdges;
}

void SimPort::PulseModemInput(DWORD ev_bit) {
  std::lock_guard lock(state_->mu);
  UartModel& m = state_->uart;
  // The pulse is dropped unless ModelUartDriver has switched the model on.
  if (!m.on) return;
  m.Pulse(ev_bit);
  m.SignalModemWait();
}

void SimPort::PulseJustBeforeModemWait(DWORD ev_bit, std::chrono::milliseconds late) {
  std::lock_guard lock(state_->mu);
  UartModel& m = state_->uart;
  m.pulse_before_wait = ev_bit;
  m.pulse_late = late;
  // With wakeups at 3 now, the wait pulses once the count reaches 4.
  m.pulse_after_wakeups = state_->wakeups;
}

void SimPort::HoldModemWaits(bool hold) {
  std::lock_guard lock(state_->mu);
  state_->uart.hold_modem_waits = hold;
  state_->changed.notify_all();
}

int SimPort::ModemWaitsEntered() const {
  std::lock_guard lock(state_->mu);
  return state_->uart.modem_waits;
}

bool SimPort::InModemWait() const {
  std::lock_guard lock(state_->mu);
  return state_->uart.in_modem_wait;
}

}  // namespace gurivo::test
