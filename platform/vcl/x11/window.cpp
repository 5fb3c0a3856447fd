// Top-level windows.
#include "platform/vcl/x11/window.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/vcl/x11/monitors.h"
#include "platform/vcl/x11/picture.h"

namespace vcl::screen::x11 {

namespace {

// Sets the title twice: as UTF-8 for window managers that read the newer property, and as WM_NAME
// for the rest. The constructor and SetTitle both come through here. It only queues the changes
// and does not flush.
void SetText(const Connection& x, xcb_window_t w, const std::string& utf8) {
  xcb_connection_t* c = x.c();
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x.atom(kNetWmName), x.atom(kUtf8String), 8,
                      static_cast<std::uint32_t>(utf8.size()), utf8.data());
  // The STRING type means Latin-1, where a UTF-8 "é" would read as two characters. Only plain
  // ASCII, the same in both encodings, is labelled so; an empty title counts as ASCII.
  const bool ascii =
      std::all_of(utf8.begin(), utf8.end(), [](char ch) { return (ch & 0x80) == 0; });
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME,
                      ascii ? xcb_atom_t{XCB_ATOM_STRING} : x.atom(kUtf8String), 8,
                      static_cast<std::uint32_t>(utf8.size()), utf8.data());
}

// What every top-level window of ours carries: the close protocol, our pid and machine, class.
void SetCommonProperties(const Connection& x, xcb_window_t w) {
  xcb_connection_t* c = x.c();
  // With this protocol announced, a window manager asks for a close by a client message, which
  // Input is given the atoms to recognise, instead of cutting the connection.
  xcb_atom_t protocols[] = {x.atom(kWmDeleteWindow)};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x.atom(kWmProtocols), XCB_ATOM_ATOM, 32, 1,
                      protocols);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x.atom(kNetWmPid), XCB_ATOM_CARDINAL, 32, 1,
                      &pid);
  // Zeroed and filled to one byte less than its size, so strlen finds an end even if the name was
  // cut short.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x.atom(kWmClientMachine), XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(std::strlen(host)), host);
  }
  // WM_CLASS is two strings, instance and class, each with its terminator. sizeof counts both, 14
  // bytes in all; strlen would stop after the first.
  static const char kClass[] = "gurivo\0gurivo";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  // WM_HINTS: the window takes the keyboard focus, and starts in the normal state.
  constexpr std::uint32_t kInputHint = 1, kStateHint = 2, kNormalState = 1;
  // Nine words: flags, input, initial state, then the icon, position and group fields, left 0
  // because no flag announces them.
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
  // The flags say which of the words count. Position and size go under the user-specified flags,
  // which window managers commonly obey where they might override a program-specified place.
  hints[0] = kUSSize | (placed ? kUSPosition : 0) | (fixed ? kPMinSize | kPMaxSize : 0);
  hints[1] = static_cast<std::uint32_t>(at.Left);
  hints[2] = static_cast<std::uint32_t>(at.Top);
  hints[3] = width;
  hints[4] = height;
  if (fixed) {
    // Words 5 and 6 are the minimum size, 7 and 8 the maximum; equal pairs leave nothing to
    // resize.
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
  // The first word says that the functions and decorations fields are valid. What those fields
  // don't list, such as resizing or maximizing, is thereby withheld.
  const std::uint32_t hints[5] = {kFunctions | kDecorations, kFuncMove | kFuncClose,
                                  kDecorBorder | kDecorTitle | kDecorMenu, 0, 0};
  xcb_change_property(x.c(), XCB_PROP_MODE_REPLACE, w, x.atom(kMotifWmHints), x.atom(kMotifWmHints),
                      32, 5, hints);
}

}  // namespace

