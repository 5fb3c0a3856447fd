// The window room on an X server, through xcb: one connection, top-level windows showing an image
// kept in memory (sent with PutImage, only the areas asked for), their input events, and the
// error box, drawn with an outline font fontconfig finds or else with the server's core fonts.
// Nothing here waits for the server once the windows exist: a broken connection is seen through
// xcb_connection_has_error, never by a handler that exits.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/vcl/message_box.h"
#include "platform/vcl/screen_backends.h"

namespace vcl::screen {

namespace {

// Connects windows kept as pixel arrays to an X server. OpenX11 accepts only a screen whose pixel
// format matches those arrays and hands the connection to an XScreen; each XWindow refers back to
// it, so the screen must outlive its windows. Drawing goes from Image through Present to the
// server. Input comes the other way: Wait notes that data has arrived, Take fetches a raw event,
// and Translate turns it into an Event for NextEvent or drops it. MessageBox runs its own loop
// over the same steps and shares held_ and readable_ with the main one.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

enum AtomIndex {
  kWmProtocols,
  kWmDeleteWindow,
  kNetWmName,
  kUtf8String,
  kNetWmPid,
  kMotifWmHints,
  kNetWmWindowType,
  kNetWmWindowTypeDialog,
  kWmClientMachine,
  kAtomCount
};
// Same order as AtomIndex: the index picks both the name to ask for and the slot in atoms_, so an
// entry added to one list must be added to the other at the same place.
const char* const kAtomNames[kAtomCount] = {
    "WM_PROTOCOLS",     "WM_DELETE_WINDOW", "_NET_WM_NAME",        "UTF8_STRING",
    "_NET_WM_PID",      "_MOTIF_WM_HINTS",  "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG",
    "WM_CLIENT_MACHINE"};

class XScreen;

class XWindow final : public Window {
 public:
  XWindow(XScreen& screen, const WindowSpec& wanted);
  ~XWindow() override;
  std::uint32_t Id() const override { return id_; }
  TPixels& Image() override { return pixels_; }
  void SetTitle(const std::string& utf8) override;
  void Show() override;
  void Hide() override;
  void Present(std::span<const TRect> areas) override;
  TRect Placement() const override { return placement_; }

 private:
  XScreen& screen_;
  xcb_window_t id_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::vector<std::uint32_t> memory_;
  TPixels pixels_;
  TRect placement_;
  std::vector<std::uint8_t> staging_;
};

// Owns the connection. Nothing here is locked: Post, NextEvent and Wait belong on one thread, and
// another thread ends a wait through wake_fd.
class XScreen final : public Screen {
 public:
  XScreen(xcb_connection_t* c, xcb_screen_t* s) : c_(c), s_(s) {
    xcb_intern_atom_cookie_t cookies[kAtomCount];
    // The requests all go out before the first reply is awaited, so the nine names do not cost a
    // round trip each.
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
  ~XScreen() override { xcb_disconnect(c_); }

  std::unique_ptr<Window> CreateWindow(const WindowSpec& wanted) override {
    return std::make_unique<XWindow>(*this, wanted);
  }

  // Posted events come before anything from the server. Events that Translate drops are skipped
  // here, so false means nothing is left for now, not that one event was ignored.
  bool NextEvent(Event& out) override {
    while (true) {
      if (!posted_.empty()) {
        out = posted_.front();
        posted_.pop_front();
        return true;
      }
      xcb_generic_event_t* e = Take();
      if (e == nullptr) return false;
      const bool kept = Translate(e, out);
      std::free(e);
      if (kept) return true;
    }
  }

  void Wait(int timeout_ms, int wake_fd) override {
    readable_ = false;
    if (!posted_.empty() || Lost()) return;
    // An event may already sit in xcb's queue, read in along with some reply; the socket would
    // then stay silent and poll would sleep on it. It is parked in held_ for Take.
    if (held_ == nullptr) held_ = xcb_poll_for_queued_event(c_);
    if (held_ != nullptr) return;
    // Requests still buffered must leave before sleeping, or the server never acts on them and the
    // events they would cause never come.
    xcb_flush(c_);
    pollfd p[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
    // Errors and hang-ups count too: the read they allow is what makes xcb notice a broken
    // connection and Lost turn true.
    readable_ = r > 0 && (p[0].revents != 0);
  }

  bool Lost() const override { return xcb_connection_has_error(c_) != 0; }
  void Post(const Event& event) override { posted_.push_back(event); }
  std::int32_t Width() const override { return s_->width_in_pixels; }
  std::int32_t Height() const override { return s_->height_in_pixels; }
  bool MessageBox(const std::string& title, const std::string& text, int wake_fd) override;

  xcb_connection_t* c() const { return c_; }
  xcb_screen_t* screen() const { return s_; }
  xcb_atom_t atom(AtomIndex i) const { return atoms_[i]; }
  std::size_t max_request_bytes() const { return max_request_bytes_; }

  void SetText(xcb_window_t w, const std::string& utf8) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_[kNetWmName], atoms_[kUtf8String], 8,
                        static_cast<std::uint32_t>(utf8.size()), utf8.data());
    // WM_NAME serves window managers that do not know _NET_WM_NAME. Its STRING type means Latin-1,
    // so UTF-8 bytes may carry that type only while they are plain ASCII.
    const bool ascii =
        std::all_of(utf8.begin(), utf8.end(), [](char ch) { return (ch & 0x80) == 0; });
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME,
                        ascii ? xcb_atom_t{XCB_ATOM_STRING} : atoms_[kUtf8String], 8,
                        static_cast<std::uint32_t>(utf8.size()), utf8.data());
  }

