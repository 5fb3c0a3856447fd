// The connection to the X server and its one event queue. This is the only code that reads the
// socket: everything else takes events from here, and a broken connection is seen through
// xcb_connection_has_error, never by a handler that exits.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/vcl/x11/liveness.h"
#include "platform/vcl/x11/pixel_format.h"

namespace vcl::screen::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply, error or event from xcb, which the caller frees.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

enum AtomIndex : std::uint8_t {
  kWmProtocols,
  kWmDeleteWindow,
  kNetWmName,
  kUtf8String,
  kNetWmPid,
  kMotifWmHints,
  kNetWmWindowType,
  kNetWmWindowTypeDialog,
  kWmClientMachine,
  kNetFrameExtents,
  kNetRequestFrameExtents,
  kNetSupportingWmCheck,
  kAtomCount
};

class Connection {
 public:
  // Takes over `c`, connected, and the screen `s` of it that windows go on, drawn in `format`
  // with `colormap` (0: the root's).
  Connection(xcb_connection_t* c, xcb_screen_t* s, const PixelFormat& format = {},
             xcb_colormap_t colormap = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* c() const { return c_; }
  xcb_screen_t* screen() const { return s_; }
  xcb_atom_t atom(AtomIndex i) const { return atoms_[i]; }
  const PixelFormat& format() const { return format_; }
  xcb_colormap_t colormap() const { return colormap_; }
  // The largest request the server takes, in bytes (big requests on when it has them).
  std::size_t max_request_bytes() const { return max_request_bytes_; }
  // Broken: by the server, by xcb on a protocol error, or on purpose (see Interrupt,
  // ExpectAnswers).
  bool Lost() const;

  enum class Woken : std::uint8_t { kEvents, kWakeFd, kTimeout, kFailed };
  // Sends what is waiting to be sent, then returns at once if an event is already queued;
  // otherwise waits until the socket has data, `timeout_ms` passes (-1: no limit) or `wake_fd`
  // (if >= 0) becomes readable. With `watch_socket` false the socket is not waited on: whatever
  // arrived meanwhile is read by the NextEvent calls that follow.
  Woken Wait(int timeout_ms, int wake_fd, bool watch_socket = true);

  // The next event: one held back by Peek, one already queued, or, only when the last wait saw
  // data arrive, one read from the socket. Null when there is none.
  Reply<xcb_generic_event_t> NextEvent();
  // The event NextEvent will return next, without taking it; null when there is none yet.
  const xcb_generic_event_t* Peek();

  // While answers are `expected`: asks the server for one (a GetInputFocus round trip) when
  // nothing has come from it for kQuietBeforeAsking and no question is open, and times it by the
  // rule of liveness.h, even while this thread is blocked in a wait or a write: a timer's signal,
  // SIGALRM, sent to this thread, stops the device (screen::StopDevice) once the server has said
  // nothing for kSilentAfter while nothing of ours drained to it, and shuts the socket down after
  // kLongSilence (Lost() turns true). Notes the answer when it has come, expected or not: that
  // ends a silence. While not expected, nothing is asked and nothing is timed.
  void ExpectAnswers(bool expected);
  // The server has not answered in time and the device was stopped; false again once it answers.
  bool Silent() const;
  // Async-signal-safe: the process was stopped and has been continued; the time it spent stopped
  // does not count as the server's silence (an open question gets kAnswerAtLeast from now).
  static void Continued();

  // Marks the start of connecting, and its end with the connection's socket: see Interrupt.
  static void Connecting();
  static void Connected(int socket);
  // Async-signal-safe: shuts the socket down both ways, so that everything waiting on it returns;
  // while still connecting (no socket yet), ends the process with status 1.
  static void Interrupt();

 private:
  class Watchdog;
  void Heard();
  void Time(std::chrono::steady_clock::time_point now);  // times the open question from `now`
  xcb_connection_t* c_;
  xcb_screen_t* s_;
  xcb_atom_t atoms_[kAtomCount] = {};
  PixelFormat format_;
  xcb_colormap_t colormap_ = 0;
  std::size_t max_request_bytes_ = 0;
  xcb_generic_event_t* next_event_ = nullptr;  // out of xcb's queue, for the next NextEvent
  bool may_read_socket_ = false;  // the last wait saw data arrive: one event may be read for it
  std::chrono::steady_clock::time_point last_heard_;
  std::optional<unsigned int> question_;  // the sequence number of the open question
  std::unique_ptr<Watchdog> watchdog_;    // made at the first question
};

}  // namespace vcl::screen::x11
