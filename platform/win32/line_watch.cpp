#include "platform/win32/line_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/win32/errors.h"

namespace win32::detail {

namespace {

constexpr int kSampleMs = 20;

// The signal that ends the helper's wait. Its handler does nothing and is installed without
// SA_RESTART, so the interrupted ioctl returns EINTR instead of resuming.
int HelperSignal() {
  return SIGRTMIN + 4;
}

void NoOp(int) {}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = NoOp;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(HelperSignal(), &sa, nullptr);
  });
}

bool IsUnsupportedErrno(int e) {
  return e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
}

bool ModemCountsDiffer(const LineCounts& a, const LineCounts& b, int bits) {
  return ((bits & kModemCts) && a.cts != b.cts) || ((bits & kModemDsr) && a.dsr != b.dsr) ||
         ((bits & kModemCd) && a.dcd != b.dcd) || ((bits & kModemRi) && a.rng != b.rng);
}

}  // namespace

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

DWORD RingDelta(RingCounting counting, int before, int after, bool* high) {
  const unsigned edges = static_cast<unsigned>(after) - static_cast<unsigned>(before);
  if (edges == 0) return 0;
  if (counting == RingCounting::TrailingEdges) return EV_RING;
  // Edges alternate: from high, the first is a trailing one; from low, the second.
  const bool trailing = *high || edges >= 2;
  if (edges % 2 != 0) *high = !*high;
  return trailing ? EV_RING : 0;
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
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const char* end = std::strrchr(buf, ')');
  return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

LineWatch::LineWatch(LineDriver& driver) : driver_(driver) {
  has_counts_ = driver_.Counts(&counts_) == 0;
  has_levels_ = driver_.Levels(&levels_) == 0;
  ring_high_ = has_levels_ && (levels_ & kModemRi) != 0;
}

LineWatch::~LineWatch() {
  Stop();
}

bool LineWatch::Look(DWORD mask, DWORD* errors, DWORD* events) {
  bool gone = Gone();
  // Asked before the counters are read: a helper already inside its wait then is woken by any
  // change after this reading, and this reading holds every change before it (line_watch.h).
  std::uint64_t round_this_settles = DueRoundNowInWait();
  if (has_counts_) {
    LineCounts now{};
    if (const int e = driver_.Counts(&now); e == 0) {
      CountDelta(counts_, now, errors, events);
      *events |= RingDelta(driver_.Ring(), counts_.rng, now.rng, &ring_high_);
      counts_ = now;
      if (round_this_settles != 0) look_due_round_.compare_exchange_strong(round_this_settles, 0);
    } else if (IsRemovalErrno(e)) {
      gone = true;
    }
  }
  if (has_levels_ && (mask & kModemEvents)) {
    int now = 0;
    if (const int e = driver_.Levels(&now); e == 0) {
      // Where the driver counts, the ring is the counter's: a level read before the counter moved
      // must not report the same ring twice.
      DWORD seen = LevelDelta(levels_, now);
      if (has_counts_) seen &= ~static_cast<DWORD>(EV_RING);
      *events |= seen;
      levels_ = now;
    } else if (IsRemovalErrno(e)) {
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
  if (!HelperRunning()) return kSampleMs;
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
  if (HelperRunning()) Interrupt(false);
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
      Interrupt(false);  // it takes the new bits when it enters its wait again
      return;
    }
    helper_.join();  // it left because the driver refused the wait or went away: not again
  }
  if (outcome_.load() != Outcome::Waiting) return;
  InstallHandler();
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
  } catch (const std::system_error&) {
    // No thread: the wait samples the inputs instead.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void LineWatch::Stop() {
  if (!helper_.joinable()) return;
  stop_.store(true);
  Interrupt(true);
  helper_.join();
}

void LineWatch::Interrupt(bool until_exit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = ++generation_;
  // A signal that lands just before the helper enters its wait is lost, so repeat it until the
  // helper shows it has come round its loop.
  while (!exited_ && (until_exit || seen_generation_ < target)) {
    pthread_kill(helper_id_, HelperSignal());
    seen_cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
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
    if (e == 0 || e == EINTR) continue;  // the next round's reading reports the change
    outcome_.store(IsUnsupportedErrno(e) ? Outcome::Unsupported : Outcome::Gone);
    WakeWaiter();
    break;
  }
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  seen_cv_.notify_all();
}

}  // namespace win32::detail
