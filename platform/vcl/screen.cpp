// Choosing the screen backend.
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "platform/vcl/screen_backends.h"

namespace vcl::screen {

namespace {
// Opened once and kept to the end of the process: nothing talks to the display from static
// destruction, and windows may outlive any object that could own it.
Screen* g_current = nullptr;
std::atomic<StopHook> g_stop_hook{nullptr};
static_assert(std::atomic<StopHook>::is_always_lock_free);
}  // namespace

bool Open(std::string* error) {
  if (g_current != nullptr) return true;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start-up; nothing sets the environment
  const char* backend = std::getenv("GURIVO_SCREEN");
  std::unique_ptr<Screen> screen;
  if (backend != nullptr && std::string_view(backend) == "offscreen") {
    screen = OpenOffscreen(false);
  } else if (backend != nullptr && std::string_view(backend) == "offscreen-server") {
    screen = OpenOffscreen(true);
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

void SetStopHook(StopHook hook) {
  g_stop_hook = hook;
}

void StopDevice() {
  if (const StopHook hook = g_stop_hook.load()) hook();
}

void Continued() {
  ContinuedX11();
}

}  // namespace vcl::screen
