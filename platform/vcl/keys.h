// Windows virtual-key codes, and the code of an X keysym.
#pragma once

#include <cstdint>

namespace vcl {

// Windows virtual-key codes.
inline constexpr std::uint16_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10,
                               VK_CONTROL = 0x11, VK_MENU = 0x12, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
                               VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28,
                               VK_F1 = 0x70;
// Keys that have no code of their own above arrive as this one (no arrow).
inline constexpr std::uint16_t VK_OEM_UNKNOWN = 0xFF;

// The virtual-key code of a key given by its base-level keysym (no Shift applied), or 0 for a key
// the platform keeps for itself (Tab and Shift+Tab move the focus). The keypad gives digits with
// Num Lock on and cursor keys with it off, as on Windows.
std::uint16_t VirtualKeyOf(std::uint32_t keysym, bool num_lock);

}  // namespace vcl
