// Watching a serial driver's inputs: its error and modem counters (TIOCGICOUNT) and modem levels
// (TIOCMGET) turned into CE_* and EV_* bits, and the helper thread that sleeps in the driver's
// modem-change wait (TIOCMIWAIT) so that a wait for EV_CTS/EV_DSR/EV_RLSD/EV_RING needs no timed
// sampling. The tty backend drives it with ioctls; the simulated port, in tests, with a model of
// a driver. Nothing here includes a tty header.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win32/device.h"

namespace win32::detail {

// The modem-input bits, as TIOCMGET and TIOCMIWAIT give them (asm-generic/termios.h values).
inline constexpr int kModemCts = 0x020;  // TIOCM_CTS
inline constexpr int kModemCd = 0x040;   // TIOCM_CD
inline constexpr int kModemRi = 0x080;   // TIOCM_RI (TIOCM_RNG)
inline constexpr int kModemDsr = 0x100;  // TIOCM_DSR

inline constexpr DWORD kModemEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING;

// The signal the layer reserves to end its helpers' modem waits: SIGRTMIN+4. The layer installs
// a handler that does nothing (without SA_RESTART) where the program has left the signal at its
// default, and only then starts helpers; a program that has set its own disposition gets no
// helpers, and its waits sample the modem inputs every 20 ms instead.
int HelperSignal();

// The TIOCM_* inputs whose changes raise the EV_* modem bits of `mask`.
int ModemBitsFor(DWORD mask);

// A driver's counters, as TIOCGICOUNT gives them. rng counts the ring indicator's edges, which
// drivers count differently (RingCounting).
struct LineCounts {
  int frame = 0, parity = 0, overrun = 0, buf_overrun = 0, brk = 0;
  int cts = 0, dsr = 0, dcd = 0, rng = 0;
  bool operator==(const LineCounts&) const = default;
};

// Pure: the CE_* bits and the EV_* bits (EV_ERR, EV_BREAK, and EV_CTS, EV_DSR, EV_RLSD for every
// counter that moved, a pulse too) between two counter readings. The ring is RingEvents'.
void CountDelta(const LineCounts& before, const LineCounts& after, DWORD* errors, DWORD* events);

// What a driver's ring counter counts: a 16550's trailing-edge interrupt (TERI, the 8250 family),
// or every change of the input (USB adapters and most other drivers).
enum class RingCounting : std::uint8_t { TrailingEdges, BothEdges };
// What RingEvents carries from one look to the next.
struct RingState {
  bool high = false;  // both edges counted: the ring's level as the count has it
  bool owed = false;  // both edges counted: a trailing edge taken from the level, not yet counted
};
// Pure: EV_RING for one look, from the ring counter's move from `before` to `after` and, where the
// look read the levels, whether the RI level fell since the last one (`level_fell`). A ring is one
// EV_RING, at its end, whichever way the driver counts and whether or not it counted:
// - the counter moved over a trailing edge: with both edges counted, an edge counted while
//   state->high is a trailing edge (each edge flips it);
// - the level fell and the look counted no trailing edge: the 8250 counts modem changes
//   only while its modem-status interrupt is on (TIOCMIWAIT turns it on), and a TIOCMGET while it
//   is off drops the change uncounted, so there the level alone shows the ring. A driver that
//   counts both edges may show the level before its count (ftdi_sio reads the levels from the
//   adapter, the counter from its status packets): the trailing edge it then counts is owed, and
//   is not a second ring.
DWORD RingEvents(RingCounting counting, int before, int after, bool level_fell, RingState* state);
// Pure: the EV_* modem bits between two level readings (EV_RING on the ring's trailing edge).
DWORD LevelDelta(int before, int after);

// The driver calls a LineWatch needs. Each returns 0 or an errno value.
class LineDriver {
 public:
  virtual ~LineDriver() = default;
  virtual int Counts(LineCounts* counts) = 0;  // TIOCGICOUNT
  virtual int Levels(int* bits) = 0;           // TIOCMGET
  // TIOCMIWAIT: blocks until one of the TIOCM_* inputs in `bits` changes. Called on the helper
  // thread only; a signal must end it with EINTR (no SA_RESTART), as it ends the ioctl.
  virtual int WaitChange(int bits) = 0;
  // How the driver's ring counter counts.
  virtual RingCounting Ring() const = 0;
  // True only when thread `tid`, known to be inside WaitChange, is certainly blocked there past
  // the moment the wait took the counters it compares with, so that any later change ends it.
  // False when unsure. A driver's wait takes them before it first sleeps, so a thread asleep in
  // it is past that moment (ThreadAsleep).
  virtual bool AsleepInWait(int tid) = 0;
};

// True when thread `tid` of this process is in an interruptible sleep (state S of
// /proc/self/task/<tid>/stat).
bool ThreadAsleep(int tid);

// One per open device with modem lines. Called with the handle's lock held, except the helper.
class LineWatch {
 public:
  // Probes once whether the driver has counters and levels (a pty has neither).
  explicit LineWatch(LineDriver& driver);
  ~LineWatch();  // stops the helper, waiting for it however long that takes (see Dispose)
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

