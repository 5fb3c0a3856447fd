// The X connection and its event queue.
#include "platform/vcl/x11/connection.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>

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

// Breaks the connection when a question stays open too long: a one-shot timer whose signal
// (SIGALRM) shuts the socket down, so that it does so even while the loop's thread is blocked on
// the server. Setting and clearing it are two system calls that wake nothing; it fires only when
// the server has stopped answering.
class Connection::Watchdog {
 public:
  explicit Watchdog(int socket) {
    g_watched_socket = socket;
    struct sigaction sa {};
    sa.sa_handler = OnSilence;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    made_ = timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
  }
  ~Watchdog() {
    if (made_) timer_delete(timer_);
    g_watched_socket = -1;
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void Arm(std::chrono::milliseconds after) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000);
    when.it_value.tv_nsec = static_cast<long>(after.count() % 1000) * 1'000'000;
    if (made_) timer_settime(timer_, 0, &when, nullptr);
  }
  void Disarm() {
    const itimerspec never{};
    if (made_) timer_settime(timer_, 0, &never, nullptr);
  }

 private:
  static void OnSilence(int) {
    const int saved = errno;
    const int socket = g_watched_socket;
    if (socket >= 0) Break(socket);
    errno = saved;
  }
  static inline std::atomic<int> g_watched_socket{-1};
  timer_t timer_{};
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
  if (watchdog_ != nullptr) watchdog_->Disarm();
  xcb_disconnect(c_);
}

Connection::Woken Connection::Wait(int timeout_ms, int wake_fd) {
  may_read_socket_ = false;
  if (Lost()) return Woken::kFailed;
  // Flushing first: a flush may itself read events into xcb's queue, which the poll below would
  // not see.
  xcb_flush(c_);
  if (next_event_ == nullptr) next_event_ = xcb_poll_for_queued_event(c_);
  if (next_event_ != nullptr) return Woken::kEvents;
  if (Lost()) return Woken::kFailed;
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
      last_heard_ = now;
      if (armed_) watchdog_->Disarm();
      armed_ = false;
    } else if (expected != armed_) {
      // Still open: watched again from now on, or no longer while answers are not expected.
      if (expected) {
        watchdog_->Arm(kAnswerWithin);
      } else {
        watchdog_->Disarm();
      }
      armed_ = expected;
    }
    return;
  }
  if (!expected || now - last_heard_ < kQuietBeforeAsking) return;
  if (watchdog_ == nullptr) {
    watchdog_ = std::make_unique<Watchdog>(xcb_get_file_descriptor(c_));
  }
  // Armed before the request goes out: sending it may itself block on a server that stopped.
  watchdog_->Arm(kAnswerWithin);
  armed_ = true;
  question_ = xcb_get_input_focus(c_).sequence;
  xcb_flush(c_);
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
