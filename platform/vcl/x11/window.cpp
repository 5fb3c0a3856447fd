// Top-level windows.
#include "platform/vcl/x11/window.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace vcl::screen::x11 {

namespace {

void SetText(const Connection& x, xcb_window_t w, const std::string& utf8) {
  xcb_connection_t* c = x.c();
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x.atom(kNetWmName), x.atom(kUtf8String), 8,
                      static_cast<std::uint32_t>(utf8.size()), utf8.data());
  const bool ascii =
      std::all_of(utf8.begin(), utf8.end(), [](char ch) { return (ch & 0x80) == 0; });
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME,
                      ascii ? xcb_atom_t{XCB_ATOM_STRING} : x.atom(kUtf8String), 8,
                      static_cast<std::uint32_t>(utf8.size()), utf8.data());
}

// What every top-level window of ours carries: the close protocol, our pid and machine, class.
void SetCommonProperties(const Connection& x, xcb_window_t w) {
  xcb_connection_t* c = x.c();
  xcb_atom_t protocols[] = {x.atom(kWmDeleteWindow)};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x.atom(kWmProtocols), XCB_ATOM_ATOM, 32, 1,
                      protocols);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x.atom(kNetWmPid), XCB_ATOM_CARDINAL, 32, 1,
                      &pid);
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x.atom(kWmClientMachine), XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(std::strlen(host)), host);
  }
  static const char kClass[] = "gurivo\0gurivo";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  // WM_HINTS: the window takes the keyboard focus, and starts in the normal state.
  constexpr std::uint32_t kInputHint = 1, kStateHint = 2, kNormalState = 1;
  const std::uint32_t hints[9] = {kInputHint | kStateHint, 1, kNormalState, 0, 0, 0, 0, 0, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                      hints);
}

// WM_NORMAL_HINTS: fixed size (min = max) and, when asked, the position the window was placed at,
// both as the program's own choice.
void SetSizeHints(xcb_connection_t* c, xcb_window_t w, const TRect& at, bool fixed, bool placed) {
  constexpr std::uint32_t kUSPosition = 1, kUSSize = 2, kPMinSize = 16, kPMaxSize = 32;
  const std::uint32_t width = static_cast<std::uint32_t>(at.Right - at.Left);
  const std::uint32_t height = static_cast<std::uint32_t>(at.Bottom - at.Top);
  std::uint32_t hints[18] = {};
  hints[0] = kUSSize | (placed ? kUSPosition : 0) | (fixed ? kPMinSize | kPMaxSize : 0);
  hints[1] = static_cast<std::uint32_t>(at.Left);
  hints[2] = static_cast<std::uint32_t>(at.Top);
  hints[3] = width;
  hints[4] = height;
  if (fixed) {
    hints[5] = hints[7] = width;
    hints[6] = hints[8] = height;
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                      32, 18, hints);
}

// Motif window-manager hints of a dialog frame: move and close only; border, title and menu.
void SetDialogFrame(const Connection& x, xcb_window_t w) {
  constexpr std::uint32_t kFunctions = 1, kDecorations = 2;
  constexpr std::uint32_t kFuncMove = 4, kFuncClose = 32;
  constexpr std::uint32_t kDecorBorder = 2, kDecorTitle = 8, kDecorMenu = 16;
  const std::uint32_t hints[5] = {kFunctions | kDecorations, kFuncMove | kFuncClose,
                                  kDecorBorder | kDecorTitle | kDecorMenu, 0, 0};
  xcb_change_property(x.c(), XCB_PROP_MODE_REPLACE, w, x.atom(kMotifWmHints), x.atom(kMotifWmHints),
                      32, 5, hints);
}

}  // namespace