  // What every top-level window of ours carries: the close protocol, our pid and machine, class.
  void SetCommonProperties(xcb_window_t w) {
    xcb_atom_t protocols[] = {atoms_[kWmDeleteWindow]};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_[kWmProtocols], XCB_ATOM_ATOM, 32, 1,
                        protocols);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_[kNetWmPid], XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    // Zeroed, and one byte longer than gethostname may fill, so the name is terminated even when
    // cut short. The pid above means something only together with this machine name.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_[kWmClientMachine], XCB_ATOM_STRING,
                          8, static_cast<std::uint32_t>(std::strlen(host)), host);
    }
    // Instance name and class name, each with its own zero byte; sizeof counts the literal's final
    // zero too, giving 14 bytes.
    static const char kClass[] = "gurivo\0gurivo";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kClass, kClass);
    // WM_HINTS: the window takes the keyboard focus, and starts in the normal state.
    constexpr std::uint32_t kInputHint = 1, kStateHint = 2, kNormalState = 1;
    const std::uint32_t hints[9] = {kInputHint | kStateHint, 1, kNormalState, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                        hints);
  }

  // WM_NORMAL_HINTS: fixed size (min = max) and, when asked, the position the window was placed
  // at, both as the program's own choice.
  void SetSizeHints(xcb_window_t w, const TRect& at, bool fixed, bool placed) {
    constexpr std::uint32_t kUSPosition = 1, kUSSize = 2, kPMinSize = 16, kPMaxSize = 32;
    const std::uint32_t width = static_cast<std::uint32_t>(at.Right - at.Left);
    const std::uint32_t height = static_cast<std::uint32_t>(at.Bottom - at.Top);
    // The words are flags, x, y, width, height, minimum size, maximum size and fields left at
    // zero. A fixed, placed 300 x 200 window at 362, 284 gets flags 1 + 2 + 16 + 32 = 51 and 300,
    // 200 in both limits.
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
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  }

  // Motif window-manager hints of a dialog frame: move and close only; border, title and menu.
  void SetDialogFrame(xcb_window_t w) {
    constexpr std::uint32_t kFunctions = 1, kDecorations = 2;
    constexpr std::uint32_t kFuncMove = 4, kFuncClose = 32;
    constexpr std::uint32_t kDecorBorder = 2, kDecorTitle = 8, kDecorMenu = 16;
    // Flags, functions, decorations, input mode and status, here 3, 36, 26, 0, 0; the flags say
    // that the functions and decorations words are valid.
    const std::uint32_t hints[5] = {kFunctions | kDecorations, kFuncMove | kFuncClose,
                                    kDecorBorder | kDecorTitle | kDecorMenu, 0, 0};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_[kMotifWmHints], atoms_[kMotifWmHints],
                        32, 5, hints);
  }

  // The next event from xcb: one held back, one already queued, or, only when the last wait saw
  // data arrive, one read from the connection.
  xcb_generic_event_t* Take() {
    if (held_ != nullptr) return std::exchange(held_, nullptr);
    // One wait allows one read. Later calls only drain what that read queued, so NextEvent comes
    // to an end even while the server keeps sending.
    if (readable_) {
      readable_ = false;
      return xcb_poll_for_event(c_);
    }
    return xcb_poll_for_queued_event(c_);
  }

  // The keysym of a key at its base level; the keypad's second level when Num Lock is on is left
  // to the key mapping, which is told the Num Lock state.
  std::uint32_t KeysymOf(xcb_keycode_t code) {
    if (keymap_.empty()) LoadKeymap();
    // With a first keycode of 8 and 7 keysyms per key, keycode 38 starts at (38 - 8) * 7 = 210. A
    // keycode below the first wraps, so the next line tests for it before indexing; a mapping that
    // failed to load gives 0.
    const std::size_t at = (std::size_t{code} - min_keycode_) * keysyms_per_code_;
    return code >= min_keycode_ && at < keymap_.size() ? keymap_[at] : 0;
  }
  static std::uint32_t State(std::uint16_t x_state) {
    return x_state & (kShift | kControl | kAlt | kButton1 | kButton2 | kButton3);
  }
  // With the Num Lock bit, which is looked up at the first key (two round trips kept off the
  // start) and again after the keyboard mapping changes.
  std::uint32_t KeyState(std::uint16_t x_state) {
    if (!num_lock_known_) {
      num_lock_mask_ = NumLockMask();
      num_lock_known_ = true;
    }
    std::uint32_t s = State(x_state);
    if (num_lock_mask_ != 0 && (x_state & num_lock_mask_) != 0) s |= kNumLock;
    return s;
  }

 private:
  // The server's keyboard mapping: keysyms by keycode, keysyms_per_code_ to a key.
  void LoadKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_keycode_ = setup->min_keycode;
    const std::uint8_t count =
        static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr));
    if (!map) return;
    keysyms_per_code_ = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
  }

  // The modifier bit the keymap gives Num Lock (usually Mod2).
  std::uint16_t NumLockMask() {
    if (keymap_.empty()) LoadKeymap();
    if (keysyms_per_code_ == 0) return 0;
    Reply<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
    if (!map) return 0;
    const xcb_keycode_t* mods = xcb_get_modifier_mapping_keycodes(map.get());
    const int per = map->keycodes_per_modifier;
    // Eight modifiers in X's order, Shift, Lock, Control, Mod1 to Mod5, with `per` keycodes each
    // and unused slots zero. If the Num Lock key stands in the fifth row, m is 4 and the result 1
    // << 4 = 16, Mod2.
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < per; ++k) {
        const xcb_keycode_t code = mods[m * per + k];
        if (code < min_keycode_) continue;
        const std::size_t first = (std::size_t{code} - min_keycode_) * keysyms_per_code_;
        for (std::size_t i = first; i < first + keysyms_per_code_ && i < keymap_.size(); ++i) {
          if (keymap_[i] == XK_Num_Lock) return static_cast<std::uint16_t>(1u << m);
        }
      }
    }
    return 0;
  }

  // Returns false for an event the caller should skip, and leaves freeing e to the caller. The
  // mask 0x7F removes the bit X sets on events sent by a client, without which a window manager's
  // close message would not match. Type 0, the error of an unchecked request, falls to the default
  // case and is dropped.
  bool Translate(xcb_generic_event_t* e, Event& out) {
    out = Event{};
    switch (e->response_type & 0x7F) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        if ((e->response_type & 0x7F) == XCB_KEY_RELEASE && IsRepeat(*k)) return false;
        out.kind =
            (e->response_type & 0x7F) == XCB_KEY_PRESS ? Event::Kind::KeyDown : Event::Kind::KeyUp;
        out.window = k->event;
        out.keysym = KeysymOf(k->detail);
        out.state = KeyState(k->state);
        out.time = k->time;
        return true;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        out.kind = (e->response_type & 0x7F) == XCB_BUTTON_PRESS ? Event::Kind::ButtonDown
                                                                 : Event::Kind::ButtonUp;
        out.window = b->event;
        out.button = b->detail;
        out.x = b->event_x;
        out.y = b->event_y;
        out.state = State(b->state);
        out.time = b->time;
        return true;
      }
      case XCB_MOTION_NOTIFY: {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
        out.kind = Event::Kind::Motion;
        out.window = m->event;
        out.x = m->event_x;
        out.y = m->event_y;
        out.state = State(m->state);
        out.time = m->time;
        return true;
      }
      case XCB_EXPOSE: {
        auto* x = reinterpret_cast<xcb_expose_event_t*>(e);
        out.kind = Event::Kind::Expose;
        out.window = x->window;
        out.area = TRect{x->x, x->y, x->x + x->width, x->y + x->height};
        return true;
      }
      case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        // WM_PROTOCOLS carries several messages, told apart by the first data word. A Close only
        // reports the request; the window stays until its owner destroys it.
        if (m->type != atoms_[kWmProtocols] || m->format != 32 ||
            m->data.data32[0] != atoms_[kWmDeleteWindow]) {
          return false;
        }
        out.kind = Event::Kind::Close;
        out.window = m->window;
        return true;
      }
      case XCB_MAPPING_NOTIFY: {
        auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(e);
        if (m->request == XCB_MAPPING_KEYBOARD || m->request == XCB_MAPPING_MODIFIER) {
          // The next key event loads both again, so no round trip happens here.
          keymap_.clear();
          num_lock_known_ = false;
        }
        return false;
      }
      default:
        return false;
    }
  }

  // The server reports an auto-repeat as a release and a press with the same time; the release is
  // dropped so that repeats arrive as further key-downs only.
  bool IsRepeat(const xcb_key_release_event_t& release) {
    // Looks one event ahead without waiting, and leaves what it finds in held_ for the next Take.
    // A release of keycode 38 at time 5000 followed by a press of 38 at 5000 in the same window is
    // a repeat; with nothing there yet, the release counts as real.
    if (held_ == nullptr) held_ = xcb_poll_for_queued_event(c_);
    if (held_ == nullptr && readable_) {
      readable_ = false;
      held_ = xcb_poll_for_event(c_);
    }
    if (held_ == nullptr || (held_->response_type & 0x7F) != XCB_KEY_PRESS) return false;
    auto* next = reinterpret_cast<xcb_key_press_event_t*>(held_);
    return next->detail == release.detail && next->time == release.time &&
           next->event == release.event;
  }

  xcb_connection_t* c_;
  xcb_screen_t* s_;
  xcb_atom_t atoms_[kAtomCount] = {};
  std::vector<xcb_keysym_t> keymap_;
  xcb_keycode_t min_keycode_ = 0;
  std::uint8_t keysyms_per_code_ = 0;
  std::uint16_t num_lock_mask_ = 0;
  bool num_lock_known_ = false;
  std::size_t max_request_bytes_ = 0;
  std::deque<Event> posted_;
  // Taken from xcb but not yet handed out. Take must return it before anything else, or events
  // would change order; whoever receives it frees it.
  xcb_generic_event_t* held_ = nullptr;
  bool readable_ = false;
};

