// The window room: top-level windows with an image in memory that they show, the input events of
// those windows, and the error box. Two backends sit behind it: the X11 one (xcb), and an
// off-screen one with no server at all, whose events come only from Post (in-process tests ask
// for it by setting GURIVO_SCREEN=offscreen).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/vcl/pixels.h"

namespace vcl::screen {

// Modifier and button bits of Event::state: the X11 core protocol's masks. kNumLock is whichever
// modifier the server's keymap gives the Num Lock key.
inline constexpr std::uint32_t kShift = 1u << 0, kControl = 1u << 2, kAlt = 1u << 3,
                               kNumLock = 1u << 16, kButton1 = 1u << 8, kButton2 = 1u << 9,
                               kButton3 = 1u << 10;

struct Event {
  enum class Kind : std::uint8_t {
    KeyDown,  // also each auto-repeat
    KeyUp,
    ButtonDown,  // button 1 left, 2 middle, 3 right; 4 to 7 the wheel
    ButtonUp,
    Motion,     // inside the window, or anywhere while a button is held; also where the pointer
                // entered the window
    Expose,     // `area` of the window needs its pixels shown again
    Close,      // the window manager's close button
    Destroyed,  // the window was destroyed by someone else (another client, the server)
    Quit,       // the session asks every window to go (tests post it)
  };
  Kind kind = Kind::Quit;
  std::uint32_t window = 0;  // Window::Id of the window it belongs to
  // Keys: the key's keysym at the base level (no Shift), so "a" for A and "Tab" for Shift+Tab.
  std::uint32_t keysym = 0;
  std::uint32_t state = 0;  // the modifiers and buttons held just before the event
  std::uint8_t button = 0;
  std::int32_t x = 0, y = 0;  // the pointer in window pixels; may lie outside while dragging
  std::uint32_t time = 0;     // milliseconds, the server's clock
  TRect area;                 // Expose
};

// Pixels kept by the display server (an X pixmap), of the screen's depth: bitmaps and windows keep
// their pixels there, so that composing and showing a frame are requests of a few bytes, and the
// program needs no copy of its own. Areas are in picture pixels, inside the picture.
class Picture {
 public:
  virtual ~Picture() = default;
  Picture() = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  // Sends the pixels of `from` (0x00RRGGBB) to `area`: picture pixel (x, y) gets pixel
  // (x - ox, y - oy) of `from`.
  virtual void Put(const TRect& area, const TPixels& from, std::int64_t ox, std::int64_t oy) = 0;
  // Copies, in the server, `area` of this picture from `from`, (ox, oy) up and to the left.
  virtual void Copy(const TRect& area, const Picture& from, std::int64_t ox, std::int64_t oy) = 0;
  virtual void Fill(const TRect& area, std::uint32_t rgb) = 0;
  // Reads `area` back into `into` (rows of its width), waiting for the server. False when it
  // cannot.
  virtual bool Read(const TRect& area, std::uint32_t* into) const = 0;
};

struct WindowSpec {
  std::string title;  // UTF-8
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  bool centred = false;          // centred on the screen when first shown (x, y unused)
  bool place = true;             // false: the window manager chooses the place
  bool fixed_size = false;       // min = max size hints
  bool dialog = false;           // no minimise, maximise or resize in the frame
  std::uint32_t background = 0;  // 0x00RRGGBB, what a new image is filled with
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::uint32_t Id() const = 0;
  // The window's image in memory: what Present shows; 0x00RRGGBB pixels.
  virtual TPixels& Image() = 0;
  virtual void SetTitle(const std::string& utf8) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Sends `areas` of the image to the screen, without waiting for the server. Until the window's
  // first exposure after Show, nothing needs sending: that exposure sends it all, once.
  virtual void Present(std::span<const TRect> areas) = 0;
  // The server lost `area` of the window (an Expose event): shows it again from the image.
  virtual void Exposed(const TRect& area) { Present(std::span<const TRect>(&area, 1)); }
  // Where the window was placed, in screen pixels, and its size.
  virtual TRect Placement() const = 0;
  // The server's copy of the window's contents, when it keeps one: drawing there and then
  // presenting the areas drawn shows them, and Image() is then not needed (a window makes it only
  // when asked for it). Null when the window shows from Image() alone.
  virtual Picture* Contents() { return nullptr; }
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual std::unique_ptr<Window> CreateWindow(const WindowSpec& wanted) = 0;
  // A picture of `width` x `height` kept by the server, its pixels undefined until drawn; null
  // where pictures stay in memory (the off-screen screen) or the server cannot make one.
  virtual std::unique_ptr<Picture> CreatePicture(std::int32_t width, std::int32_t height) {
    (void)width;
    (void)height;
    return nullptr;
  }
  // The next event already received, without waiting and without reading the connection unless
  // Wait said there is something to read. False when there is none.
  virtual bool NextEvent(Event& out) = 0;
  // Waits until events can be read, `timeout_ms` passes (-1: no limit) or `wake_fd` (if >= 0)
  // becomes readable. Returns at once while events are queued or the connection is lost. With
  // `for_events` false (a wait for the next frame, whose wake reads what came meanwhile) the
  // display's connection is not waited on, so nothing it sends ends the wait early.
  virtual void Wait(int timeout_ms, int wake_fd, bool for_events = true) = 0;
  // True once the connection to the display is broken: the server went away or killed us, or it
  // stopped answering (see ExpectAnswers), or an ending signal broke it (see Interrupt).
  virtual bool Lost() const = 0;
  // Called at each turn of the loop: `expected` while the program must not go on without its
  // display because it is driving something the user watches. Then, whenever nothing has come
  // from the display for 0.7 s, it is asked for an answer (one round trip). Once it has said
  // nothing for 2 s, while nothing the program sent is still draining to it, the device is
  // stopped at once (StopDevice, from a timer's signal, SIGALRM in the X11 backend, so even a
  // wait or a write blocked on the server does not hold it up) and Silent() turns true; its
  // answer turns it false again. Silent for 30 s, the connection is broken, so that every wait and
  // write returns and Lost() turns true. While not expected, nothing is asked and nothing is timed.
  virtual void ExpectAnswers(bool expected) = 0;
  // The display has not answered in time and the device was stopped (see ExpectAnswers).
  virtual bool Silent() const = 0;
  // Adds an event at the end of the queue.
  virtual void Post(const Event& event) = 0;
  virtual std::int32_t Width() const = 0;
  virtual std::int32_t Height() const = 0;
  // A modal message box titled `title` with `text` and an OK button; returns when Return, Escape,
  // OK or the close button dismisses it, when `wake_fd` becomes readable, or when the connection
  // is lost. False when no box could be shown.
  virtual bool MessageBox(const std::string& title, const std::string& text, int wake_fd) = 0;
};

// Connects to the display (or makes the off-screen screen) and makes it current. Returns false
// with the reason when it cannot.
bool Open(std::string* error);
// The screen opened, or nullptr before Open.
Screen* Current();
// For a signal handler (async-signal-safe): breaks the connection to the display, so that every
// wait on it and every exchange with it returns at once and nothing the server does, or fails to
// do, can hold the program; Lost() then turns true. While Open is still connecting, ends the
// process with status 1 instead (nothing else is open yet).
void Interrupt();

// What stops the device the program drives (drops its lines), for when the display falls silent
// and before job control stops the process. It is called from signal handlers, on any thread,
// even one interrupted in the middle of driving the device: it must be async-signal-safe.
using StopHook = void (*)();
void SetStopHook(StopHook hook);  // nullptr: nothing to stop
// Async-signal-safe: calls the hook, if one is set.
void StopDevice();
// Async-signal-safe: the process was stopped and has just been continued; the time it spent
// stopped does not count as the display's silence.
void Continued();

}  // namespace vcl::screen
