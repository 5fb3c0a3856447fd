#include "platform/vcl/keys.h"

#include <SDL.h>

#include "platform/vcl/forms.h"

namespace vcl {

std::uint16_t VirtualKeyOf(std::int32_t sdl_keycode, std::uint16_t sdl_keymod) {
  const SDL_Keycode k = sdl_keycode;
  if (k >= SDLK_a && k <= SDLK_z) return static_cast<std::uint16_t>('A' + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return static_cast<std::uint16_t>('0' + (k - SDLK_0));
  if (k >= SDLK_F1 && k <= SDLK_F12) return static_cast<std::uint16_t>(VK_F1 + (k - SDLK_F1));
  if (k >= SDLK_F13 && k <= SDLK_F24) return static_cast<std::uint16_t>(0x7C + (k - SDLK_F13));
  // The keypad gives digits with Num Lock on and cursor keys with it off, as on Windows.
  const bool num_lock = (sdl_keymod & KMOD_NUM) != 0;
  switch (k) {
    case SDLK_KP_0:
      return num_lock ? 0x60 : 0x2D;  // VK_NUMPAD0 / VK_INSERT
    case SDLK_KP_1:
      return num_lock ? 0x61 : 0x23;  // VK_END
    case SDLK_KP_2:
      return num_lock ? 0x62 : VK_DOWN;
    case SDLK_KP_3:
      return num_lock ? 0x63 : 0x22;  // VK_NEXT
    case SDLK_KP_4:
      return num_lock ? 0x64 : VK_LEFT;
    case SDLK_KP_5:
      return num_lock ? 0x65 : 0x0C;  // VK_CLEAR
    case SDLK_KP_6:
      return num_lock ? 0x66 : VK_RIGHT;
    case SDLK_KP_7:
      return num_lock ? 0x67 : 0x24;  // VK_HOME
    case SDLK_KP_8:
      return num_lock ? 0x68 : VK_UP;
    case SDLK_KP_9:
      return num_lock ? 0x69 : 0x21;  // VK_PRIOR
    case SDLK_KP_PERIOD:
      return num_lock ? 0x6E : 0x2E;  // VK_DECIMAL / VK_DELETE
    case SDLK_KP_MULTIPLY:
      return 0x6A;
    case SDLK_KP_PLUS:
      return 0x6B;
    case SDLK_KP_MINUS:
      return 0x6D;
    case SDLK_KP_DIVIDE:
      return 0x6F;
    case SDLK_KP_ENTER:
      return VK_RETURN;
    case SDLK_LEFT:
      return VK_LEFT;
    case SDLK_UP:
      return VK_UP;
    case SDLK_RIGHT:
      return VK_RIGHT;
    case SDLK_DOWN:
      return VK_DOWN;
    case SDLK_TAB:
      return 0;
    case SDLK_RETURN:
      return VK_RETURN;
    case SDLK_ESCAPE:
      return VK_ESCAPE;
    case SDLK_SPACE:
      return VK_SPACE;
    case SDLK_BACKSPACE:
      return VK_BACK;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT:
      return VK_SHIFT;
    case SDLK_LCTRL:
    case SDLK_RCTRL:
      return VK_CONTROL;
    case SDLK_LALT:
    case SDLK_RALT:
      return VK_MENU;
    case SDLK_PAUSE:
      return 0x13;
    case SDLK_CAPSLOCK:
      return 0x14;
    case SDLK_PAGEUP:
      return 0x21;
    case SDLK_PAGEDOWN:
      return 0x22;
    case SDLK_END:
      return 0x23;
    case SDLK_HOME:
      return 0x24;
    case SDLK_PRINTSCREEN:
      return 0x2C;
    case SDLK_INSERT:
      return 0x2D;
    case SDLK_DELETE:
      return 0x2E;
    case SDLK_LGUI:
      return 0x5B;
    case SDLK_RGUI:
      return 0x5C;
    case SDLK_APPLICATION:
      return 0x5D;
    case SDLK_NUMLOCKCLEAR:
      return 0x90;
    case SDLK_SCROLLLOCK:
      return 0x91;
    case SDLK_SEMICOLON:
      return 0xBA;
    case SDLK_EQUALS:
      return 0xBB;
    case SDLK_COMMA:
      return 0xBC;
    case SDLK_MINUS:
      return 0xBD;
    case SDLK_PERIOD:
      return 0xBE;
    case SDLK_SLASH:
      return 0xBF;
    case SDLK_BACKQUOTE:
      return 0xC0;
    case SDLK_LEFTBRACKET:
      return 0xDB;
    case SDLK_BACKSLASH:
      return 0xDC;
    case SDLK_RIGHTBRACKET:
      return 0xDD;
    case SDLK_QUOTE:
      return 0xDE;
    default:
      return VK_OEM_UNKNOWN;
  }
}

}  // namespace vcl
