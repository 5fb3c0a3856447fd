// The X connection and its event queue.
#include "platform/vcl/x11/connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/vcl/screen.h"

namespace vcl::screen::x11 {

namespace {
const char* const kAtomNames[kAtomCount] = {"WM_PROTOCOLS",
                                            "WM_DELETE_WINDOW",
                                            "_NET_WM_NAME",
                                            "UTF8_STRING",
                                            "_NET_WM_PID",
                                            "_MOTIF_WM_HINTS",
                                            "_NET_WM_WINDOW_TYPE",
                                            "_NET_WM_WINDOW_TYPE_DIALOG",
                                            "WM_CLIENT_MACHINE",
                                            "_NET_FRAME_EXTENTS",
                                            "_NET_REQUEST_FRAME_EXTENTS",
                                            "_NET_SUPPORTING_WM_CHECK"};
// For Interrupt, from a signal handler: lock-free atomics only.
std::atomic<int> g_socket{-1};
std::atomic<bool> g_connecting{false};
// Set where the socket was shut down on purpose: the connection counts as lost from then on, even
// before xcb has noticed, so that nothing more is written to it.
std::atomic<bool> g_broken{false};

// The liveness rule's state (liveness.h), shared with the watchdog's signal handler.
std::atomic<int> g_liveness{static_cast<int>(Liveness::kIdle)};
std::atomic<std::int64_t> g_deadline_ns{0};    // CLOCK_MONOTONIC: when the timer is next due
std::atomic<std::int64_t> g_last_heard_ns{0};  // when the server was last heard from
std::atomic<int> g_queued_seen{0};             // our send queue at the last look
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

constexpr std::int64_t Ns(std::chrono::milliseconds d) {
  return std::chrono::nanoseconds(d).count();
}

// Bytes of ours in the socket's send queue that the other end has not taken yet (0 if unknown).
int QueuedToSend(int socket) {
  int n = 0;
  return socket >= 0 && ::ioctl(socket, SIOCOUTQ, &n) == 0 ? n : 0;
}

// Back to Idle from Asking or Silent (never out of Gone).
void Settle() {
  int state = g_liveness.load();
  while (state != static_cast<int>(Liveness::kGone) &&
         !g_liveness.compare_exchange_weak(state, static_cast<int>(Liveness::kIdle))) {
  }
}

void Break(int socket) {
  g_broken = true;
  ::shutdown(socket, SHUT_RDWR);
}
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

}  // namespace

void Connection::Connecting() {
  g_connecting = true;
}

void Connection::Connected(int socket) {
  g_socket = socket;
  g_connecting = false;
  // A write to a connection the server or a signal broke fails with EPIPE, which xcb turns into a
  // lost connection, instead of killing the process before it has closed its port. A disposition
  // the program set itself is left alone.
  struct sigaction current {};
  if (socket >= 0 && sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

bool Connection::Lost() const {
  return g_broken || xcb_connection_has_error(c_) != 0;
}

void Connection::Interrupt() {
  const int socket = g_socket;
  if (socket >= 0) {
    Break(socket);
  } else if (g_connecting) {
    static const char kMessage[] = "gurivo: interrupted while connecting to the X server\n";
    (void)!::write(2, kMessage, sizeof kMessage - 1);
    ::_exit(1);
  }
}

// Times the open question: a one-shot timer whose signal (SIGALRM, sent to the thread that owns
// the connection) applies the liveness rule (liveness.h) at each deadline, so that it does so even
// while that thread is blocked on the server. Setting and clearing it are two system calls that
// wake nothing; it fires only when the server has stopped answering, or while a slow link drains.
class Connection::Watchdog {
 public:
  explicit Watchdog(int socket) {
    g_watched_socket = socket;
    struct sigaction sa {};
    sa.sa_handler = OnDeadlineSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = ::gettid();
    made_ = timer_create(CLOCK_MONOTONIC, &ev, &g_timer) == 0;
    g_timer_made = made_;
  }
  ~Watchdog() {
    g_timer_made = false;
    if (made_) timer_delete(g_timer);
    g_watched_socket = -1;
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Async-signal-safe.
  static void Arm(std::chrono::nanoseconds after) {
    itimerspec when{};
    const auto ns = std::max<std::int64_t>(after.count(), 1);
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (g_timer_made) timer_settime(g_timer, 0, &when, nullptr);
  }
  static void Disarm() {
    const itimerspec never{};
    if (g_timer_made) timer_settime(g_timer, 0, &never, nullptr);
  }

 private:
  static void OnDeadlineSignal(int) {
    const int saved = errno;
    Step();
    errno = saved;
  }
  // One deadline: everything here is async-signal-safe (atomics, clock_gettime, ioctl,
  // timer_settime, shutdown, and the device's stop hook, which promises to be).
  static void Step() {
    const auto state = static_cast<Liveness>(g_liveness.load());
    if (state != Liveness::kAsking && state != Liveness::kSilent) return;
    const std::int64_t now = NowNs();
    const std::int64_t deadline = g_deadline_ns.load();
    if (now < deadline) {  // moved on meanwhile (the process was stopped and continued)
      Arm(std::chrono::nanoseconds(deadline - now));
      return;
    }
    const int socket = g_watched_socket;
    const int queued = QueuedToSend(socket);
    const DeadlineStep step = OnDeadline(state, queued, g_queued_seen.load());
    int from = static_cast<int>(state);
    switch (step.action) {
      case DeadlineStep::Action::kNothing:
        return;
      case DeadlineStep::Action::kRecheck:
        g_queued_seen = queued;
        g_deadline_ns = now + Ns(kRecheck);
        Arm(kRecheck);
        return;
      case DeadlineStep::Action::kStopDevice: {
        if (!g_liveness.compare_exchange_strong(from, static_cast<int>(step.next))) return;
        StopDevice();
        const std::int64_t give_up =
            std::max(g_last_heard_ns.load() + Ns(kLongSilence), now + Ns(kRecheck));
        g_deadline_ns = give_up;
        Arm(std::chrono::nanoseconds(give_up - now));
        return;
      }
      case DeadlineStep::Action::kBreak:
        if (!g_liveness.compare_exchange_strong(from, static_cast<int>(step.next))) return;
        if (socket >= 0) Break(socket);
        return;
    }
  }
  static inline std::atomic<int> g_watched_socket{-1};
  static inline timer_t g_timer{};
  static inline std::atomic<bool> g_timer_made{false};
  bool made_ = false;
};

Connection::Connection(xcb_connection_t* c, xcb_screen_t* s, const PixelFormat& format,
                       xcb_colormap_t colormap)
    : c_(c), s_(s), format_(format), colormap_(colormap) {
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])),
                                 kAtomNames[i]);
  }
  // Asking for the limit turns on big requests, so a whole window fits in one PutImage.
  max_request_bytes_ = std::size_t{xcb_get_maximum_request_length(c_)} * 4;
  for (int i = 0; i < kAtomCount; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
    atoms_[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  Heard();
}

Connection::~Connection() {
  std::free(next_event_);
  g_socket = -1;
  if (watchdog_ != nullptr) Watchdog::Disarm();
  Settle();
  xcb_disconnect(c_);
}

Connection::Woken Connection::Wait(int timeout_ms, int wake_fd, bool watch_socket) {
  may_read_socket_ = false;
  if (Lost()) return Woken::kFailed;
  // Flushing first: a flush may itself read events into xcb's queue, which the poll below would
  // not see.
  xcb_flush(c_);
  if (next_event_ == nullptr) next_event_ = xcb_poll_for_queued_event(c_);
  if (next_event_ != nullptr) return Woken::kEvents;
  if (Lost()) return Woken::kFailed;
  if (!watch_socket) {
    pollfd p{wake_fd, POLLIN, 0};
    const int r = ::poll(&p, wake_fd >= 0 ? 1 : 0, timeout_ms);
    may_read_socket_ = true;  // one read, without waiting, picks up what came meanwhile
    if (r < 0) return errno == EINTR ? Woken::kTimeout : Woken::kFailed;
    return r > 0 ? Woken::kWakeFd : Woken::kTimeout;
  }
  pollfd p[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (r < 0) return errno == EINTR ? Woken::kTimeout : Woken::kFailed;
  may_read_socket_ = r > 0 && p[0].revents != 0;
  if (wake_fd >= 0 && p[1].revents != 0) return Woken::kWakeFd;
  if (may_read_socket_) return Woken::kEvents;
  return Woken::kTimeout;
}

Reply<xcb_generic_event_t> Connection::NextEvent() {
  Reply<xcb_generic_event_t> e;
  if (next_event_ != nullptr) {
    e.reset(std::exchange(next_event_, nullptr));
  } else if (may_read_socket_) {
    may_read_socket_ = false;
    e.reset(xcb_poll_for_event(c_));
  } else {
    e.reset(xcb_poll_for_queued_event(c_));
  }
  if (e) Heard();
  return e;
}

void Connection::ExpectAnswers(bool expected) {
  if (Lost()) return;
  const auto now = std::chrono::steady_clock::now();
  if (question_) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c_, *question_, &reply, &error) != 0) {
      std::free(reply);
      std::free(error);
      question_.reset();
      Heard();
      Settle();
      Watchdog::Disarm();
      return;
    }
    const auto state = static_cast<Liveness>(g_liveness.load());
    if (!expected && state == Liveness::kAsking) {
      // Still open, and no longer timed while answers are not expected.
      Settle();
      Watchdog::Disarm();
    } else if (expected && state == Liveness::kIdle) {
      Time(now);  // watched again from now on
    }
    return;
  }
  if (!expected || now - last_heard_ < kQuietBeforeAsking) return;
  if (watchdog_ == nullptr) {
    watchdog_ = std::make_unique<Watchdog>(xcb_get_file_descriptor(c_));
  }
  // Timed before the request goes out: sending it may itself block on a server that stopped.
  Time(now);
  question_ = xcb_get_input_focus(c_).sequence;
  xcb_flush(c_);
}

