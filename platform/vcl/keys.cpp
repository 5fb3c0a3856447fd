/*
 * Turns an X keysym into a Windows virtual-key code. Runs of consecutive codes are computed,
 * keypad keys are looked up in a table that holds two codes for each, and the rest go through a
 * switch. No state is kept between calls, so the caller passes the Num Lock state each time; it
 * matters only to the keys in that table.
 */
#include "platform/vcl/keys.h"

#include <X11/keysym.h>

namespace vcl {

namespace {

// The keypad keys: their keysym with Num Lock off and on, and the codes Windows gives for each.
struct KeypadKey {
  std::uint32_t cursor, digit;
  std::uint16_t vk_off, vk_on;
};
constexpr KeypadKey kKeypad[] = {
    {XK_KP_Insert, XK_KP_0, 0x2D, 0x60},       {XK_KP_End, XK_KP_1, 0x23, 0x61},
    {XK_KP_Down, XK_KP_2, VK_DOWN, 0x62},      {XK_KP_Next, XK_KP_3, 0x22, 0x63},
    {XK_KP_Left, XK_KP_4, VK_LEFT, 0x64},      {XK_KP_Begin, XK_KP_5, 0x0C, 0x65},
    {XK_KP_Right, XK_KP_6, VK_RIGHT, 0x66},    {XK_KP_Home, XK_KP_7, 0x24, 0x67},
    {XK_KP_Up, XK_KP_8, VK_UP, 0x68},          {XK_KP_Prior, XK_KP_9, 0x21, 0x69},
    {XK_KP_Delete, XK_KP_Decimal, 0x2E, 0x6E},
};

}  // namespace

std::uint16_t VirtualKeyOf(std::uint32_t k, bool num_lock) {
  // Both letter cases give the capital's code: XK_c is two past XK_a, so 'A' + 2 = 0x43. Capitals
  // and digits pass through because their keysyms equal their ASCII codes, which Windows uses too.
  if (k >= XK_a && k <= XK_z) return static_cast<std::uint16_t>('A' + (k - XK_a));
  if (k >= XK_A && k <= XK_Z) return static_cast<std::uint16_t>(k);
  if (k >= XK_0 && k <= XK_9) return static_cast<std::uint16_t>(k);
  if (k >= XK_F1 && k <= XK_F24) return static_cast<std::uint16_t>(VK_F1 + (k - XK_F1));
  for (const KeypadKey& key : kKeypad) {
    // num_lock alone picks the code, whichever of the key's two keysyms arrived: XK_KP_7 with
    // num_lock false gives 0x24, the same as XK_Home.
    if (k == key.cursor || k == key.digit) return num_lock ? key.vk_on : key.vk_off;
  }
  switch (k) {
    case XK_KP_Multiply:
      return 0x6A;
    case XK_KP_Add:
      return 0x6B;
    case XK_KP_Subtract:
      return 0x6D;
    case XK_KP_Divide:
      return 0x6F;
    case XK_KP_Enter:
    case XK_Return:
      return VK_RETURN;
    case XK_Left:
      return VK_LEFT;
    case XK_Up:
      return VK_UP;
    case XK_Right:
      return VK_RIGHT;
    case XK_Down:
      return VK_DOWN;
    // X usually reports Shift+Tab as XK_ISO_Left_Tab; without its own case it would come out as
    // VK_OEM_UNKNOWN instead of 0.
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return 0;
    case XK_Escape:
      return VK_ESCAPE;
    case XK_space:
      return VK_SPACE;
    case XK_BackSpace:
      return VK_BACK;
    case XK_Shift_L:
    case XK_Shift_R:
      return VK_SHIFT;
    case XK_Control_L:
    case XK_Control_R:
      return VK_CONTROL;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
      return VK_MENU;
    case XK_Pause:
      return 0x13;
    case XK_Caps_Lock:
      return 0x14;
    case XK_Prior:
      return 0x21;
    case XK_Next:
      return 0x22;
    case XK_End:
      return 0x23;
    case XK_Home:
      return 0x24;
    case XK_Print:
      return 0x2C;
    case XK_Insert:
      return 0x2D;
    case XK_Delete:
      return 0x2E;
    case XK_Super_L:
      return 0x5B;
    case XK_Super_R:
      return 0x5C;
    case XK_Menu:
      return 0x5D;
    case XK_Num_Lock:
      return 0x90;
    case XK_Scroll_Lock:
      return 0x91;
    // The punctuation cases match unshifted keysyms, so a shifted one such as XK_colon ends in the
    // default.
    case XK_semicolon:
      return 0xBA;
    case XK_equal:
      return 0xBB;
    case XK_comma:
      return 0xBC;
    case XK_minus:
      return 0xBD;
    case XK_period:
      return 0xBE;
    case XK_slash:
      return 0xBF;
    case XK_grave:
      return 0xC0;
    case XK_bracketleft:
      return 0xDB;
    case XK_backslash:
      return 0xDC;
    case XK_bracketright:
      return 0xDD;
    case XK_apostrophe:
      return 0xDE;
    default:
      return VK_OEM_UNKNOWN;
  }
}

}  // namespace vcl
