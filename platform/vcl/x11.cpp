// X11 access through SDL's window-manager info.
#include "platform/vcl/x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vcl::x11 {

namespace {
bool X11Info(SDL_Window* window, SDL_SysWMinfo& info) {
  // SDL_GetWindowWMInfo compares this version with its own, so it has to be filled in before the
  // call.
  SDL_VERSION(&info.version);
  // The subsystem is tested last because it is set only by a successful call, and callers may read
  // info.info.x11 only when it says X11.
  return window != nullptr && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE &&
         info.subsystem == SDL_SYSWM_X11;
}
}  // namespace

Connection ConnectionOf(SDL_Window* window) {
  SDL_SysWMinfo info;
  if (!X11Info(window, info)) return {};
  Display* d = info.info.x11.display;
  return Connection{d, XConnectionNumber(d)};
}

bool EventsQueued(void* display, bool read) {
  return XEventsQueued(static_cast<Display*>(display), read ? QueuedAfterFlush : QueuedAlready) > 0;
}

void SetDialogFrame(SDL_Window* window) {
  SDL_SysWMinfo info;
  if (!X11Info(window, info)) return;
  Display* d = info.info.x11.display;
  // Motif window-manager hints: functions move and close; decorations border, title and menu.
  constexpr long kFunctions = 1, kDecorations = 2;
  constexpr long kFuncMove = 4, kFuncClose = 32;
  constexpr long kDecorBorder = 2, kDecorTitle = 8, kDecorMenu = 16;
  // Flags 1|2 = 3 mark the next two fields as set: functions 4|32 = 36, decorations 2|8|16 = 26.
  long hints[5] = {kFunctions | kDecorations, kFuncMove | kFuncClose,
                   kDecorBorder | kDecorTitle | kDecorMenu, 0, 0};
  Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  // Format 32 makes Xlib read an array of long, even where long has 64 bits.
  XChangeProperty(d, info.info.x11.window, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
}

}  // namespace vcl::x11
