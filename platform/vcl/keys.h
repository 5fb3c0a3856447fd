// Windows virtual-key codes for SDL keys.
#pragma once

#include <cstdint>

namespace vcl {

// The virtual-key code of an SDL key (SDL_Keycode, with the SDL_Keymod state of the moment), or 0
// for a key the platform keeps for itself (Tab and Shift+Tab move the focus).
std::uint16_t VirtualKeyOf(std::int32_t sdl_keycode, std::uint16_t sdl_keymod);

}  // namespace vcl
