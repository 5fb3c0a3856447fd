// The backends behind screen.h, for screen.cpp to choose from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vcl/screen.h"

namespace vcl::screen {

// The X server named by $DISPLAY; nullptr with the reason when it cannot be reached.
std::unique_ptr<Screen> OpenX11(std::string* error);
// Interrupt for the X11 backend (async-signal-safe).
void InterruptX11();
// Continued for the X11 backend (async-signal-safe).
void ContinuedX11();
// A 1024 x 768 screen in memory: windows keep their images, and events come only from Post. With
// `pictures` it also makes pictures, kept in memory as a server would keep them, and windows
// draw on theirs (GURIVO_SCREEN=offscreen-server), so that what the program sends a server can
// be seen in-process: OffscreenTraffic counts it.
std::unique_ptr<Screen> OpenOffscreen(bool pictures);
struct PictureTraffic {
  std::uint64_t requests = 0;    // puts, copies and fills
  std::uint64_t pixels_put = 0;  // pixels sent with puts
  std::uint64_t reads = 0;       // pixels asked back
};
PictureTraffic& OffscreenTraffic();

}  // namespace vcl::screen
