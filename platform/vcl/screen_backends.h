// The backends behind screen.h, for screen.cpp to choose from.
#pragma once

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
// A 1024 x 768 screen in memory: windows keep their images, and events come only from Post.
std::unique_ptr<Screen> OpenOffscreen();

}  // namespace vcl::screen