XWindow::XWindow(Connection& connection, const WindowSpec& wanted, std::optional<TRect> area)
    : connection_(connection) {
  xcb_connection_t* c = connection.c();
  xcb_screen_t* s = connection.screen();
  const std::int32_t w = std::max(1, wanted.width), h = std::max(1, wanted.height);
  std::int32_t x = wanted.x, y = wanted.y;
  if (wanted.centred) {
    // Whether a window manager (one that would frame it) runs, asked beside the monitors.
    const xcb_get_property_cookie_t manager = xcb_get_property(
        c, 0, s->root, connection.atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW, 0, 1);
    on_ = area ? *area : CentringArea(c, s);
    Reply<xcb_get_property_reply_t> managed(xcb_get_property_reply(c, manager, nullptr));
    managed_ = managed && managed->type == XCB_ATOM_WINDOW &&
               xcb_get_property_value_length(managed.get()) >= 4;
    x = on_.Left + (on_.Right - on_.Left - w) / 2;
    y = on_.Top + (on_.Bottom - on_.Top - h) / 2;
  }
  placement_ = TRect{x, y, x + w, y + h};
  background_ = wanted.background & 0xFFFFFF;
  pixels_ = TPixels{nullptr, w, h, w};

  id_ = xcb_generate_id(c);
  const PixelFormat& format = connection.format();
  // A visual other than the root's needs its own colormap and border pixel.
  std::uint32_t mask =
      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_BIT_GRAVITY | XCB_CW_EVENT_MASK;
  if (connection.colormap() != 0) mask |= XCB_CW_COLORMAP;
  const std::uint32_t values[] = {
      format.Pixel(wanted.background & 0xFFFFFF), 0, XCB_GRAVITY_NORTH_WEST,
      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
          XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
          XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
          XCB_EVENT_MASK_PROPERTY_CHANGE,
      connection.colormap()};
  xcb_create_window(c, format.visual().depth, id_, s->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    format.visual().id, mask, values);
  SetCommonProperties(connection, id_);
  SetText(connection, id_, wanted.title);
  placed_ = wanted.place || wanted.centred;
  fixed_ = wanted.fixed_size;
  SetSizeHints(c, id_, placement_, fixed_, placed_);
  if (wanted.centred) {
    // The frame is centred, not the window in it: the window manager is asked now what its frame
    // will add, and the answer is looked at when the window is shown (and taken when it comes
    // later).
    centre_on_ = on_;
    xcb_client_message_event_t ask{};
    ask.response_type = XCB_CLIENT_MESSAGE;
    ask.format = 32;
    ask.window = id_;
    ask.type = connection.atom(kNetRequestFrameExtents);
    xcb_send_event(c, 0, s->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ask));
  }
  if (wanted.dialog) SetDialogFrame(connection, id_);
  All().push_back(this);
  // The server's copy of the window's contents: what an exposure is answered from.
  picture_ = std::make_unique<XPicture>(connection, w, h);
  picture_->Fill(TRect{0, 0, w, h}, background_);
}

XWindow::~XWindow() {
  std::erase(All(), this);
  xcb_connection_t* c = connection_.c();
  if (connection_.Lost()) return;
  picture_.reset();
  xcb_destroy_window(c, id_);
  xcb_flush(c);
}

TPixels& XWindow::Image() {
  if (memory_.empty()) {
    memory_.assign(
        static_cast<std::size_t>(pixels_.width) * static_cast<std::size_t>(pixels_.height),
        background_);
    pixels_.bits = memory_.data();
  }
  return pixels_;
}

Picture* XWindow::Contents() {
  return picture_.get();
}

void XWindow::SetTitle(const std::string& utf8) {
  SetText(connection_, id_, utf8);
}

void XWindow::Show() {
  // A window manager that answered the question about its frame has said by now.
  if (centre_on_ && managed_) {
    // Four 32-bit values at most: left, right, top, bottom. This waits for the server, so the move
    // is sent before the map request and the window does not appear in one place and jump.
    xcb_get_property_cookie_t asked = xcb_get_property(
        connection_.c(), 0, id_, connection_.atom(kNetFrameExtents), XCB_ATOM_CARDINAL, 0, 4);
    Reply<xcb_get_property_reply_t> extents(
        xcb_get_property_reply(connection_.c(), asked, nullptr));
    // If the extents are not set yet, CentreFrame leaves `centre_on_` as it is, and Notice can
    // still finish the job later.
    if (extents) CentreFrame(*extents);
  }
  if (connection_.colormap() != 0 && !installed_) InstallColormapWithoutManager();
  xcb_map_window(connection_.c(), id_);
  xcb_flush(connection_.c());
}

void XWindow::Hide() {
  xcb_unmap_window(connection_.c(), id_);
  xcb_flush(connection_.c());
}

// A window manager installs a window's own colormap when the window has the focus; with none on
// the screen, the window does so itself, or its pixels would show through the root's colormap.
void XWindow::InstallColormapWithoutManager() {
  // Set before asking, so this is tried once for a window, whatever the answers.
  installed_ = true;
  xcb_connection_t* c = connection_.c();
  int index = 0;
  // Finds the screen's number by its root window; a window manager owns the selection named after
  // it, WM_S0 for the first screen.
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it)) {
    if (it.data->root == connection_.screen()->root) break;
    ++index;
  }
  const std::string name = "WM_S" + std::to_string(index);
  // Asks only for an existing atom. If nobody has made the name, nobody owns the selection. A
  // failed reply ends the same way, with the colormap installed.
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
  xcb_window_t owner = 0;
  if (atom && atom->atom != XCB_ATOM_NONE) {
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
    if (r) owner = r->owner;
  }
  if (owner == 0) xcb_install_colormap(c, connection_.colormap());
}

