// Translating X events into the window room's events, from canned events and a canned keyboard:
// keys at their base level with the Num Lock bit, auto-repeat releases dropped, pointer events with
// their positions (entering included), the close protocol, the window's destruction, and the
// keyboard read again after the server remaps it.
#include "platform/vcl/x11/input.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstring>

namespace vcl::screen::x11 {
namespace {

// Feeds hand-built xcb events to Input::Translate and checks the event it fills in, or that it
// returns false for those the program should not see. The fixture gives Input a callback that
// returns a canned keyboard and counts the reads, so the tests can tell when the keyboard is
// fetched, kept or fetched again. Key builds key events and Generic puts typed events into the
// form Translate takes. The last test checks the search for Num Lock's modifier alone.
constexpr xcb_atom_t kProtocols = 301, kDelete = 302;
constexpr xcb_window_t kWin = 0x400001;
constexpr xcb_keycode_t kMin = 8;
// Keycodes of the canned keyboard: two keysyms each, from keycode 8.
constexpr xcb_keycode_t kKeyA = 8, kKeyUp = 9, kKeyKp8 = 10, kKeyNumLock = 11;

Keyboard CannedKeyboard(xcb_keysym_t num_lock_key = XK_Num_Lock) {
  Keyboard k;
  k.min_keycode = kMin;
  k.per_code = 2;
  // A keycode's keysyms start at (code - 8) * 2. Keycode 10 starts at index 4, giving XK_KP_Up at
  // the base level and XK_KP_8 shifted.
  k.keysyms = {XK_a, XK_A, XK_Up, 0, XK_KP_Up, XK_KP_8, num_lock_key, 0};
  // With one slot per modifier, an index in the list below is also the modifier's bit number.
  k.keycodes_per_modifier = 1;
  k.modifiers = {0, 0, 0, 0, kKeyNumLock, 0, 0, 0};  // Num Lock on Mod2 (bit 4)
  return k;
}

// An event as xcb hands it over: the 32 bytes of the wire, in the generic event's room.
template <class T>
xcb_generic_event_t Generic(const T& specific) {
  // Guards the copy below against writing past e. Bytes that the specific event does not cover
  // stay zero.
  static_assert(sizeof(T) <= sizeof(xcb_generic_event_t));
  xcb_generic_event_t e{};
  std::memcpy(&e, &specific, sizeof specific);
  return e;
}

xcb_generic_event_t Key(std::uint8_t type, xcb_keycode_t code, std::uint32_t time,
                        std::uint16_t state = 0) {
  // xcb uses the same structure for presses and releases, so the type alone tells them apart.
  xcb_key_press_event_t k{};
  k.response_type = type;
  k.detail = code;
  k.time = time;
  k.event = kWin;
  k.state = state;
  return Generic(k);
}

class InputTest : public ::testing::Test {
 protected:
  // keyboard_ and reads_ are declared after input_, so the callback must not run while input_ is
  // being constructed. It returns a copy, so a later change to keyboard_ is seen only through
  // another read.
  Input input_{kProtocols, kDelete, [this] {
                 ++reads_;
                 return keyboard_;
               }};
  Keyboard keyboard_ = CannedKeyboard();
  int reads_ = 0;
};

TEST_F(InputTest, KeysGiveTheirBaseKeysymWithModifiersAndNumLock) {
  // The keysym stays at the base level whatever the modifiers: Shift with A still gives XK_a, and
  // the keypad's 8 with Num Lock gives XK_KP_Up. A keycode outside the map, such as 200 (index 384
  // of 8 entries) or 3 (below the first), still yields an event, with keysym 0.
  struct Case {
    std::uint8_t type;
    xcb_keycode_t code;
    std::uint16_t x_state;
    Event::Kind kind;
    std::uint32_t keysym, state;
  } cases[] = {
      {XCB_KEY_PRESS, kKeyA, 0, Event::Kind::KeyDown, XK_a, 0},
      {XCB_KEY_PRESS, kKeyA, XCB_MOD_MASK_SHIFT, Event::Kind::KeyDown, XK_a, kShift},
      {XCB_KEY_RELEASE, kKeyUp, XCB_MOD_MASK_CONTROL, Event::Kind::KeyUp, XK_Up, kControl},
      {XCB_KEY_PRESS, kKeyKp8, XCB_MOD_MASK_2, Event::Kind::KeyDown, XK_KP_Up, kNumLock},
      {XCB_KEY_PRESS, kKeyKp8, XCB_MOD_MASK_1 | XCB_MOD_MASK_3, Event::Kind::KeyDown, XK_KP_Up,
       kAlt},                                               // Mod3 is nothing the program knows
      {XCB_KEY_PRESS, 200, 0, Event::Kind::KeyDown, 0, 0},  // beyond the map
      {XCB_KEY_PRESS, 3, 0, Event::Kind::KeyDown, 0, 0},    // below the first keycode
  };
  for (const Case& c : cases) {
    Event out;
    // A null second argument means that no further event is waiting.
    ASSERT_TRUE(input_.Translate(Key(c.type, c.code, 1000, c.x_state), nullptr, out));
    EXPECT_EQ(out.kind, c.kind) << int(c.code);
    EXPECT_EQ(out.keysym, c.keysym) << int(c.code);
    EXPECT_EQ(out.state, c.state) << int(c.code);
    EXPECT_EQ(out.window, kWin);
    EXPECT_EQ(out.time, 1000u);
  }
  EXPECT_EQ(reads_, 1) << "the keyboard is read once, at the first key";
}

TEST_F(InputTest, AutoRepeatReleaseIsDroppedAndOtherReleasesKept) {
  const xcb_generic_event_t release = Key(XCB_KEY_RELEASE, kKeyUp, 500);
  // A release is dropped only if the next event is a press, of the same key, with the same time.
  // Each kept case breaks one of these conditions, or has no next event.
  struct Case {
    const char* what;
    bool has_next;
    xcb_generic_event_t next;
    bool kept;
  } cases[] = {
      {"repeat: a press of the same key at the same time", true, Key(XCB_KEY_PRESS, kKeyUp, 500),
       false},
      {"nothing after it yet", false, {}, true},
      {"a later press of the same key", true, Key(XCB_KEY_PRESS, kKeyUp, 530), true},
      {"another key at the same time", true, Key(XCB_KEY_PRESS, kKeyA, 500), true},
      {"a release after it", true, Key(XCB_KEY_RELEASE, kKeyUp, 500), true},
  };
  for (const Case& c : cases) {
    Event out;
    EXPECT_EQ(input_.Translate(release, c.has_next ? &c.next : nullptr, out), c.kept) << c.what;
  }
}

TEST_F(InputTest, PointerEventsCarryPositionButtonAndState) {
  xcb_button_press_event_t press{};
  press.response_type = XCB_BUTTON_PRESS;
  press.detail = 1;
  press.event = kWin;
  press.event_x = 180;
  press.event_y = -12;  // outside, while dragging
  // Converted before they are combined, because the button and modifier masks come from different
  // enum types.
  press.state = std::uint16_t{XCB_BUTTON_MASK_1} | std::uint16_t{XCB_MOD_MASK_SHIFT} |
                std::uint16_t{XCB_MOD_MASK_2};
  press.time = 77;
  Event out;
  ASSERT_TRUE(input_.Translate(Generic(press), nullptr, out));
  EXPECT_EQ(out.kind, Event::Kind::ButtonDown);
  EXPECT_EQ(out.button, 1);
  EXPECT_EQ(out.x, 180);
  EXPECT_EQ(out.y, -12);
  // Telling which bit is Num Lock takes the keyboard, and reads_ is still expected to be 0 at the
  // end of this test.
  EXPECT_EQ(out.state, kButton1 | kShift);  // no Num Lock on pointer events
  EXPECT_EQ(out.time, 77u);

  press.response_type = XCB_BUTTON_RELEASE | 0x80;  // sent by another client: same meaning
  ASSERT_TRUE(input_.Translate(Generic(press), nullptr, out));
  EXPECT_EQ(out.kind, Event::Kind::ButtonUp);

  xcb_motion_notify_event_t motion{};
  motion.response_type = XCB_MOTION_NOTIFY;
  motion.event = kWin;
  motion.event_x = 150;
  motion.event_y = 220;
  motion.state = XCB_BUTTON_MASK_3;
  ASSERT_TRUE(input_.Translate(Generic(motion), nullptr, out));
  EXPECT_EQ(out.kind, Event::Kind::Motion);
  EXPECT_EQ(out.x, 150);
  EXPECT_EQ(out.y, 220);
  EXPECT_EQ(out.state, kButton3);

  // Entering: where the pointer came in, as a move (the window may have appeared under it).
  xcb_enter_notify_event_t enter{};
  enter.response_type = XCB_ENTER_NOTIFY;
  enter.event = kWin;
  // out is reused from event to event, so the position differs from the motion's: values left over
  // from (150, 220) would fail.
  enter.event_x = 151;
  enter.event_y = 224;
  ASSERT_TRUE(input_.Translate(Generic(enter), nullptr, out));
  EXPECT_EQ(out.kind, Event::Kind::Motion);
  EXPECT_EQ(out.window, kWin);
  EXPECT_EQ(out.x, 151);
  EXPECT_EQ(out.y, 224);

  xcb_destroy_notify_event_t destroyed{};
  destroyed.response_type = XCB_DESTROY_NOTIFY;
  destroyed.event = kWin;
  destroyed.window = kWin;
  ASSERT_TRUE(input_.Translate(Generic(destroyed), nullptr, out));
  EXPECT_EQ(out.kind, Event::Kind::Destroyed);
  EXPECT_EQ(out.window, kWin);

  xcb_expose_event_t expose{};
  expose.response_type = XCB_EXPOSE;
  expose.window = kWin;
  expose.x = 10;
  expose.y = 20;
  expose.width = 30;
  expose.height = 40;
  ASSERT_TRUE(input_.Translate(Generic(expose), nullptr, out));
  EXPECT_EQ(out.kind, Event::Kind::Expose);
  EXPECT_EQ(out.area.Left, 10);
  EXPECT_EQ(out.area.Top, 20);
  // The X event gives a size, the area gives edges: 10 + 30 = 40 and 20 + 40 = 60.
  EXPECT_EQ(out.area.Right, 40);
  EXPECT_EQ(out.area.Bottom, 60);
  EXPECT_EQ(reads_, 0) << "pointer events need no keyboard";
}

TEST_F(InputTest, OnlyTheDeleteWindowProtocolMessageCloses) {
  // The message type, the format and the first data word must all match. With format 8 the data
  // are bytes, so a matching first word means nothing.
  struct Case {
    xcb_atom_t type;
    std::uint8_t format;
    xcb_atom_t first;
    bool closes;
  } cases[] = {
      {kProtocols, 32, kDelete, true},
      {kProtocols, 32, 999, false},  // another protocol (a ping, say)
      {kProtocols, 8, kDelete, false},
      {555, 32, kDelete, false},
  };
  for (const Case& c : cases) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.window = kWin;
    m.type = c.type;
    m.format = c.format;
    m.data.data32[0] = c.first;
    Event out;
    EXPECT_EQ(input_.Translate(Generic(m), nullptr, out), c.closes);
    if (c.closes) {
      EXPECT_EQ(out.kind, Event::Kind::Close);
      EXPECT_EQ(out.window, kWin);
    }
  }
}

TEST_F(InputTest, KeyboardIsReadAgainAfterTheServerRemapsIt) {
  Event out;
  ASSERT_TRUE(input_.Translate(Key(XCB_KEY_PRESS, kKeyKp8, 1, XCB_MOD_MASK_2), nullptr, out));
  EXPECT_EQ(out.state, kNumLock);
  // Num Lock's key now gives another keysym: Mod2 no longer means Num Lock.
  keyboard_ = CannedKeyboard(XK_Scroll_Lock);
  // Changes an ordinary key too, so the test covers the keysyms as well as the Num Lock bit.
  keyboard_.keysyms[0] = XK_q;
  xcb_mapping_notify_event_t remap{};
  remap.response_type = XCB_MAPPING_NOTIFY;
  remap.request = XCB_MAPPING_KEYBOARD;
  // False because the program has nothing to handle. The next key event is what fetches the
  // keyboard again.
  EXPECT_FALSE(input_.Translate(Generic(remap), nullptr, out));
  ASSERT_TRUE(input_.Translate(Key(XCB_KEY_PRESS, kKeyKp8, 2, XCB_MOD_MASK_2), nullptr, out));
  EXPECT_EQ(out.state, 0u);
  ASSERT_TRUE(input_.Translate(Key(XCB_KEY_PRESS, kKeyA, 3), nullptr, out));
  EXPECT_EQ(out.keysym, std::uint32_t{XK_q});
  // One read for the first key and one for the first key after the remap. The last key uses the
  // map already fetched.
  EXPECT_EQ(reads_, 2);
}

TEST(NumLockMask, FindsTheModifierHoldingTheNumLockKey) {
  // The key is at index 4 of the modifier list, and 1 << 4 is the mask of Mod2.
  EXPECT_EQ(NumLockMask(CannedKeyboard()), XCB_MOD_MASK_2);
  EXPECT_EQ(NumLockMask(CannedKeyboard(XK_Scroll_Lock)), 0);
  // A keyboard with nothing filled in has no Num Lock key to find, so no bit is claimed.
  EXPECT_EQ(NumLockMask(Keyboard{}), 0);
}

}  // namespace
}  // namespace vcl::screen::x11