  // The handle's wake-up eventfd: the helper writes to it when an input changes.
  void SetWakeFd(int fd) { wake_fd_ = fd; }

  // What happened since the last look: CE_* bits to *errors, EV_* bits to *events (modem levels
  // are compared only when `mask` asks for modem events). The baselines move on. True when the
  // driver says the device has gone.
  bool Look(DWORD mask, DWORD* errors, DWORD* events);
  // SetCommMask: a last look under the old mask (returned, unmasked), then fresh baselines, so a
  // change made while unwatched is never reported; starts the helper for a mask with modem bits
  // where the driver can wait for them, and stops it otherwise.
  Collected MaskChanged(DWORD mask);
  // The timeout of the wait's next poll: 20 ms sampling while modem events are wanted and no
  // helper waits for them, or while a look is due (below); -1 otherwise.
  int TimeoutMs(DWORD mask);
  // The line settings were rewritten (a UART driver may turn its modem interrupts off then): the
  // helper enters its wait again.
  void SettingsChanged();
  // The helper's wait said the device has gone (EIO, ENODEV: a hangup).
  bool Gone() const { return outcome_.load() == Outcome::Gone; }
  // True while a helper thread exists (for tests and the wait's timeout).
  bool HelperRunning() const;
  // Stops the helper; true once it has left (or there was none). False when it could not be
  // interrupted (the program set the signal to SIG_IGN or a handler of its own after the helper
  // started): it is then left in its wait, leaves when that ends, and the wait samples. Safe to
  // call more than once.
  bool Stop();
  // Stops the helper and destroys `watch`. True when the helper had left; false when it could not
  // be interrupted: the helper then owns the watch and deletes it once its wait ends (a modem
  // change, a hangup), touching nothing of the owner's after it. Either way the owner may go.
  static bool Dispose(std::unique_ptr<LineWatch> watch);

 private:
  enum class Outcome : std::uint8_t { Waiting, Unsupported, Gone };
  void Start(int bits);
  void Run();
  void WakeWaiter() const;
  // The round whose look is due, when the driver shows the helper inside that round's wait now,
  // so that a look made from here on settles it; else 0.
  std::uint64_t DueRoundNowInWait();
  // Bumps the generation and signals the helper until it has seen it (or left, for
  // `until_exit`). False when it did not within 5 s, or within 0.1 s once the signal's
  // disposition is no longer the layer's (no signal is sent then).
  bool Interrupt(bool until_exit);

  LineDriver& driver_;
  // Whether the driver answered TIOCGICOUNT and TIOCMGET at construction (a pty does neither).
  bool has_counts_ = false;
  bool has_levels_ = false;
  int wake_fd_ = -1;
  DWORD mask_ = 0;
  LineCounts counts_{};
  int levels_ = 0;
  RingState ring_{};

  LineCounts start_counts_{};  // the helper's first baseline

  // The due look. The driver's wait counts changes from the moment it takes its own reading of
  // the counters, inside the call, so a change between the helper's last reading and that moment
  // wakes no one, however long the helper took to get there. So each round of the helper (one
  // WaitChange call, numbered from 1) makes one look by the waiter due, and the waiter samples
  // every 20 ms until it has made that look at a moment the driver shows the helper asleep inside
  // that round's wait: that look finds any such change, and every later one ends the wait.
  //
  // clang-format off
  // | state             | look_due_round_ | round_in_wait_ | waiter's poll | next state, on                         |
  // |-------------------|-----------------|----------------|---------------|----------------------------------------|
  // | started           | 1               | 0              | 20 ms         | entering: the helper's first round     |
  // | entering round r  | r               | 0              | 20 ms         | due: the helper calls WaitChange       |
  // | due               | r               | r              | 20 ms         | settled: a Look that began while       |
  // |                   |                 |                |               | DueRoundNowInWait() gave r;            |
  // |                   |                 |                |               | returned: a change or a signal         |
  // | settled           | 0               | r              | sleeps        | returned: a change or a signal         |
  // | returned          | r or 0          | 0              | as before     | entering round r+1                     |
  // clang-format on
  //
  // Entering a round wakes the waiter when no look was due before (it sleeps and must start
  // sampling) or when the helper's own reading found a change made while it was not waiting.
  std::atomic<std::uint64_t> look_due_round_{0};
  std::atomic<std::uint64_t> round_in_wait_{0};  // the round whose WaitChange runs; 0: none
  std::atomic<int> helper_tid_{0};
  std::atomic<Outcome> outcome_{Outcome::Waiting};
  std::thread helper_;
  pthread_t helper_id_{};
  std::atomic<int> bits_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> helper_deaf_{false};  // an Interrupt failed: the wait samples
  mutable std::mutex mu_;                 // guards the four below, for the condition variable
  std::condition_variable seen_cv_;
  std::uint64_t generation_ = 0;
  std::uint64_t seen_generation_ = 0;
  bool exited_ = false;
  bool abandoned_ = false;  // Dispose handed the watch to the helper
};

}  // namespace win32::detail
