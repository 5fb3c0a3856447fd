#include "platform/win32/line_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/win32/errors.h"
#include "platform/win32/tty_sysfs.h"

namespace win32::detail {

namespace {

constexpr int kSampleMs = 20;

// How long Interrupt keeps signalling a helper that does not come round, while the signal is
// still the layer's; and how long it waits for one to come round by itself once it is not.
constexpr auto kInterruptLimit = std::chrono::seconds(5);
constexpr auto kInterruptGrace = std::chrono::milliseconds(100);

void NoOp(int) {}

// The signal's disposition is the layer's own: the no-op handler, without SA_RESTART, so that an
// interrupted ioctl returns EINTR instead of resuming.
bool HelperSignalIsOurs() {
  struct sigaction now {};
  if (sigaction(HelperSignal(), nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == NoOp &&
         (now.sa_flags & SA_RESTART) == 0;
}

// Installs the layer's handler where the program left the signal at its default; true when the
// handler is then the layer's. A disposition the program set (a handler, SIG_IGN) is left alone.
bool ClaimHelperSignal() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  struct sigaction now {};
  if (sigaction(HelperSignal(), nullptr, &now) != 0) return false;
  if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == NoOp)
    return (now.sa_flags & SA_RESTART) == 0;
  if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) return false;
  struct sigaction sa {};
  sa.sa_handler = NoOp;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  return sigaction(HelperSignal(), &sa, nullptr) == 0;
}

bool IsUnsupportedErrno(int e) {
  return e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
}

bool ModemCountsDiffer(const LineCounts& a, const LineCounts& b, int bits) {
  return ((bits & kModemCts) && a.cts != b.cts) || ((bits & kModemDsr) && a.dsr != b.dsr) ||
         ((bits & kModemCd) && a.dcd != b.dcd) || ((bits & kModemRi) && a.rng != b.rng);
}

}  // namespace

int HelperSignal() {
  return SIGRTMIN + 4;
}

int ModemBitsFor(DWORD mask) {
  int bits = 0;
  if (mask & EV_CTS) bits |= kModemCts;
  if (mask & EV_DSR) bits |= kModemDsr;
  if (mask & EV_RLSD) bits |= kModemCd;
  if (mask & EV_RING) bits |= kModemRi;
  return bits;
}

void CountDelta(const LineCounts& before, const LineCounts& after, DWORD* errors, DWORD* events) {
  DWORD ce = 0;
  if (after.frame != before.frame) ce |= CE_FRAME;
  if (after.parity != before.parity) ce |= CE_RXPARITY;
  if (after.overrun != before.overrun) ce |= CE_OVERRUN;
  if (after.buf_overrun != before.buf_overrun) ce |= CE_RXOVER;
  if (after.brk != before.brk) ce |= CE_BREAK;
  if (ce & (CE_FRAME | CE_RXPARITY | CE_OVERRUN)) *events |= EV_ERR;
  if (ce & CE_BREAK) *events |= EV_BREAK;
  if (after.cts != before.cts) *events |= EV_CTS;
  if (after.dsr != before.dsr) *events |= EV_DSR;
  if (after.dcd != before.dcd) *events |= EV_RLSD;
  *errors |= ce;
}

DWORD RingEvents(RingCounting counting, int before, int after, bool level_fell, RingState* state) {
  const unsigned edges = static_cast<unsigned>(after) - static_cast<unsigned>(before);
  unsigned trailing = edges;
  if (counting == RingCounting::BothEdges) {
    // Edges alternate: from high, the first is a trailing one; from low, the second.
    trailing = state->high ? (edges + 1) / 2 : edges / 2;
    if (edges % 2 != 0) state->high = !state->high;
    if (trailing != 0 && state->owed) {
      state->owed = false;
      --trailing;
    }
  }
  if (trailing != 0) return EV_RING;
  if (!level_fell) return 0;
  if (counting == RingCounting::BothEdges) state->owed = true;
  return EV_RING;
}

DWORD LevelDelta(int before, int after) {
  const int changed = before ^ after;
  DWORD events = 0;
  if (changed & kModemCts) events |= EV_CTS;
  if (changed & kModemDsr) events |= EV_DSR;
  if (changed & kModemCd) events |= EV_RLSD;
  if ((before & kModemRi) && !(after & kModemRi)) events |= EV_RING;
  return events;
}