// The properties are set here, before Show maps the window, because a window manager reads them
// when it takes the window over.
XWindow::XWindow(XScreen& screen, const WindowSpec& wanted) : screen_(screen) {
  xcb_connection_t* c = screen.c();
  xcb_screen_t* s = screen.screen();
  // X refuses a window with a side of zero, hence the minimum of 1.
  const std::int32_t w = std::max(1, wanted.width), h = std::max(1, wanted.height);
  std::int32_t x = wanted.x, y = wanted.y;
  if (wanted.centred) {
    // A 300 x 200 window on a 1024 x 768 screen lands at 362, 284; one wider than the screen gets
    // a negative x and hangs over both sides evenly.
    x = (s->width_in_pixels - w) / 2;
    y = (s->height_in_pixels - h) / 2;
  }
  placement_ = TRect{x, y, x + w, y + h};
  memory_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h),
                 wanted.background & 0xFFFFFF);
  // Points into memory_, which therefore must keep its size for the life of the window. The row
  // step equals the width, which Present relies on.
  pixels_ = TPixels{memory_.data(), w, h, w};

  id_ = xcb_generate_id(c);
  // Values must follow the order of the mask bits: background pixel, bit gravity, event mask. The
  // gravity keeps the contents at the top left if the size changes, instead of having them
  // discarded.
  const std::uint32_t values[] = {wanted.background & 0xFFFFFF, XCB_GRAVITY_NORTH_WEST,
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE |
                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id_, s->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_BIT_GRAVITY | XCB_CW_EVENT_MASK, values);
  screen.SetCommonProperties(id_);
  screen.SetText(id_, wanted.title);
  screen.SetSizeHints(id_, placement_, wanted.fixed_size, wanted.place || wanted.centred);
  if (wanted.dialog) screen.SetDialogFrame(id_);
  gc_ = xcb_generate_id(c);
  const std::uint32_t gc_values[] = {0};
  xcb_create_gc(c, gc_, id_, XCB_GC_GRAPHICS_EXPOSURES, gc_values);
}