XWindow::XWindow(Connection& connection, const WindowSpec& wanted) : connection_(connection) {
  xcb_connection_t* c = connection.c();
  xcb_screen_t* s = connection.screen();
  const std::int32_t w = std::max(1, wanted.width), h = std::max(1, wanted.height);
  std::int32_t x = wanted.x, y = wanted.y;
  if (wanted.centred) {
    x = (s->width_in_pixels - w) / 2;
    y = (s->height_in_pixels - h) / 2;
  }
  placement_ = TRect{x, y, x + w, y + h};
  memory_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h),
                 wanted.background & 0xFFFFFF);
  pixels_ = TPixels{memory_.data(), w, h, w};

  id_ = xcb_generate_id(c);
  const std::uint32_t values[] = {wanted.background & 0xFFFFFF, XCB_GRAVITY_NORTH_WEST,
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                      XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id_, s->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_BIT_GRAVITY | XCB_CW_EVENT_MASK, values);
  SetCommonProperties(connection, id_);
  SetText(connection, id_, wanted.title);
  SetSizeHints(c, id_, placement_, wanted.fixed_size, wanted.place || wanted.centred);
  if (wanted.dialog) SetDialogFrame(connection, id_);
  gc_ = xcb_generate_id(c);
  const std::uint32_t gc_values[] = {0};
  xcb_create_gc(c, gc_, id_, XCB_GC_GRAPHICS_EXPOSURES, gc_values);
}

XWindow::~XWindow() {
  xcb_connection_t* c = connection_.c();
  if (connection_.Lost()) return;
  xcb_free_gc(c, gc_);
  xcb_destroy_window(c, id_);
  xcb_flush(c);
}

void XWindow::SetTitle(const std::string& utf8) {
  SetText(connection_, id_, utf8);
}

void XWindow::Show() {
  xcb_map_window(connection_.c(), id_);
  // Window managers may ignore the position of the create request; it is asked again here.
  const std::uint32_t at[] = {static_cast<std::uint32_t>(placement_.Left),
                              static_cast<std::uint32_t>(placement_.Top)};
  xcb_configure_window(connection_.c(), id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
  xcb_flush(connection_.c());
}

void XWindow::Hide() {
  xcb_unmap_window(connection_.c(), id_);
  xcb_flush(connection_.c());
}

void XWindow::Present(std::span<const TRect> areas) {
  xcb_connection_t* c = connection_.c();
  const std::uint8_t depth = connection_.screen()->root_depth;
  // Rows per request within the server's limit (the request header takes 24 bytes).
  const std::size_t max = connection_.max_request_bytes();
  const std::size_t limit = max > 64 ? max - 32 : 0;
  bool sent = false;
  for (const TRect& a : areas) {
    const std::int32_t l = std::clamp(a.Left, 0, pixels_.width);
    const std::int32_t r = std::clamp(a.Right, l, pixels_.width);
    const std::int32_t t = std::clamp(a.Top, 0, pixels_.height);
    const std::int32_t b = std::clamp(a.Bottom, t, pixels_.height);
    const std::int32_t w = r - l;
    if (w == 0 || b == t) continue;
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    const std::int32_t rows_per =
        static_cast<std::int32_t>(std::max<std::size_t>(1, limit / row_bytes));
    for (std::int32_t y = t; y < b; y += rows_per) {
      const std::int32_t n = std::min(rows_per, b - y);
      const std::uint8_t* data;
      if (w == pixels_.width) {
        data = reinterpret_cast<const std::uint8_t*>(pixels_.Row(y));
      } else {
        staging_.resize(row_bytes * static_cast<std::size_t>(n));
        for (std::int32_t i = 0; i < n; ++i) {
          std::memcpy(staging_.data() + row_bytes * static_cast<std::size_t>(i),
                      pixels_.Row(y + i) + l, row_bytes);
        }
        data = staging_.data();
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id_, gc_, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(n), static_cast<std::int16_t>(l),
                    static_cast<std::int16_t>(y), 0, depth,
                    static_cast<std::uint32_t>(row_bytes * static_cast<std::size_t>(n)), data);
      sent = true;
    }
  }
  if (sent) xcb_flush(c);
}

}  // namespace vcl::screen::x11
