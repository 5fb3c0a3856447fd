/*
 * Simulates a serial port through one State, shared by the test's SimPort and the SimDevice behind
 * an open handle and guarded by its mutex. Register installs a factory under the port's name;
 * opening resets the per-open state and creates the SimDevice. What a test injects is stored as
 * pending events, errors or bytes, and an eventfd is written so that a waiting thread wakes and
 * Collect picks it up. In the other direction, the condition variable tells the test when a handle
 * blocks, changes a line or closes. With the UART model on, a LineWatch reads the model's counters
 * and levels as well.
 */
#include "testing/sim_port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/win32/device.h"
#include "platform/win32/errors.h"
#include "platform/win32/line_watch.h"
#include "testing/sim_port_state.h"
#include "testing/uart_model.h"

namespace gurivo::test {

using win32::detail::Collected;
using win32::detail::Device;
using win32::detail::Line;
using win32::detail::LineDriver;
using win32::detail::LineWatch;
using win32::detail::Op;

namespace {

// Bounds the receive queue as long as no Setup call has given an input size.
constexpr DWORD kDefaultInQueue = 4096;

DCB WindowsDefaultDcb() {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = 9600;
  d.Flags = DCB_fBinary;
  DcbSetDtrControl(d, DTR_CONTROL_ENABLE);
  DcbSetRtsControl(d, RTS_CONTROL_ENABLE);
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.XonChar = 17;
  d.XoffChar = 19;
  return d;
}

// A plausible last error for an injected failure of each call.
DWORD InjectedError(SerialCall call) {
  switch (call) {
    case SerialCall::CreateFile:
      return ERROR_ACCESS_DENIED;
    case SerialCall::SetupComm:
    case SerialCall::SetCommState:
    case SerialCall::SetCommTimeouts:
    case SerialCall::SetCommMask:
    case SerialCall::PurgeComm:
      return ERROR_INVALID_PARAMETER;
    case SerialCall::WaitCommEvent:
      return ERROR_OPERATION_ABORTED;
    case SerialCall::CloseHandle:
      return ERROR_INVALID_HANDLE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

// Nonblocking, because Collect reads the eventfd even when nothing was written to it, and it does
// so with the mutex held.
SimPort::State::State() : wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), dcb(WindowsDefaultDcb()) {}

SimPort::State::~State() {
  close(wake);
}

// The caller holds mu, as for State's other methods here. Events are filtered by the mask when
// they occur, so widening the mask later does not bring back earlier ones.
void SimPort::State::Raise(DWORD events) {
  events &= mask;
  if (open_count == 0 || events == 0) return;
  pending_events |= events;
  Wake();
}

// The eventfd stays readable until Collect reads it, so a wake sent just before a thread starts to
// poll is not lost. Several wakes add up and are cleared by one read.
void SimPort::State::Wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
}

// Hands over the pending errors once and derives the events from them: CE_FRAME with CE_BREAK adds
// EV_ERR and EV_BREAK, while CE_RXOVER alone adds none.
DWORD SimPort::State::TakeErrors(DWORD* events) {
  const DWORD ce = pending_errors;
  pending_errors = 0;
  if (ce & (CE_FRAME | CE_OVERRUN | CE_RXPARITY)) *events |= EV_ERR;
  if (ce & CE_BREAK) *events |= EV_BREAK;
  return ce;
}

DWORD SimPort::State::Injected(SerialCall call) {
  const auto i = static_cast<std::size_t>(call);
  // A standing failure is tested first, so it does not use up any one-time failures, which remain
  // counted for when it is switched off.
  if (fail_always[i]) return InjectedError(call);
  if (fail_once[i] > 0) {
    --fail_once[i];
    return InjectedError(call);
  }
  return ERROR_SUCCESS;
}

void SimPort::State::Loopback() {
  if (!loopback) return;
  // RTS feeds CTS and DTR feeds DSR. Going through SetInputs makes a changed output level show up
  // as an input change, with its event or count.
  SetInputs(rts, dtr, ring, rlsd);
}

void SimPort::State::SetInputs(bool new_cts, bool new_dsr, bool new_ring, bool new_rlsd) {
  if (uart.on) {
    // The model gets old and new levels together, so this must run before the fields below are
    // overwritten.
    uart.InputsChanged(cts, dsr, ring, rlsd, new_cts, new_dsr, new_ring, new_rlsd);
  } else {
    DWORD events = 0;
    if (new_cts != cts) events |= EV_CTS;
    if (new_dsr != dsr) events |= EV_DSR;
    if (new_rlsd != rlsd) events |= EV_RLSD;
    if (ring && !new_ring) events |= EV_RING;
    Raise(events);
  }
  cts = new_cts;
  dsr = new_dsr;
  ring = new_ring;
  rlsd = new_rlsd;
}

namespace {

// A handle open on the port; on the UART model, with a LineWatch over the model's driver calls.
class SimDevice final : public Device {
 public:
  SimDevice(std::shared_ptr<SimPort::State> state, bool uart) : s_(std::move(state)) {
    if (uart) {
      driver_ = MakeUartDriver(s_);
      // The watch uses the driver by reference, so driver_ has to outlive it. Members are
      // destroyed in reverse order of declaration, which is why watch_ is declared after driver_.
      watch_ = std::make_unique<LineWatch>(*driver_);
    }
  }
  ~SimDevice() override { Close(); }