XWindow::~XWindow() {
  xcb_connection_t* c = screen_.c();
  // Nothing can be sent on a broken connection; the server frees a client's windows when its
  // connection closes.
  if (xcb_connection_has_error(c) != 0) return;
  xcb_free_gc(c, gc_);
  xcb_destroy_window(c, id_);
  xcb_flush(c);
}

void XWindow::SetTitle(const std::string& utf8) {
  screen_.SetText(id_, utf8);
}

void XWindow::Show() {
  xcb_map_window(screen_.c(), id_);
  // Window managers may ignore the position of the create request; it is asked again here.
  const std::uint32_t at[] = {static_cast<std::uint32_t>(placement_.Left),
                              static_cast<std::uint32_t>(placement_.Top)};
  xcb_configure_window(screen_.c(), id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
  xcb_flush(screen_.c());
}

void XWindow::Hide() {
  xcb_unmap_window(screen_.c(), id_);
  xcb_flush(screen_.c());
}

void XWindow::Present(std::span<const TRect> areas) {
  xcb_connection_t* c = screen_.c();
  const std::uint8_t depth = screen_.screen()->root_depth;
  // Rows per request within the server's limit (the request header takes 24 bytes).
  const std::size_t limit = screen_.max_request_bytes() > 64 ? screen_.max_request_bytes() - 32 : 0;
  bool sent = false;
  for (const TRect& a : areas) {
    // Clamping the right edge from l, not from 0, turns a reversed or outside area into width 0
    // instead of a negative one, which the cast to an unsigned size would make huge.
    const std::int32_t l = std::clamp(a.Left, 0, pixels_.width);
    const std::int32_t r = std::clamp(a.Right, l, pixels_.width);
    const std::int32_t t = std::clamp(a.Top, 0, pixels_.height);
    const std::int32_t b = std::clamp(a.Bottom, t, pixels_.height);
    const std::int32_t w = r - l;
    if (w == 0 || b == t) continue;
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    // With a server limit of 262140 bytes, limit is 262108: a 1024-wide area has 4096 bytes to a
    // row, so 63 rows fit and 768 rows take 13 requests. The minimum of 1 keeps the loop moving
    // when not even one row fits.
    const std::int32_t rows_per =
        static_cast<std::int32_t>(std::max<std::size_t>(1, limit / row_bytes));
    for (std::int32_t y = t; y < b; y += rows_per) {
      const std::int32_t n = std::min(rows_per, b - y);
      const std::uint8_t* data;
      // Full-width rows lie end to end in memory and go out directly; a narrower area is packed
      // first, because PutImage expects its rows without gaps.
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
      // xcb has copied or written the data when this returns, so staging_ may be refilled for the
      // next strip.
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id_, gc_, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(n), static_cast<std::int16_t>(l),
                    static_cast<std::int16_t>(y), 0, depth,
                    static_cast<std::uint32_t>(row_bytes * static_cast<std::size_t>(n)), data);
      sent = true;
    }
  }
  if (sent) xcb_flush(c);
}

