// Input translation: X events in, screen::Event out. Needs no server: the keyboard's keysyms and
// modifier map come through a KeyboardSource, read from the server by ServerKeyboard or given by a
// test.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/vcl/screen.h"

namespace vcl::screen::x11 {

// The server's keyboard mapping: `per_code` keysyms for each keycode from `min_keycode` on, and
// the modifier map (8 modifiers of `keycodes_per_modifier` keycodes each, 0 for none).
struct Keyboard {
  xcb_keycode_t min_keycode = 0;
  std::uint8_t per_code = 0;
  std::vector<xcb_keysym_t> keysyms;
  std::uint8_t keycodes_per_modifier = 0;
  std::vector<xcb_keycode_t> modifiers;
};

// Reads the keyboard when the translation first needs it, and again after the server says the
// mapping changed.
using KeyboardSource = std::function<Keyboard()>;
// The keyboard of the server on `c`: asked for at once, its answers taken when first needed.
KeyboardSource ServerKeyboard(xcb_connection_t* c);

// The modifier bit `keyboard` gives the Num Lock key (usually Mod2), or 0.
std::uint16_t NumLockMask(const Keyboard& keyboard);

class Input {
 public:
  Input(xcb_atom_t wm_protocols, xcb_atom_t wm_delete_window, KeyboardSource keyboard)
      : wm_protocols_(wm_protocols),
        wm_delete_window_(wm_delete_window),
        keyboard_source_(std::move(keyboard)) {}

  // Translates `e` into `out`; false when it means nothing to the program. `next` is the event
  // received after it, if any yet: the server reports an auto-repeat as a release and a press
  // with the same time, and such a release is dropped so that repeats arrive as further key-downs
  // only.
  bool Translate(const xcb_generic_event_t& e, const xcb_generic_event_t* next, Event& out);

 private:
  // The keysym of a key at its base level; the keypad's second level when Num Lock is on is left
  // to the key mapping, which is told the Num Lock state.
  std::uint32_t KeysymOf(xcb_keycode_t code);
  // The modifiers and buttons of an X state, with the Num Lock bit for keys.
  std::uint32_t KeyState(std::uint16_t x_state);
  void EnsureKeyboard();

  xcb_atom_t wm_protocols_;
  xcb_atom_t wm_delete_window_;
  KeyboardSource keyboard_source_;
  Keyboard keyboard_;
  bool keyboard_known_ = false;
  std::uint16_t num_lock_mask_ = 0;
};

}  // namespace vcl::screen::x11