  void SetWakeFd(int fd) override {
    if (watch_) watch_->SetWakeFd(fd);
  }

  DWORD BeginCall(Op op, DWORD arg) override {
    std::lock_guard lock(s_->mu);
    const SerialCall call = op;
    // Logged before the injected failure is looked up, so the log holds failed calls too. Masks,
    // purges and line changes wait for EndCall and a successful result.
    s_->calls.push_back(call);
    if (op == Op::EscapeCommFunction) s_->escapes.push_back(arg);
    return s_->Injected(call);
  }

  void EndCall(Op op, DWORD arg, bool ok) override {
    if (!ok) return;
    std::lock_guard lock(s_->mu);
    switch (op) {
      case Op::SetCommMask:
        s_->masks.push_back(arg);
        break;
      case Op::PurgeComm:
        s_->purges.push_back(arg);
        break;
      case Op::EscapeCommFunction:
        if (arg == SETDTR || arg == CLRDTR) s_->history.push_back({LineChange::DTR, arg == SETDTR});
        if (arg == SETRTS || arg == CLRRTS) s_->history.push_back({LineChange::RTS, arg == SETRTS});
        break;
      default:
        break;
    }
  }

  void InitialDcb(DCB& dcb) override {
    std::lock_guard lock(s_->mu);
    dcb = s_->dcb;
  }

  int Setup(DWORD in_queue, DWORD out_queue) override {
    std::lock_guard lock(s_->mu);
    if (s_->unplugged) return EIO;
    // Zero leaves the size from an earlier call in place.
    if (in_queue != 0) s_->in_size = in_queue;
    if (out_queue != 0) s_->out_size = out_queue;
    return 0;
  }

  int ApplyDcb(const DCB& next) override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->unplugged) return EIO;
      if (DcbRtsControl(next) == RTS_CONTROL_TOGGLE) return ENOTTY;  // no RS-485 mode, like a pty
      s_->dcb = next;
      // New line settings turn the modem-status interrupt off, unless hardware flow needs it.
      s_->uart.Interrupt((next.Flags & DCB_fOutxCtsFlow) != 0 ||
                         DcbRtsControl(next) == RTS_CONTROL_HANDSHAKE);
    }
    // Called after the lock is released, since the model's driver calls take the same mutex.
    if (watch_) watch_->SettingsChanged();
    return 0;
  }

  void TimeoutsChanged(const COMMTIMEOUTS& timeouts) override {
    std::lock_guard lock(s_->mu);
    s_->timeouts = timeouts;
  }

