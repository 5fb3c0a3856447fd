/*
 * Looks at and acts on other programs' windows through one Xlib connection. The finders share one
 * list of viewable windows and pick from it by process id or title, while the readers turn a
 * window's attributes and properties into plain values. Methods that send input or change a window
 * end with XSync, so the server has handled the request on return, though the program that owns
 * the window may not have reacted yet. Errors from the server are swallowed, so a window that has
 * gone shows up as an empty or zero result. After Abandon, destroying the object is the one thing
 * left to do with it.
 */
#include "testing/e2e/x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace gurivo::e2e {
namespace {

// Errors about windows that vanished between listing and asking are expected; never abort.
int IgnoreErrors(Display*, XErrorEvent*) {
  // Xlib ignores this value. Calls that wait for a reply still report failure through their own
  // result, but a request without a reply fails silently.
  return 0;
}

}  // namespace

// The error handler set here belongs to the whole process, so it also covers connections opened
// elsewhere with XOpenDisplay.
XClient::XClient(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
  if (!display_) throw std::runtime_error("cannot connect to X display " + display_name);
  XSetErrorHandler(IgnoreErrors);
  int event, error, major, minor;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    // The destructor does not run when the constructor throws, so the connection is closed by
    // hand.
    XCloseDisplay(display_);
    throw std::runtime_error("the X server on " + display_name + " has no XTest extension");
  }
}

XClient::~XClient() {
  // The pointer is null after Abandon, and then there is nothing to close.
  if (display_) XCloseDisplay(display_);
}

// The other methods pass the pointer to Xlib unchecked, so none of them may be called after this.
void XClient::Abandon() {
  // The connection's memory is left behind: freeing it takes XCloseDisplay, which talks to the
  // server.
  display_ = nullptr;
}

namespace {

// Viewable windows below `window` that carry WM_STATE: the clients a window manager framed.
void FramedClients(Display* d, Window window, Atom wm_state, int levels,
                   std::vector<WindowId>& out) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  // The depth limit bounds the recursion: with 3, children, grandchildren and great-grandchildren
  // are looked at. A window that has vanished ends its branch here.
  if (levels == 0 || !XQueryTree(d, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // IsViewable means that the window and all its ancestors are mapped, so a hidden window can be
    // skipped with everything below it.
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    // Starting from None makes a failed property request look the same as a missing property.
    Atom type = None;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // A length of zero asks for the property's type without its value, and the type is None if the
    // property does not exist. Xlib can still allocate a buffer for a zero-length read, hence the
    // XFree.
    XGetWindowProperty(d, children[i], wm_state, 0, 0, False, AnyPropertyType, &type, &format,
                       &items, &after, &data);
    if (data) XFree(data);
    if (type != None) {
      // The search stops at a client, since the windows inside it are its own parts and not top
      // levels.
      out.push_back(children[i]);
    } else {
      FramedClients(d, children[i], wm_state, levels - 1, out);
    }
  }
  if (children) XFree(children);
}

}  // namespace

// Gives the root's children in stacking order, bottom first, each followed by the clients found
// inside it. A framed program therefore appears twice, as the frame and as the client.
std::vector<WindowId> XClient::ViewableTopLevels() {
  std::vector<WindowId> out;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
    return out;
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      out.push_back(children[i]);
      FramedClients(display_, children[i], wm_state, 3, out);
    }
  }
  if (children) XFree(children);
  return out;
}

// Returns the lowest match in stacking order if the process has several windows. A window without
// a process id gives an empty optional, which is unequal to any pid.
std::optional<WindowId> XClient::WindowOfProcess(pid_t pid) {
  for (WindowId w : ViewableTopLevels())
    if (Pid(w) == pid) return w;
  return std::nullopt;
}

// The match is exact, and an empty title also matches windows that have no readable title.
std::vector<WindowId> XClient::WindowsTitled(const std::string& title) {
  std::vector<WindowId> out;
  for (WindowId w : ViewableTopLevels())
    if (Title(w) == title) out.push_back(w);
  return out;
}

// Reads a property of 8-bit text, and gives nothing if it is missing or has another type.
std::optional<std::string> XClient::TextProperty(WindowId window, const char* name,
                                                 const char* type) {
  Atom property = XInternAtom(display_, name, False);
  Atom wanted = XInternAtom(display_, type, False);
  Atom actual;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 16384 bytes are read and a longer text is cut
  // there. Success is tested first because the type and format are not filled in when the call
  // fails.
  if (XGetWindowProperty(display_, window, property, 0, 4096, False, wanted, &actual, &format,
                         &items, &after, &data) != Success ||
      actual != wanted || format != 8) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::string text(reinterpret_cast<char*>(data), items);
  XFree(data);
  return text;
}