// ---- the error box ----

// UTF-8 to the Latin-1 of core fonts; other characters become '?'.
std::string Latin1(std::string_view utf8) {
  std::string out;
  for (char32_t cp : DecodeUtf8(utf8)) out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
  return out;
}

// A core font of the server, measuring the Latin-1 its text becomes.
struct CoreFont final : TextMetrics {
  xcb_font_t id = 0;
  std::int32_t ascent = 0, descent = 0;
  std::vector<std::int16_t> widths;  // by character, from min_char
  std::uint16_t min_char = 0;
  // Used for characters outside widths, and for all of them when the server sends no table, as it
  // may for a font of equal widths.
  std::int16_t default_width = 0;

  std::int32_t Ascent() const override { return ascent; }
  std::int32_t Descent() const override { return descent; }
  std::int32_t Width(std::string_view utf8) const override { return Latin1Width(Latin1(utf8)); }
  std::int32_t Latin1Width(std::string_view text) const {
    std::int32_t w = 0;
    for (char ch : text) {
      // Cast to unsigned first, since Latin-1 letters above 127 may be negative as char. With
      // min_char 32, 'A' (65) is entry 33; a character below min_char wraps to a huge index and
      // gets the default width.
      const std::size_t i = static_cast<unsigned char>(ch) - std::size_t{min_char};
      w += i < widths.size() ? widths[i] : default_width;
    }
    return w;
  }
};