  Collected MaskChanged(DWORD mask) override {
    Collected c;
    {
      std::lock_guard lock(s_->mu);
      s_->mask = mask;
      // Drops waiting events that the new mask leaves out: with EV_CTS and EV_RXCHAR pending, a
      // mask of EV_RXCHAR keeps only the latter.
      s_->pending_events &= mask;
      c.errors = s_->TakeErrors(&c.events);
    }
    if (watch_) {
      const Collected w = watch_->MaskChanged(mask);
      c.errors |= w.errors;
      c.events |= w.events;
      c.removed = w.removed;
    }
    // Kept for Status, which is given no mask of its own but needs one for the watch.
    mask_ = mask;
    return c;
  }

  int SetLine(Line line, bool level) override {
    std::lock_guard lock(s_->mu);
    if (s_->unplugged) return EIO;
    (line == Line::Dtr ? s_->dtr : s_->rts) = level;
    s_->Loopback();
    s_->changed.notify_all();
    return 0;
  }

  int Escape(DWORD /*code*/) override {
    std::lock_guard lock(s_->mu);
    return s_->unplugged ? EIO : 0;
  }

  int Purge(DWORD flags) override {
    std::lock_guard lock(s_->mu);
    if (s_->unplugged) return EIO;
    // Only the receive queue exists to be cleared; Status reports the output queue as empty.
    if (flags & PURGE_RXCLEAR) s_->received.clear();
    return 0;
  }

  int Status(DWORD* errors, DWORD* events, DWORD* in_queue, DWORD* out_queue) override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->unplugged) return EIO;
      *errors |= s_->TakeErrors(events);
      *in_queue = static_cast<DWORD>(s_->received.size());
      *out_queue = 0;
    }
    if (watch_) watch_->Look(mask_, errors, events);
    return 0;
  }

  int WaitFd() const override { return s_->wake; }
  short WaitEvents(DWORD /*mask*/) override { return POLLIN; }
  // Without a watch there is no timeout, because each injected change writes the eventfd. With
  // one, the watch decides when the inputs must be looked at again.
  int WaitTimeoutMs(DWORD mask) override { return watch_ ? watch_->TimeoutMs(mask) : -1; }

  Collected Collect(DWORD mask, short /*revents*/) override {
    Collected c;
    {
      std::lock_guard lock(s_->mu);
      std::uint64_t value = 0;
      // Draining the eventfd and taking the pending events happen under one lock, so an event
      // raised afterwards writes it again and wakes the next wait.
      [[maybe_unused]] ssize_t n = read(s_->wake, &value, sizeof value);
      c.events = s_->pending_events & mask;
      s_->pending_events = 0;
      c.errors = s_->TakeErrors(&c.events);
      c.removed = s_->unplugged;
    }
    if (watch_ && watch_->Look(mask, &c.errors, &c.events)) c.removed = true;
    // TakeErrors and the watch can add events that were not asked for, so the mask is applied once
    // more at the end.
    c.events &= mask;
    return c;
  }

  void Waiting(bool blocked) override {
    std::lock_guard lock(s_->mu);
    s_->waiting = blocked;
    if (!blocked) ++s_->wakeups;
    s_->changed.notify_all();
  }

  int Close() override {
    // The destructor calls Close too; this flag keeps open_count from being lowered twice.
    if (closed_) return 0;
    closed_ = true;
    // The watch is disposed of before mu is taken, because a helper thread inside the model's
    // driver may need that mutex to finish.
    const bool stopped = win32::detail::LineWatch::Dispose(std::move(watch_));
    std::lock_guard lock(s_->mu);
    --s_->open_count;
    s_->waiting = false;
    s_->dtr = s_->rts = false;  // HUPCL: the last close drops both lines
    // The UART shuts down, its modem-status interrupt off; not while a helper that could not be
    // stopped is still in the modem wait, whose reference keeps the tty open.
    if (stopped) s_->uart.Interrupt(false);
    // With open_count already lowered, the input changes this causes raise no events.
    s_->Loopback();
    s_->pending_events = 0;
    s_->received.clear();
    s_->changed.notify_all();
    return stopped ? 0 : win32::kHelperNotStopped;
  }

 private:
  std::shared_ptr<SimPort::State> s_;
  std::unique_ptr<LineDriver> driver_;
  std::unique_ptr<LineWatch> watch_;
  DWORD mask_ = 0;
  bool closed_ = false;
};