// A _NET_WM_NAME that is present but empty is returned as it is, without falling back to WM_NAME.
std::string XClient::Title(WindowId window) {
  if (auto name = TextProperty(window, "_NET_WM_NAME", "UTF8_STRING")) return *name;
  if (auto name = TextProperty(window, "WM_NAME", "STRING")) return *name;
  return "";
}

std::optional<pid_t> XClient::Pid(WindowId window) {
  Atom property = XInternAtom(display_, "_NET_WM_PID", False);
  Atom actual;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  // Xlib returns format 32 items as longs, even where a long has 64 bits, so the value is read
  // through an unsigned long pointer.
  if (XGetWindowProperty(display_, window, property, 0, 1, False, XA_CARDINAL, &actual, &format,
                         &items, &after, &data) == Success &&
      actual == XA_CARDINAL && format == 32 && items == 1)
    pid = pid_t(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// Returns all zeros for a window that has gone, which Capture takes as nothing to capture.
Geometry XClient::GetGeometry(WindowId window) {
  XWindowAttributes attributes;
  Geometry g;
  if (!XGetWindowAttributes(display_, window, &attributes)) return g;
  Window child;
  // The attributes give a position relative to the parent, which may be a frame. Translating the
  // window's own origin gives root coordinates: a client at 4, 20 in a borderless frame at 100, 50
  // comes out at 104, 70.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &g.x, &g.y, &child);
  g.width = attributes.width;
  g.height = attributes.height;
  return g;
}

// Climbs from parent to parent until the next one up is the root.
Geometry XClient::FrameGeometry(WindowId window) {
  Window w = window;
  for (;;) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return {};
    if (children) XFree(children);
    // The parent is None when the window asked about is the root itself.
    if (parent == root || parent == None) break;
    w = parent;
  }
  XWindowAttributes attributes;
  Geometry g;
  if (!XGetWindowAttributes(display_, w, &attributes)) return g;
  // X leaves the border out of the width and height, so it is added on both sides: 200 wide with a
  // border of 1 gives 202.
  const int border = attributes.border_width;
  return Geometry{attributes.x, attributes.y, attributes.width + 2 * border,
                  attributes.height + 2 * border};
}

// The sizes mean something only where the matching flag is set.
SizeHints XClient::GetSizeHints(WindowId window) {
  XSizeHints hints{};
  long supplied = 0;
  SizeHints out;
  if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return out;
  out.has_min = hints.flags & PMinSize;
  out.has_max = hints.flags & PMaxSize;
  out.min_width = hints.min_width;
  out.min_height = hints.min_height;
  out.max_width = hints.max_width;
  out.max_height = hints.max_height;
  return out;
}

Image XClient::Capture(WindowId window) {
  const Geometry g = GetGeometry(window);
  if (g.width <= 0 || g.height <= 0) return {};
  // The request fails if the window is not viewable or lies partly off the screen, and the result
  // is then an empty image.
  XImage* shot =
      XGetImage(display_, window, 0, 0, unsigned(g.width), unsigned(g.height), AllPlanes, ZPixmap);
  if (!shot) return {};
  auto channel = [](unsigned long pixel, unsigned long mask) {
    // A zero mask has no lowest bit, so the loop below would not find one.
    if (!mask) return 0u;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long value = (pixel & mask) >> shift;
    const unsigned long max = mask >> shift;
    // With a 5-bit red mask of 0xF800 the shift is 11 and the maximum 31, so a value of 16 becomes
    // 16 * 255 / 31 = 131 and 31 becomes 255.
    return unsigned(value * 255 / max);
  };
  Image image(g.width, g.height);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      const unsigned long p = XGetPixel(shot, x, y);
      image.set(x, y,
                (channel(p, shot->red_mask) << 16) | (channel(p, shot->green_mask) << 8) |
                    channel(p, shot->blue_mask));
    }
  XDestroyImage(shot);
  return image;
}