bool ThreadAsleep(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  char buf[512];
  const ssize_t n = ReadSmallFile(path, buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const char* end = std::strrchr(buf, ')');
  return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

LineWatch::LineWatch(LineDriver& driver) : driver_(driver) {
  has_counts_ = driver_.Counts(&counts_) == 0;
  has_levels_ = driver_.Levels(&levels_) == 0;
  ring_.high = has_levels_ && (levels_ & kModemRi) != 0;
}

LineWatch::~LineWatch() {
  // An owner that may meet a helper deaf to the signal hands the watch to Dispose instead.
  if (!Stop()) helper_.join();
}

bool LineWatch::Look(DWORD mask, DWORD* errors, DWORD* events) {
  bool gone = Gone();
  // Asked before the counters are read: a helper already inside its wait then is woken by any
  // change after this reading, and this reading holds every change before it (line_watch.h).
  std::uint64_t round_this_settles = DueRoundNowInWait();
  LineCounts now{};
  int counts_error = has_counts_ ? driver_.Counts(&now) : ENOTTY;
  const bool levels_wanted = has_levels_ && (mask & kModemEvents);
  int levels = 0;
  int levels_error = ENOTTY;
  // The levels are read between two counter readings that agree: an edge counted in between would
  // be reported twice, by the levels now and by the counters at the next look. A line that keeps
  // moving is given up on after a few tries.
  for (int tries = 0; levels_wanted && tries < 3; ++tries) {
    levels_error = driver_.Levels(&levels);
    if (!has_counts_ || counts_error != 0 || levels_error != 0) break;
    LineCounts again{};
    counts_error = driver_.Counts(&again);
    const bool steady = counts_error == 0 && again == now;
    if (counts_error == 0) now = again;
    if (steady || counts_error != 0) break;
  }
  const bool ring_fell =
      levels_wanted && levels_error == 0 && (levels_ & kModemRi) != 0 && (levels & kModemRi) == 0;
  if (has_counts_) {
    if (counts_error == 0) {
      CountDelta(counts_, now, errors, events);
      *events |= RingEvents(driver_.Ring(), counts_.rng, now.rng, ring_fell, &ring_);
      counts_ = now;
      if (round_this_settles != 0) look_due_round_.compare_exchange_strong(round_this_settles, 0);
    } else if (IsRemovalErrno(counts_error)) {
      gone = true;
    }
  }
  if (levels_wanted) {
    if (levels_error == 0) {
      // Where the counters were read, RingEvents has weighed the level's fall with them.
      DWORD seen = LevelDelta(levels_, levels);
      if (has_counts_ && counts_error == 0) seen &= ~static_cast<DWORD>(EV_RING);
      *events |= seen;
      levels_ = levels;
    } else if (IsRemovalErrno(levels_error)) {
      gone = true;
    }
  }
  return gone;
}

Collected LineWatch::MaskChanged(DWORD mask) {
  Collected c;
  c.removed = Look(mask_, &c.errors, &c.events);
  int now = 0;
  if (has_levels_ && driver_.Levels(&now) == 0) levels_ = now;
  mask_ = mask;
  const int bits = ModemBitsFor(mask);
  if (bits != 0 && has_counts_ && !c.removed) {
    Start(bits);
  } else {
    Stop();
  }
  return c;
}

int LineWatch::TimeoutMs(DWORD mask) {
  if (!(mask & kModemEvents) || !(has_counts_ || has_levels_)) return -1;
  if (!HelperRunning() || helper_deaf_.load()) return kSampleMs;
  return look_due_round_.load() != 0 ? kSampleMs : -1;
}

std::uint64_t LineWatch::DueRoundNowInWait() {
  const std::uint64_t round = look_due_round_.load();
  if (round == 0 || round_in_wait_.load() != round) return 0;
  if (!driver_.AsleepInWait(helper_tid_.load())) return 0;
  // Still the same call: the driver's answer was about this round's wait.
  return round_in_wait_.load() == round ? round : 0;
}

void LineWatch::SettingsChanged() {
  if (HelperRunning() && !Interrupt(false)) helper_deaf_.store(true);
}

bool LineWatch::HelperRunning() const {
  std::lock_guard lock(mu_);
  return helper_.joinable() && !exited_;
}

void LineWatch::Start(int bits) {
  bits_.store(bits);
  if (helper_.joinable()) {
    bool exited = false;
    {
      std::lock_guard lock(mu_);
      exited = exited_;
    }
    if (!exited) {
      // It takes the new bits when it enters its wait again; one that cannot be made to is left
      // in its wait, and the wait samples.
      if (!Interrupt(false)) helper_deaf_.store(true);
      return;
    }
    helper_.join();  // it left because the driver refused the wait or went away: not again
  }
  if (outcome_.load() != Outcome::Waiting) return;
  // Without the signal no helper could be stopped: the wait samples instead.
  if (!ClaimHelperSignal()) return;
  helper_deaf_.store(false);
  start_counts_ = counts_;
  look_due_round_.store(1);
  round_in_wait_.store(0);
  stop_.store(false);
  {
    std::lock_guard lock(mu_);
    exited_ = false;
    generation_ = seen_generation_ = 0;
  }
  // The helper starts with every signal blocked and unblocks only its own: process signals stay
  // with the program's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    helper_ = std::thread(&LineWatch::Run, this);
    helper_id_ = helper_.native_handle();
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // No thread (no resources for one, std::system_error; no memory for its state,
    // std::bad_alloc): the wait samples the inputs instead. Nothing may leave here with every
    // signal of the calling thread still blocked.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool LineWatch::Stop() {
  if (!helper_.joinable()) return true;
  stop_.store(true);
  if (!Interrupt(true)) {
    helper_deaf_.store(true);
    return false;
  }
  helper_.join();
  return true;
}

bool LineWatch::Dispose(std::unique_ptr<LineWatch> watch) {
  if (!watch || watch->Stop()) return true;
  std::unique_lock lock(watch->mu_);
  if (watch->exited_) {  // it came round after all
    lock.unlock();
    watch->helper_.join();
    return false;
  }
  // The helper deletes the watch when its wait ends; it touches nothing else after the wait.
  watch->abandoned_ = true;
  watch->helper_.detach();
  lock.unlock();
  [[maybe_unused]] LineWatch* owned_by_helper = watch.release();
  return false;
}

bool LineWatch::Interrupt(bool until_exit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = ++generation_;
  const auto start = std::chrono::steady_clock::now();
  // A signal that lands just before the helper enters its wait is lost, so repeat it until the
  // helper shows it has come round its loop. Sent only while the disposition is the layer's: the
  // program's own handler must not run on the helper, and SIG_IGN or SA_RESTART would not end
  // the wait anyway; the helper then has a moment to come round by itself.
  while (!exited_ && (until_exit || seen_generation_ < target)) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (HelperSignalIsOurs()) {
      if (waited > kInterruptLimit) return false;
      pthread_kill(helper_id_, HelperSignal());
    } else if (waited > kInterruptGrace) {
      return false;
    }
    seen_cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

void LineWatch::WakeWaiter() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void LineWatch::Run() {
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, HelperSignal());
  pthread_sigmask(SIG_UNBLOCK, &own, nullptr);

  helper_tid_.store(static_cast<int>(gettid()));
  LineCounts last = start_counts_;  // the baseline when the mask was set
  std::uint64_t round = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      seen_generation_ = generation_;
    }
    seen_cv_.notify_all();
    if (stop_.load()) break;
    const int bits = bits_.load();
    // A change made while the helper was not in its wait (starting, or interrupted) is seen here.
    bool changed = false;
    LineCounts now{};
    if (driver_.Counts(&now) == 0) {
      changed = ModemCountsDiffer(last, now, bits);
      last = now;
    }
    // The round about to wait makes a look due (the state table in line_watch.h); a waiter that
    // had none due sleeps, and is woken to sample.
    const bool was_due = look_due_round_.exchange(++round) != 0;
    if (changed || !was_due) WakeWaiter();
    round_in_wait_.store(round);
    const int e = driver_.WaitChange(bits);
    round_in_wait_.store(0);
    if (stop_.load()) break;  // before anything of the owner's: it may have left (Dispose)
    if (e == 0 || e == EINTR) continue;  // the next round's reading reports the change
    outcome_.store(IsUnsupportedErrno(e) ? Outcome::Unsupported : Outcome::Gone);
    WakeWaiter();
    break;
  }
  bool abandoned = false;
  {
    std::lock_guard lock(mu_);
    exited_ = true;
    abandoned = abandoned_;
  }
  if (abandoned) {
    delete this;  // NOLINT(cppcoreguidelines-owning-memory): Dispose handed the watch over
    return;
  }
  seen_cv_.notify_all();
}

}  // namespace win32::detail