std::mutex g_ports_mu;
// The map is never destroyed, so a SimPort that outlives main can still look itself up. Weak
// pointers keep the registry from holding a port's state alive.
std::map<std::string, std::weak_ptr<SimPort::State>>& Ports() {
  static auto* ports = new std::map<std::string, std::weak_ptr<SimPort::State>>;
  return *ports;
}

}  // namespace

SimPort::SimPort(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

std::shared_ptr<SimPort> SimPort::Register(const std::string& name) {
  std::shared_ptr<SimPort> port(new SimPort(name));
  {
    std::lock_guard lock(g_ports_mu);
    Ports()[name] = port->state_;
  }
  std::weak_ptr<State> weak = port->state_;
  // The factory holds the state weakly, so being registered does not keep it alive. An open
  // SimDevice holds it strongly and goes on working after its SimPort is gone.
  win32::test_support::RegisterDevice(name, [weak](std::unique_ptr<Device>& device) -> DWORD {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return ERROR_FILE_NOT_FOUND;
    std::unique_lock lock(s->mu);
    // The attempt is recorded first, then an injected failure wins over an unplugged port, and
    // that over one already in use.
    s->calls.push_back(SerialCall::CreateFile);
    if (DWORD e = s->Injected(SerialCall::CreateFile)) return e;
    if (s->unplugged) return ERROR_FILE_NOT_FOUND;
    if (s->open_count > 0) return ERROR_ACCESS_DENIED;  // exclusive, like a real port
    // From here the open succeeds. Line levels, mask, pending items and received bytes start
    // afresh, while the DCB, timeouts and queue sizes carry over from the last open.
    ++s->open_count;
    s->dtr = s->rts = true;  // Linux raises both lines at open
    s->mask = 0;
    s->pending_events = 0;
    s->pending_errors = 0;
    s->received.clear();
    s->uart.Interrupt(false);  // the UART starts with its modem-status interrupt off
    s->uart.latched = 0;
    s->Loopback();
    s->changed.notify_all();
    const bool uart = s->uart.on;
    lock.unlock();  // the UART model's first look takes the lock
    device = std::make_unique<SimDevice>(s, uart);
    return ERROR_SUCCESS;
  });
  return port;
}

SimPort::~SimPort() {
  std::lock_guard lock(g_ports_mu);
  auto it = Ports().find(name_);
  // If the name has been registered again, the entry belongs to the newer port. Comparing states
  // keeps the older port's destructor from unregistering it.
  if (it != Ports().end() && it->second.lock() == state_) {
    Ports().erase(it);
    win32::test_support::UnregisterDevice(name_);
  }
}

void SimPort::FailOnce(SerialCall call) {
  std::lock_guard lock(state_->mu);
  ++state_->fail_once[static_cast<std::size_t>(call)];
}

void SimPort::FailAlways(SerialCall call, bool on) {
  std::lock_guard lock(state_->mu);
  state_->fail_always[static_cast<std::size_t>(call)] = on;
}

void SimPort::SetDeviceDcb(const DCB& dcb) {
  std::lock_guard lock(state_->mu);
  state_->dcb = dcb;
}

DCB SimPort::Dcb() const {
  std::lock_guard lock(state_->mu);
  return state_->dcb;
}
COMMTIMEOUTS SimPort::Timeouts() const {
  std::lock_guard lock(state_->mu);
  return state_->timeouts;
}
DWORD SimPort::InQueueSize() const {
  std::lock_guard lock(state_->mu);
  return state_->in_size;
}
DWORD SimPort::OutQueueSize() const {
  std::lock_guard lock(state_->mu);
  return state_->out_size;
}
std::vector<DWORD> SimPort::Masks() const {
  std::lock_guard lock(state_->mu);
  return state_->masks;
}
std::vector<DWORD> SimPort::Purges() const {
  std::lock_guard lock(state_->mu);
  return state_->purges;
}
std::vector<SerialCall> SimPort::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}
std::vector<DWORD> SimPort::Escapes() const {
  std::lock_guard lock(state_->mu);
  return state_->escapes;
}
bool SimPort::IsOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->open_count > 0;
}
int SimPort::OpenCount() const {
  std::lock_guard lock(state_->mu);
  return state_->open_count;
}
bool SimPort::Dtr() const {
  std::lock_guard lock(state_->mu);
  return state_->dtr;
}
bool SimPort::Rts() const {
  std::lock_guard lock(state_->mu);
  return state_->rts;
}
std::vector<LineChange> SimPort::LineHistory() const {
  std::lock_guard lock(state_->mu);
  return state_->history;
}

