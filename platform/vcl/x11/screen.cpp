// The window room on an X server, through xcb: the screen.h contract over the connection, the
// input translation, the windows and the error box of this folder.
#include <xcb/xcb.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/vcl/screen_backends.h"
#include "platform/vcl/x11/box.h"
#include "platform/vcl/x11/connection.h"
#include "platform/vcl/x11/input.h"
#include "platform/vcl/x11/monitors.h"
#include "platform/vcl/x11/picture.h"
#include "platform/vcl/x11/pixel_format.h"
#include "platform/vcl/x11/window.h"

namespace vcl::screen {

namespace {

using x11::Connection;

class XScreen final : public Screen {
 public:
  XScreen(xcb_connection_t* c, xcb_screen_t* s, const x11::PixelFormat& format,
          xcb_colormap_t colormap)
      : x_(c, s, format, colormap),
        input_(x_.atom(x11::kWmProtocols), x_.atom(x11::kWmDeleteWindow), x11::ServerKeyboard(c)) {}

  std::unique_ptr<Window> CreateWindow(const WindowSpec& wanted) override {
    return std::make_unique<x11::XWindow>(x_, wanted);
  }
  std::unique_ptr<Picture> CreatePicture(std::int32_t width, std::int32_t height) override {
    if (x_.Lost()) return nullptr;
    return std::make_unique<x11::XPicture>(x_, width, height);
  }

  bool NextEvent(Event& out) override {
    while (true) {
      if (!posted_.empty()) {
        out = posted_.front();
        posted_.pop_front();
        return true;
      }
      x11::Reply<xcb_generic_event_t> e = x_.NextEvent();
      if (!e) return false;
      x11::XWindow::Notice(x_, *e);
      const xcb_generic_event_t* next =
          (e->response_type & 0x7F) == XCB_KEY_RELEASE ? x_.Peek() : nullptr;
      if (input_.Translate(*e, next, out)) return true;
    }
  }

  void Wait(int timeout_ms, int wake_fd, bool for_events) override {
    if (!posted_.empty()) return;
    x_.Wait(timeout_ms, wake_fd, for_events);
  }

  bool Lost() const override { return x_.Lost(); }
  bool Silent() const override { return x_.Silent(); }
  void ExpectAnswers(bool expected) override { x_.ExpectAnswers(expected); }
  void Post(const Event& event) override { posted_.push_back(event); }
  std::int32_t Width() const override { return x_.screen()->width_in_pixels; }
  std::int32_t Height() const override { return x_.screen()->height_in_pixels; }

  bool MessageBox(const std::string& title, const std::string& text, int wake_fd) override {
    std::vector<Event> kept;  // other windows' expose and close events, for after the box
    const bool shown = x11::RunMessageBox(x_, input_, title, text, wake_fd, kept);
    for (const Event& ev : kept) posted_.push_back(ev);
    return shown;
  }

 private:
  Connection x_;
  x11::Input input_;
  std::deque<Event> posted_;
};

}  // namespace

void InterruptX11() {
  Connection::Interrupt();
}

void ContinuedX11() {
  Connection::Continued();
}

std::unique_ptr<Screen> OpenX11(std::string* error) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start-up; nothing sets the environment
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    *error = "DISPLAY is not set";
    return nullptr;
  }
  int number = 0;
  // An ending signal while the server has not answered the connection setup ends the process.
  Connection::Connecting();
  xcb_connection_t* c = xcb_connect(nullptr, &number);
  Connection::Connected(xcb_connection_has_error(c) != 0 ? -1 : xcb_get_file_descriptor(c));
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    *error = "cannot connect to the X server " + std::string(display);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && it.rem > 0; ++i) xcb_screen_next(&it);
  xcb_screen_t* s = it.rem > 0 ? it.data : nullptr;
  // Windows go on a TrueColor or DirectColor visual of any depth; their pixels are converted to
  // it as they are sent.
  std::string why;
  const std::optional<x11::VisualInfo> visual =
      s != nullptr ? x11::ChooseVisual(x11::VisualsOf(xcb_get_setup(c), s), s->root_visual, &why)
                   : std::nullopt;
  if (!visual) {
    Connection::Connected(-1);
    xcb_disconnect(c);
    *error = "the X server " + std::string(display) + " " +
             (s != nullptr ? why : "has no screen " + std::to_string(number));
    return nullptr;
  }
  // Monitors are asked for when the first window is placed; the extension's reply comes meanwhile.
  xcb_prefetch_extension_data(c, x11::RandrExtension());
  const x11::PixelFormat format(*visual,
                                xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST);
  return std::make_unique<XScreen>(c, s, format, x11::MakeColormap(c, s, *visual));
}

}  // namespace vcl::screen
