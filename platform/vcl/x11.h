// The few X11 calls the message loop and the dialog frame need beyond SDL. Kept apart because
// Xlib's headers define names (None, Bool, Status) that clash with everything else.
#pragma once

struct SDL_Window;

namespace vcl::x11 {

// The X display a window lives on and its connection's file descriptor; display is nullptr and
// fd -1 when the window is not an X11 window (the dummy video driver).
struct Connection {
  void* display = nullptr;
  int fd = -1;
};
Connection ConnectionOf(SDL_Window* window);

// Whether events wait in Xlib's queue. `read` also flushes and reads what has arrived on the
// connection (one system call); without it only the queue in memory is looked at.
bool EventsQueued(void* display, bool read);

// A dialog frame: asks the window manager for no minimise or maximise box and no resizing.
void SetDialogFrame(SDL_Window* window);

}  // namespace vcl::x11