void SimPort::ClearHistory() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
  state_->escapes.clear();
  state_->history.clear();
  state_->masks.clear();
  state_->purges.clear();
}

void SimPort::Receive(std::string_view bytes) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (s.open_count == 0 || s.unplugged || bytes.empty()) return;
  const std::size_t limit = s.in_size != 0 ? s.in_size : kDefaultInQueue;
  std::size_t take = bytes.size();
  if (s.received.size() + take > limit) {
    // Keeps what still fits: with a limit of 4096 and 4090 bytes queued, 10 arriving bytes leave 6
    // stored and 4 dropped. The zero case covers a queue already longer than a limit that Setup
    // has since lowered, where the subtraction would wrap.
    take = limit > s.received.size() ? limit - s.received.size() : 0;
    s.pending_errors |= CE_RXOVER;
  }
  s.received.append(bytes.substr(0, take));
  if (s.uart.on) s.uart.ReadStatus();  // the receive interrupt reads the modem status too
  DWORD events = EV_RXCHAR;
  if (bytes.find(s.dcb.EvtChar) != std::string_view::npos) events |= EV_RXFLAG;
  s.Raise(events);
}

void SimPort::SetModemInputs(bool cts, bool dsr, bool ring, bool rlsd) {
  std::lock_guard lock(state_->mu);
  state_->SetInputs(cts, dsr, ring, rlsd);
}

int SimPort::WaitWakeups() const {
  std::lock_guard lock(state_->mu);
  return state_->wakeups;
}

// Errors and breaks wait, like a driver's counters, for the first look; their arrival wakes a
// wait as the byte that comes with them would.
void SimPort::Break() {
  std::lock_guard lock(state_->mu);
  if (state_->open_count == 0) return;
  if (state_->uart.on) {
    ++state_->uart.counts.brk;
  } else {
    state_->pending_errors |= CE_BREAK;
  }
  // Wakes directly instead of through Raise, since no event bit is pending yet: without the UART
  // model, TakeErrors derives EV_BREAK when the error is collected.
  state_->Wake();
}

void SimPort::LineError(DWORD ce_bits) {
  std::lock_guard lock(state_->mu);
  if (state_->open_count == 0) return;
  if (state_->uart.on) {
    state_->uart.CountLineErrors(ce_bits);
  } else {
    state_->pending_errors |= ce_bits;
  }
  state_->Wake();
}

void SimPort::RaiseEvents(DWORD ev_bits) {
  std::lock_guard lock(state_->mu);
  state_->Raise(ev_bits);
}

bool SimPort::WaitUntilWaiting(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The predicate is tested under the lock before sleeping, so a thread that is already blocked is
  // noticed at once, and other notifications do not end the wait early.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->waiting; });
}

void SimPort::SetLoopback(bool on) {
  std::lock_guard lock(state_->mu);
  state_->loopback = on;
  // Applies the current output levels right away, so a port already open sees the inputs change
  // now and not at the next SetLine.
  state_->Loopback();
}

void SimPort::PlugIn() {
  std::lock_guard lock(state_->mu);
  state_->unplugged = false;
}

void SimPort::Unplug() {
  std::lock_guard lock(state_->mu);
  state_->unplugged = true;
  // The two kinds of wait need separate signals: the eventfd ends a poll, after which Collect
  // reports the removal, and the second call ends a blocking modem wait in the UART model.
  state_->Wake();
  state_->uart.SignalModemWait();
}

}  // namespace gurivo::test
