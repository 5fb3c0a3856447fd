// The X connection and its event queue.
#include "platform/vcl/x11/connection.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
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
                                            "_NET_REQUEST_FRAME_EXTENTS"};
}  // namespace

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
}

Connection::~Connection() {
  std::free(held_);
  xcb_disconnect(c_);
}

Connection::Woken Connection::Wait(int timeout_ms, int wake_fd) {
  readable_ = false;
  if (Lost()) return Woken::kFailed;
  // Flushing first: a flush may itself read events into xcb's queue, which the poll below would
  // not see.
  xcb_flush(c_);
  if (held_ == nullptr) held_ = xcb_poll_for_queued_event(c_);
  if (held_ != nullptr) return Woken::kEvents;
  if (Lost()) return Woken::kFailed;
  pollfd p[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (r < 0) return errno == EINTR ? Woken::kTimeout : Woken::kFailed;
  readable_ = r > 0 && p[0].revents != 0;
  if (wake_fd >= 0 && p[1].revents != 0) return Woken::kWakeFd;
  if (readable_) return Woken::kEvents;
  return Woken::kTimeout;
}

Reply<xcb_generic_event_t> Connection::Take() {
  if (held_ != nullptr) return Reply<xcb_generic_event_t>(std::exchange(held_, nullptr));
  if (readable_) {
    readable_ = false;
    return Reply<xcb_generic_event_t>(xcb_poll_for_event(c_));
  }
  return Reply<xcb_generic_event_t>(xcb_poll_for_queued_event(c_));
}

const xcb_generic_event_t* Connection::Peek() {
  if (held_ == nullptr) held_ = xcb_poll_for_queued_event(c_);
  if (held_ == nullptr && readable_) {
    readable_ = false;
    held_ = xcb_poll_for_event(c_);
  }
  return held_;
}

}  // namespace vcl::screen::x11