void Connection::Time(std::chrono::steady_clock::time_point now) {
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_heard_);
  const std::chrono::milliseconds within = AnswerTime(quiet);
  g_queued_seen = QueuedToSend(xcb_get_file_descriptor(c_));
  g_deadline_ns = NowNs() + Ns(within);
  g_liveness = static_cast<int>(Liveness::kAsking);
  Watchdog::Arm(within);
}

bool Connection::Silent() const {
  return g_liveness.load() == static_cast<int>(Liveness::kSilent);
}

void Connection::Continued() {
  const auto state = static_cast<Liveness>(g_liveness.load());
  if (state != Liveness::kAsking && state != Liveness::kSilent) return;
  const std::int64_t at_least = NowNs() + Ns(kAnswerAtLeast);
  std::int64_t deadline = g_deadline_ns.load();
  while (deadline < at_least && !g_deadline_ns.compare_exchange_weak(deadline, at_least)) {
  }
}

void Connection::Heard() {
  last_heard_ = std::chrono::steady_clock::now();
  g_last_heard_ns = NowNs();
}

const xcb_generic_event_t* Connection::Peek() {
  if (next_event_ == nullptr) next_event_ = xcb_poll_for_queued_event(c_);
  if (next_event_ == nullptr && may_read_socket_) {
    may_read_socket_ = false;
    next_event_ = xcb_poll_for_event(c_);
  }
  return next_event_;
}

}  // namespace vcl::screen::x11
