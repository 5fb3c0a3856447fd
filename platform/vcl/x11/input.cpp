// Input translation.
#include "platform/vcl/x11/input.h"

#include <X11/keysym.h>

#include <memory>
#include <optional>

#include "platform/vcl/x11/connection.h"

namespace vcl::screen::x11 {

namespace {
// The two requests that read the keyboard, sent together.
struct KeyboardQuestions {
  xcb_get_keyboard_mapping_cookie_t keys;
  xcb_get_modifier_mapping_cookie_t mods;
};
KeyboardQuestions AskKeyboard(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Both ends are included: keycodes 8 to 255 give 248, which fits the request's one-byte count.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  return {xcb_get_keyboard_mapping(c, setup->min_keycode, count), xcb_get_modifier_mapping(c)};
}
}  // namespace

KeyboardSource ServerKeyboard(xcb_connection_t* c) {
  // Asked at once, so that the answers are here before the first key: no key waits for the
  // server. Asked again each time the mapping changes.
  auto first = std::make_shared<std::optional<KeyboardQuestions>>(AskKeyboard(c));
  // Copies of this function share the one `first`, so the early requests are used by whichever is
  // called first. The connection `c` has to outlive them all.
  return [c, first] {
    const KeyboardQuestions asked = first->has_value() ? **first : AskKeyboard(c);
    // A cookie's reply can be collected only once, so the next call has to send new requests.
    first->reset();
    Keyboard k;
    const xcb_setup_t* setup = xcb_get_setup(c);
    Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(c, asked.keys, nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> mod(
        xcb_get_modifier_mapping_reply(c, asked.mods, nullptr));
    // A failed reply leaves its part of the Keyboard at its defaults. Empty keysyms are what
    // EnsureKeyboard takes as not read.
    if (map) {
      k.min_keycode = setup->min_keycode;
      k.per_code = map->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
      // Copied, because the array lies inside the reply, which is freed on return.
      k.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
    }
    if (mod) {
      k.keycodes_per_modifier = mod->keycodes_per_modifier;
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mod.get());
      k.modifiers.assign(codes, codes + xcb_get_modifier_mapping_keycodes_length(mod.get()));
    }
    return k;
  };
}

// Finds the modifier bit that Num Lock is bound to, which differs between servers. The modifier
// list is eight rows of `per` keycodes: with 4 per row, a match at index 17 is in row 4, so the
// mask is 1 << 4 = 16. Returns 0 when no row holds the key.
std::uint16_t NumLockMask(const Keyboard& k) {
  if (k.per_code == 0) return 0;
  const std::size_t per = k.keycodes_per_modifier;
  for (std::size_t m = 0; m < 8; ++m) {
    for (std::size_t i = 0; i < per && m * per + i < k.modifiers.size(); ++i) {
      const xcb_keycode_t code = k.modifiers[m * per + i];
      // Unused places in a row hold 0, which is below the lowest keycode. Skipping them also keeps
      // the subtraction below from wrapping.
      if (code < k.min_keycode) continue;
      // With min_keycode 8 and 7 keysyms per code, keycode 77 owns entries 483 to 489.
      const std::size_t first = (std::size_t{code} - k.min_keycode) * k.per_code;
      for (std::size_t s = first; s < first + k.per_code && s < k.keysyms.size(); ++s) {
        if (k.keysyms[s] == XK_Num_Lock) return static_cast<std::uint16_t>(1u << m);
      }
    }
  }
  return 0;
}

namespace {
std::uint32_t State(std::uint16_t x_state) {
  // Caps Lock and the other modifiers are dropped. Num Lock has no fixed bit, so KeyState adds it.
  return x_state & (kShift | kControl | kAlt | kButton1 | kButton2 | kButton3);
}
}  // namespace

void Input::EnsureKeyboard() {
  if (keyboard_known_) return;
  keyboard_ = keyboard_source_ ? keyboard_source_() : Keyboard{};
  // Worked out again with each read, since a new mapping may move Num Lock to another bit.
  num_lock_mask_ = NumLockMask(keyboard_);
  // A keyboard that could not be read is asked for again at the next key.
  keyboard_known_ = !keyboard_.keysyms.empty();
}

std::uint32_t Input::KeysymOf(xcb_keycode_t code) {
  EnsureKeyboard();
  const std::size_t at = (std::size_t{code} - keyboard_.min_keycode) * keyboard_.per_code;
  // Takes the first keysym of the key, the unshifted one: Shift shows in the state, not here. `at`
  // may have wrapped for a code below min_keycode, so that test comes first. 0 means no keysym.
  return code >= keyboard_.min_keycode && at < keyboard_.keysyms.size() ? keyboard_.keysyms[at] : 0;
}

std::uint32_t Input::KeyState(std::uint16_t x_state) {
  EnsureKeyboard();
  std::uint32_t s = State(x_state);
  if (num_lock_mask_ != 0 && (x_state & num_lock_mask_) != 0) s |= kNumLock;
  return s;
}

// Returns false for events that give the program nothing to handle. `out` is reset first, so
// fields a kind doesn't set hold their defaults.
bool Input::Translate(const xcb_generic_event_t& e, const xcb_generic_event_t* next, Event& out) {
  out = Event{};
  const std::uint8_t type = e.response_type & 0x7F;
  switch (type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      const auto& k = reinterpret_cast<const xcb_key_press_event_t&>(e);
      // Auto-repeat arrives as a release and a press of the same key with the same time. Dropping
      // that release makes a held key a run of KeyDown events with one KeyUp at the end.
      if (type == XCB_KEY_RELEASE && next != nullptr &&
          (next->response_type & 0x7F) == XCB_KEY_PRESS) {
        const auto& n = reinterpret_cast<const xcb_key_press_event_t&>(*next);
        if (n.detail == k.detail && n.time == k.time && n.event == k.event) return false;
      }
      out.kind = type == XCB_KEY_PRESS ? Event::Kind::KeyDown : Event::Kind::KeyUp;
      out.window = k.event;
      out.keysym = KeysymOf(k.detail);
      out.state = KeyState(k.state);
      out.time = k.time;
      return true;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      const auto& b = reinterpret_cast<const xcb_button_press_event_t&>(e);
      out.kind = type == XCB_BUTTON_PRESS ? Event::Kind::ButtonDown : Event::Kind::ButtonUp;
      out.window = b.event;
      out.button = b.detail;
      out.x = b.event_x;
      out.y = b.event_y;
      // X reports the state from just before the event, so a press doesn't include its own button.
      // Pointer events use State alone and so never wait for the keyboard to be read.
      out.state = State(b.state);
      out.time = b.time;
      return true;
    }
    case XCB_MOTION_NOTIFY: {
      const auto& m = reinterpret_cast<const xcb_motion_notify_event_t&>(e);
      out.kind = Event::Kind::Motion;
      out.window = m.event;
      out.x = m.event_x;
      out.y = m.event_y;
      out.state = State(m.state);
      out.time = m.time;
      return true;
    }
    case XCB_ENTER_NOTIFY: {
      // Where the pointer came in, as a move: also when the window appeared under a pointer
      // that has not moved since.
      const auto& n = reinterpret_cast<const xcb_enter_notify_event_t&>(e);
      out.kind = Event::Kind::Motion;
      out.window = n.event;
      out.x = n.event_x;
      out.y = n.event_y;
      out.state = State(n.state);
      out.time = n.time;
      return true;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto& d = reinterpret_cast<const xcb_destroy_notify_event_t&>(e);
      out.kind = Event::Kind::Destroyed;
      // The window that was destroyed, not `d.event`, which may be a parent that was notified.
      out.window = d.window;
      return true;
    }
    case XCB_EXPOSE: {
      const auto& x = reinterpret_cast<const xcb_expose_event_t&>(e);
      out.kind = Event::Kind::Expose;
      out.window = x.window;
      // Position and size become half-open edges: x 10 with width 30 gives right edge 40.
      out.area = TRect{x.x, x.y, x.x + x.width, x.y + x.height};
      return true;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(e);
      // Only a 32-bit WM_PROTOCOLS message whose first value is the delete atom asks for closing.
      // The format is tested before data32 is read.
      if (m.type != wm_protocols_ || m.format != 32 || m.data.data32[0] != wm_delete_window_) {
        return false;
      }
      out.kind = Event::Kind::Close;
      out.window = m.window;
      return true;
    }
    case XCB_MAPPING_NOTIFY: {
      const auto& m = reinterpret_cast<const xcb_mapping_notify_event_t&>(e);
      if (m.request == XCB_MAPPING_KEYBOARD || m.request == XCB_MAPPING_MODIFIER) {
        // Only marked here and read at the next key, so a burst of mapping changes costs one read.
        keyboard_known_ = false;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace vcl::screen::x11