// Moves the window so that its frame is centred, at most once. Both Show and FrameExtentsChanged
// come here. Unusable extents return with `centre_on_` untouched, so a later answer still counts.
void XWindow::CentreFrame(const xcb_get_property_reply_t& extents) {
  if (extents.type != XCB_ATOM_CARDINAL || extents.format != 32 ||
      xcb_get_property_value_length(&extents) < 16 || !centre_on_) {
    return;
  }
  const auto* e = static_cast<const std::uint32_t*>(xcb_get_property_value(&extents));
  // Widened to 64 bits so that the sums below cannot wrap for large values.
  const std::int64_t left = e[0], right = e[1], top = e[2], bottom = e[3];
  if (left + right > 1000 || top + bottom > 1000) return;  // not a frame
  const TRect on = *centre_on_;
  centre_on_.reset();  // once: later changes are the user's or the theme's
  const std::int32_t w = pixels_.width, h = pixels_.height;
  // With extents 2, 2, 30, 2 (left, right, top, bottom), a 400 x 300 window has a 404 x 332 frame.
  // On a 1920 x 1080 monitor its corner goes to 758, 374 and the window itself to 760, 404;
  // without the frame y would have been 390.
  const auto frame_w = static_cast<std::int32_t>(w + left + right);
  const auto frame_h = static_cast<std::int32_t>(h + top + bottom);
  // The frame's top-left: where a window manager puts it for a window of north-west gravity.
  const std::int32_t x = on.Left + (on.Right - on.Left - frame_w) / 2;
  const std::int32_t y = on.Top + (on.Bottom - on.Top - frame_h) / 2;
  // `placement_` is the window inside the frame, whereas the hints and the move below give the
  // frame's corner with the window's own size.
  placement_ =
      TRect{x + static_cast<std::int32_t>(left), y + static_cast<std::int32_t>(top),
            x + static_cast<std::int32_t>(left) + w, y + static_cast<std::int32_t>(top) + h};
  SetSizeHints(connection_.c(), id_, TRect{x, y, x + w, y + h}, fixed_, placed_);
  const std::uint32_t at[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  xcb_configure_window(connection_.c(), id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
  xcb_flush(connection_.c());
}

// Handles the answer that came after Show, or before it. Once the frame has been centred this
// returns without asking the server.
void XWindow::FrameExtentsChanged() {
  if (!centre_on_) return;
  xcb_get_property_cookie_t asked = xcb_get_property(
      connection_.c(), 0, id_, connection_.atom(kNetFrameExtents), XCB_ATOM_CARDINAL, 0, 4);
  Reply<xcb_get_property_reply_t> extents(xcb_get_property_reply(connection_.c(), asked, nullptr));
  if (extents) CentreFrame(*extents);
}

std::vector<XWindow*>& XWindow::All() {
  // Made on first use and shared by the windows of every connection. The pointers do not own, and
  // there is no lock.
  static std::vector<XWindow*> all;
  return all;
}

// Sees each event before the input translation does, and acts only on new frame extents. The mask
// drops the bit that marks events sent by another client.
void XWindow::Notice(const Connection& connection, const xcb_generic_event_t& e) {
  if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return;
  const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
  if (p.atom != connection.atom(kNetFrameExtents) || p.state != XCB_PROPERTY_NEW_VALUE) return;
  // Nothing called from here adds or removes windows, which would invalidate the loop.
  for (XWindow* w : All()) {
    if (w->id_ == p.window) w->FrameExtentsChanged();
  }
}

void XWindow::Exposed(const TRect& area) {
  if (!memory_.empty() && !uploaded_) {
    // The first exposure of a window shown from its image: the image goes to the server's copy,
    // all of it, once. Whatever was presented before went nowhere.
    uploaded_ = true;
    picture_->Put(TRect{0, 0, pixels_.width, pixels_.height}, pixels_, 0, 0);
  }
  picture_->CopyTo(id_, area);
  xcb_flush(connection_.c());
}

void XWindow::Present(std::span<const TRect> areas) {
  if (!memory_.empty()) {
    if (!uploaded_) return;
    for (const TRect& a : areas) picture_->Put(a, pixels_, 0, 0);
  }
  for (const TRect& a : areas) picture_->CopyTo(id_, a);
  xcb_flush(connection_.c());
}

}  // namespace vcl::screen::x11