XClient::Channels XClient::ChannelBits(WindowId window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes) || attributes.visual == nullptr)
    return {};
  // The set bits of each mask are counted: 0xF800, 0x07E0 and 0x001F give 5, 6 and 5.
  auto bits = [](unsigned long mask) { return __builtin_popcountl(mask); };
  return Channels{bits(attributes.visual->red_mask), bits(attributes.visual->green_mask),
                  bits(attributes.visual->blue_mask)};
}

Geometry XClient::PointerPosition() {
  Window root, child;
  Geometry g;
  int x, y;
  unsigned mask;
  // The window-relative x and y are dropped, as they equal the root position when the root is
  // asked.
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &g.x, &g.y, &x, &y, &mask);
  return g;
}

// XTest wants root coordinates, so the window's origin is added: 5, 5 in a window at 104, 70 moves
// to 109, 75.
void XClient::MovePointer(WindowId window, int x, int y) {
  const Geometry g = GetGeometry(window);
  XTestFakeMotionEvent(display_, DefaultScreen(display_), g.x + x, g.y + y, CurrentTime);
  XSync(display_, False);
}

void XClient::Click(int button) {
  XTestFakeButtonEvent(display_, unsigned(button), True, CurrentTime);
  XTestFakeButtonEvent(display_, unsigned(button), False, CurrentTime);
  XSync(display_, False);
}

void XClient::PressButton(int button) {
  // The server regards the button as down until ReleaseButton, so the two calls must be paired.
  XTestFakeButtonEvent(display_, unsigned(button), True, CurrentTime);
  XSync(display_, False);
}

void XClient::ReleaseButton(int button) {
  XTestFakeButtonEvent(display_, unsigned(button), False, CurrentTime);
  XSync(display_, False);
}

// No modifier is pressed, so "A" strikes the same key as "a" and arrives unshifted.
void XClient::PressKey(const std::string& keysym_name) {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name.c_str()));
  if (code == 0) throw std::runtime_error("no key for keysym " + keysym_name);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

void XClient::Focus(WindowId window) {
  // The server refuses a window that is not viewable, and the focus then stays where it was.
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

void XClient::SendKeyTo(WindowId window, const std::string& keysym_name) {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name.c_str()));
  if (code == 0) throw std::runtime_error("no key for keysym " + keysym_name);
  XKeyEvent key{};
  key.display = display_;
  key.window = window;
  key.root = DefaultRootWindow(display_);
  key.subwindow = None;
  key.time = CurrentTime;
  key.x = key.y = key.x_root = key.y_root = 1;
  key.same_screen = True;
  key.keycode = code;
  key.type = KeyPress;
  // Propagation is on, so the event can go to an ancestor if no client selected key events on this
  // window.
  XSendEvent(display_, window, True, KeyPressMask, reinterpret_cast<XEvent*>(&key));
  key.type = KeyRelease;
  XSendEvent(display_, window, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&key));
  XSync(display_, False);
}

void XClient::RequestClose(WindowId window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the message to the client that created the window, whatever events
  // it selected. The client decides whether to close, so the caller has to wait for the result.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

void XClient::KillClientOf(WindowId window) {
  // Must not be given a window from ShowPlainWindow, since that would end this object's own
  // connection.
  XKillClient(display_, window);
  XSync(display_, False);
}

WindowId XClient::Root() const {
  return DefaultRootWindow(display_);
}

void XClient::DestroyWindow(WindowId window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

// The window belongs to this connection and disappears when it closes. The server paints the
// background itself, so no event loop is needed.
WindowId XClient::ShowPlainWindow(const Geometry& where, std::uint32_t rgb) {
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = rgb;  // a 24-bit TrueColor screen, as the server here has
  const Window window =
      XCreateWindow(display_, RootWindow(display_, screen), where.x, where.y, unsigned(where.width),
                    unsigned(where.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display_, window);
  XSync(display_, False);
  return window;
}

void XClient::Map(WindowId window) {
  // Under a window manager, mapping a managed window is passed on as a request, so it may not be
  // visible yet on return.
  XMapRaised(display_, window);
  XSync(display_, False);
}

void XClient::Unmap(WindowId window) {
  XUnmapWindow(display_, window);
  XSync(display_, False);
}

void XClient::GrabServer() {
  XGrabServer(display_);
  XSync(display_, False);
}

void XClient::UngrabServer() {
  // The sync pushes the release out of Xlib's buffer, as the other clients stay blocked until the
  // server gets it.
  XUngrabServer(display_);
  XSync(display_, False);
}

}  // namespace gurivo::e2e
