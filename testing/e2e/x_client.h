// A connection to the test's X server: finding windows, reading their properties, capturing their
// pixels, and input through XTest.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/e2e/image.h"

// Xlib's own name for its display structure, declared here so that Xlib's headers stay out.
using Display = struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)

namespace gurivo::e2e {

using WindowId = unsigned long;

struct Geometry {
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
};

struct SizeHints {
  bool has_min = false, has_max = false;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};

class XClient {
 public:
  // Connects to `display_name`; throws std::runtime_error if it cannot.
  explicit XClient(const std::string& display_name);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return display_; }

  WindowId Root() const;

  // Top-level windows that are mapped and viewable: the root's children and, under a window
  // manager, the client windows inside its frames.
  std::vector<WindowId> ViewableTopLevels();
  // The viewable top-level window whose _NET_WM_PID is `pid`, if there is one.
  std::optional<WindowId> WindowOfProcess(pid_t pid);
  // Viewable top-level windows titled `title` (_NET_WM_NAME, else WM_NAME).
  std::vector<WindowId> WindowsTitled(const std::string& title);

  std::string Title(WindowId window);  // _NET_WM_NAME as UTF-8, else WM_NAME, else ""
  std::optional<pid_t> Pid(WindowId window);
  Geometry GetGeometry(WindowId window);
  // The root's child that holds `window`: its frame under a window manager, else itself.
  Geometry FrameGeometry(WindowId window);
  SizeHints GetSizeHints(WindowId window);

  // The window's pixels as 0xRRGGBB, each channel scaled up from its visual's bits (exact at
  // depth 24).
  Image Capture(WindowId window);
  // How many bits the window's visual gives red, green and blue.
  struct Channels {
    int red = 0, green = 0, blue = 0;
  };
  Channels ChannelBits(WindowId window);

  // Input through XTest, as a user's pointer and keyboard would give it.
  // Where the pointer is on the root window, as this server sees it.
  Geometry PointerPosition();                       // x, y; no size
  void MovePointer(WindowId window, int x, int y);  // x, y inside the window (the root: anywhere)
  void Click(int button = 1);
  void PressButton(int button = 1);  // and keep it held
  void ReleaseButton(int button = 1);
  void PressKey(const std::string& keysym_name);  // "Left", "Up", "Return", "a"...
  void Focus(WindowId window);

  // A key press and release sent to one window (what `xdotool key --window` does); reaches a
  // window that does not have the keyboard focus, which XTest keys do not.
  void SendKeyTo(WindowId window, const std::string& keysym_name);
  // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
  void RequestClose(WindowId window);

  // Makes the server close the connection of the client that owns `window` (what xkill does).
  void KillClientOf(WindowId window);
  // Destroys another client's window (what `xdotool windowclose` does); its client stays.
  void DestroyWindow(WindowId window);

  // A plain top-level window of one colour, mapped at `where` above every other window (override
  // redirect, so no window manager would move it); for covering another window.
  WindowId ShowPlainWindow(const Geometry& where, std::uint32_t rgb);
  void Map(WindowId window);
  void Unmap(WindowId window);

  // Holds the server for this client alone, as a window manager's wireframe move does
  // (XGrabServer): returns once the server holds every other client. UngrabServer lets go.
  void GrabServer();
  void UngrabServer();

  // For when the server has gone away: drops the connection without another request, since any
  // request on a dead connection ends this process through Xlib's I/O error handler.
  void Abandon();

 private:
  std::optional<std::string> TextProperty(WindowId window, const char* name, const char* type);

  Display* display_;
};

}  // namespace gurivo::e2e
