// Choosing the screen backend.
#include <cstdlib>
#include <string_view>

#include "platform/vcl/screen_backends.h"

namespace vcl::screen {

namespace {
// Opened once and kept to the end of the process: nothing talks to the display from static
// destruction, and windows may outlive any object that could own it.
Screen* g_current = nullptr;
}  // namespace

bool Open(std::string* error) {
  if (g_current != nullptr) return true;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start-up; nothing sets the environment
  const char* backend = std::getenv("GURIVO_SCREEN");
  std::unique_ptr<Screen> screen;
  if (backend != nullptr && std::string_view(backend) == "offscreen") {
    screen = OpenOffscreen();
  } else {
    screen = OpenX11(error);
  }
  g_current = screen.release();
  return g_current != nullptr;
}

Screen* Current() {
  return g_current;
}

void Interrupt() {
  InterruptX11();
}

}  // namespace vcl::screen