// The first of a few core fonts the server has; `fixed` is built into every X server.
bool OpenFont(xcb_connection_t* c, CoreFont& font) {
  const char* const names[] = {"-*-helvetica-medium-r-normal--12-*-*-*-*-*-iso8859-1",
                               "-*-*-medium-r-normal--*-120-*-*-*-*-iso8859-1", "fixed"};
  for (const char* name : names) {
    const xcb_font_t id = xcb_generate_id(c);
    xcb_void_cookie_t cookie =
        xcb_open_font_checked(c, id, static_cast<std::uint16_t>(std::strlen(name)), name);
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
      std::free(error);
      continue;
    }
    Reply<xcb_query_font_reply_t> info(xcb_query_font_reply(c, xcb_query_font(c, id), nullptr));
    if (!info) {
      xcb_close_font(c, id);
      continue;
    }
    font.id = id;
    font.ascent = info->font_ascent;
    font.descent = info->font_descent;
    font.min_char = info->min_char_or_byte2;
    font.default_width = info->max_bounds.character_width;
    const xcb_charinfo_t* chars = xcb_query_font_char_infos(info.get());
    const int n = xcb_query_font_char_infos_length(info.get());
    for (int i = 0; i < n; ++i) font.widths.push_back(chars[i].character_width);
    if (n == 0) font.widths.clear();
    return true;
  }
  return false;
}

// Draws the laid-out box with a core font, as X text requests onto the window.
void DrawWithCoreFont(xcb_connection_t* c, xcb_window_t id, xcb_gcontext_t gc, const CoreFont& font,
                      const BoxLayout& box) {
  auto text = [&](std::int32_t x, std::int32_t baseline, const std::string& latin1) {
    // A text request counts its characters in one byte, so it carries 255 at most: a line of 600
    // goes out as 250, 250 and 100, each part starting where the measured width of the text before
    // it ends.
    for (std::size_t at = 0; at < latin1.size(); at += 250) {
      const std::string part = latin1.substr(at, 250);
      xcb_image_text_8(c, static_cast<std::uint8_t>(part.size()), id, gc,
                       static_cast<std::int16_t>(x + font.Latin1Width(latin1.substr(0, at))),
                       static_cast<std::int16_t>(baseline), part.data());
    }
  };
  std::int32_t baseline = box.first_baseline;
  for (const std::string& l : box.lines) {
    text(box.text_left, baseline, Latin1(l));
    baseline += box.line_height;
  }
  // X draws a rectangle's outline one pixel beyond its width and height. A button from 100 to 175
  // has width 74 here, so its right edge falls on 174, the last column inside.
  const xcb_rectangle_t frame{static_cast<std::int16_t>(box.button.Left),
                              static_cast<std::int16_t>(box.button.Top),
                              static_cast<std::uint16_t>(box.button.Right - box.button.Left - 1),
                              static_cast<std::uint16_t>(box.button.Bottom - box.button.Top - 1)};
  xcb_poly_rectangle(c, id, gc, 1, &frame);
  text(box.ok_x, box.ok_baseline, "OK");
  xcb_flush(c);
}

// Runs a loop of its own until the box is answered, wake_fd becomes readable or the connection
// breaks. False means that no box appeared, for lack of a connection or a font; true says that it
// was put up, not that the user answered it.
bool XScreen::MessageBox(const std::string& title, const std::string& text, int wake_fd) {
  if (Lost()) return false;
  // On a screen 1024 wide this is 682; one 240 wide would give 160, which is raised to 200.
  const std::int32_t max_text_width = std::max<std::int32_t>(200, s_->width_in_pixels * 2 / 3);
  // An outline font fontconfig finds for the message, or else the server's core fonts.
  // GURIVO_BOX_FONTS=core asks for the core fonts only.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets the environment
  const char* only = std::getenv("GURIVO_BOX_FONTS");
  std::unique_ptr<OutlineFont> outline;
  if (only == nullptr || std::string_view(only) != "core") outline = LoadOutlineFont(text);
  CoreFont core;
  if (!outline && !OpenFont(c_, core)) return false;
  const BoxLayout layout =
      outline ? LayOutBox(*outline, text, max_text_width) : LayOutBox(core, text, max_text_width);
  const std::int32_t w = layout.width, h = layout.height;
  const TRect button = layout.button;

  WindowSpec wanted;
  wanted.title = title;
  wanted.width = w;
  wanted.height = h;
  wanted.centred = true;
  wanted.fixed_size = true;
  wanted.dialog = true;
  wanted.background = 0xF0F0F0;
  XWindow box(*this, wanted);
  const xcb_window_t id = box.Id();
  // Only the program's own windows carry its pid: tools that find the program's window by pid
  // find the panel, never the passing box.
  xcb_delete_property(c_, id, atoms_[kNetWmPid]);
  const xcb_atom_t dialog = atoms_[kNetWmWindowTypeDialog];
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atoms_[kNetWmWindowType], XCB_ATOM_ATOM, 32, 1,
                      &dialog);
  xcb_gcontext_t gc = 0;
  if (outline) {
    // Painted once into the window's memory before it is shown; each Expose then only sends the
    // exposed part.
    DrawBox(box.Image(), layout, *outline);
  } else {
    gc = xcb_generate_id(c_);
    const std::uint32_t gc_values[] = {kBoxInk, kBoxFace, core.id, 0};
    xcb_create_gc(c_, gc, id,
                  XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT | XCB_GC_GRAPHICS_EXPOSURES,
                  gc_values);
  }
  box.Show();

  auto draw = [&](const TRect& area) {
    if (outline) {
      box.Present(std::span<const TRect>(&area, 1));
    } else {
      // This path has no finished picture in memory, so it redraws the whole box whatever the
      // area.
      DrawWithCoreFont(c_, id, gc, core, layout);
    }
  };

  std::vector<Event> kept;  // other windows' expose and close events, for after the box
  bool pressed_ok = false, focused = false, done = false;
  while (!done && !Lost()) {
    xcb_flush(c_);
    // As in Wait, the queue is looked at before sleeping, since poll cannot see events xcb has
    // already read.
    if (held_ == nullptr) held_ = xcb_poll_for_queued_event(c_);
    if (held_ == nullptr) {
      pollfd p[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, -1);
      if (r < 0 && errno != EINTR) break;
      // The descriptor is not read here, so the wake-up is still there for the next poll on it.
      if (wake_fd >= 0 && p[1].revents != 0) break;
      readable_ = r > 0 && p[0].revents != 0;
    }
    while (xcb_generic_event_t* e = Take()) {
      Event ev;
      const bool known = Translate(e, ev);
      std::free(e);
      if (!known) continue;
      // Keys and mouse actions for other windows are dropped, which makes the box modal. A lost
      // Expose would leave a hole in a window and a lost Close an unanswered request, so those two
      // are kept.
      if (ev.window != id) {
        if (ev.kind == Event::Kind::Expose || ev.kind == Event::Kind::Close) kept.push_back(ev);
        continue;
      }
      switch (ev.kind) {
        case Event::Kind::Expose:
          // The first Expose shows that the window is viewable; asked for earlier, the focus could
          // be refused, because X gives it only to a viewable window.
          if (!focused) {
            xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
            focused = true;
          }
          draw(ev.area);
          break;
        case Event::Kind::KeyDown:
          if (ev.keysym == XK_Return || ev.keysym == XK_KP_Enter || ev.keysym == XK_Escape ||
              ev.keysym == XK_space) {
            done = true;
          }
          break;
        case Event::Kind::ButtonDown:
          // Right and Bottom are one past the button, hence the strict comparisons. A press
          // elsewhere or with another button clears the flag, so a click counts only when it
          // begins and ends on the button.
          pressed_ok = ev.button == 1 && ev.x >= button.Left && ev.x < button.Right &&
                       ev.y >= button.Top && ev.y < button.Bottom;
          break;
        case Event::Kind::ButtonUp:
          if (pressed_ok && ev.button == 1 && ev.x >= button.Left && ev.x < button.Right &&
              ev.y >= button.Top && ev.y < button.Bottom) {
            done = true;
          }
          pressed_ok = false;
          break;
        case Event::Kind::Close:
          done = true;
          break;
        default:
          break;
      }
      // Events left in xcb's queue reach NextEvent later, after those in kept.
      if (done) break;
    }
  }
  // The window goes away with `box` when the function returns; the context and font have no such
  // owner and are freed by hand.
  if (!Lost() && !outline) {
    xcb_free_gc(c_, gc);
    xcb_close_font(c_, core.id);
  }
  for (const Event& ev : kept) posted_.push_back(ev);
  return true;
}

}  // namespace

// Each failure writes its reason to *error, which must not be null; on success the XScreen takes
// over the connection.
std::unique_ptr<Screen> OpenX11(std::string* error) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start-up; nothing sets the environment
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    *error = "DISPLAY is not set";
    return nullptr;
  }
  int number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &number);
  // xcb_connect returns an object even on failure, so the error is asked for separately and the
  // object still has to be disconnected.
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    *error = "cannot connect to the X server " + std::string(display);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // `number` is the default screen from $DISPLAY: ":0.1" gives 1, one step along the list. A
  // number past the end leaves s null and ends in the error below.
  for (int i = 0; i < number && it.rem > 0; ++i) xcb_screen_next(&it);
  xcb_screen_t* s = it.rem > 0 ? it.data : nullptr;
  // Windows show 32-bit pixels as they are: a 24-bit TrueColor screen stored in 32 bits.
  bool supported = s != nullptr && s->root_depth == 24;
  if (supported) {
    supported = false;
    // Depth 24 does not settle the storage: a server may pack such pixels into 24 bits, which
    // would not match the 32-bit rows sent by Present.
    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); f.rem > 0;
         xcb_format_next(&f)) {
      if (f.data->depth == 24 && f.data->bits_per_pixel == 32) supported = true;
    }
    // Image data goes out as it lies in memory, so the server must take the low byte first, as
    // little-endian words are stored.
    supported = supported && xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  }
  if (!supported) {
    xcb_disconnect(c);
    *error = "the X server " + std::string(display) + " has no 24-bit colour screen";
    return nullptr;
  }
  return std::make_unique<XScreen>(c, s);
}

}  // namespace vcl::screen
