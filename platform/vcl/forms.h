// Windows, controls and the application object: a form with a fixed dialog frame, a paint box,
// keyboard and mouse events with Windows virtual-key codes, and the message loop with its idle
// hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/vcl/classes.h"
#include "platform/vcl/graphics.h"

union SDL_Event;
struct SDL_Window;

namespace vcl {

// Windows virtual-key codes.
inline constexpr std::uint16_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10,
                               VK_CONTROL = 0x11, VK_MENU = 0x12, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
                               VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28,
                               VK_F1 = 0x70;
// Keys that have no code of their own above arrive as this one (no arrow).
inline constexpr std::uint16_t VK_OEM_UNKNOWN = 0xFF;

// Modifier keys and mouse buttons held during an event.
using TShiftState = std::uint32_t;
inline constexpr TShiftState ssShift = 1u << 0, ssAlt = 1u << 1, ssCtrl = 1u << 2, ssLeft = 1u << 3,
                             ssRight = 1u << 4, ssMiddle = 1u << 5, ssDouble = 1u << 6;

using TKeyEvent = std::function<void(TObject* Sender, std::uint16_t& Key, TShiftState Shift)>;
using TMouseMoveEvent =
    std::function<void(TObject* Sender, TShiftState Shift, std::int32_t X, std::int32_t Y)>;
using TIdleEvent = std::function<void(TObject* Sender, bool& Done)>;

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition { poDesigned, poDefault, poScreenCenter };
enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

class TForm;

// A windowless control that paints into its form's window.
class TControl : public TComponent {
 public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;
  std::int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  TAlign Align = alNone;
  const TClassInfo& ClassInfo() const override;
  static const TClassInfo& StaticClassInfo();
  // The form the control sits on (its owner), or nullptr.
  TForm* Form() const;
};

// Left click (press and release of the left button inside; the second press of a double click
// gives none) and pointer moves in control coordinates (while the left button is held, moves
// outside the window are reported too). Its canvas draws straight into the window and is shown at
// once.
class TPaintBox : public TControl {
 public:
  explicit TPaintBox(TComponent* AOwner);
  ~TPaintBox() override;
  TNotifyEvent OnClick;
  TMouseMoveEvent OnMouseMove;
  TNotifyEvent OnPaint;
  TCanvas* Canvas();
  const TClassInfo& ClassInfo() const override;
  static const TClassInfo& StaticClassInfo();

 private:
  class ControlCanvas;
  std::unique_ptr<ControlCanvas> canvas_;
};

struct TFont {
  std::string Name;  // UTF-8
  std::int32_t Height = -11;
  std::int32_t Charset = 1;  // DEFAULT_CHARSET; SHIFTJIS_CHARSET is 128
  TColor Color = clBlack;
  std::uint32_t Style = 0;  // fsBold, fsItalic, fsUnderline, fsStrikeOut as bits 0..3
  std::int32_t Pitch = 0;   // fpDefault, fpVariable, fpFixed
  std::int32_t Size = 0;    // points; the description usually stores Height instead
};

// A top-level window. Its SDL window is created, hidden, when the form is first shown or its
// canvas first used; the client area is ClientWidth x ClientHeight, never scaled; bsDialog makes it
// fixed-size (min = max size hints) without minimise or maximise; poScreenCenter centres it.
class TForm : public TComponent {
 public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;

  std::string Caption;  // UTF-8
  std::int32_t Left = 0, Top = 0;
  std::int32_t ClientWidth = 0, ClientHeight = 0;
  std::int32_t Width = 0, Height = 0;  // the outer size, stored only: ClientWidth/Height rule
  TFormBorderStyle BorderStyle = bsSizeable;
  TPosition Position = poDesigned;
  TColor Color = clBtnFace;
  TFont Font;
  std::int32_t PixelsPerInch = 96;
  std::int32_t TextHeight = 12;
  bool OldCreateOrder = false;  // stored only
  bool Scaled = true;           // stored only: the window is never scaled
  bool KeyPreview = false;      // stored only: the form gets every key anyway
  TNotifyEvent OnCreate;
  TNotifyEvent OnDestroy;  // called when the application destroys its forms at the end
  TKeyEvent OnKeyDown;     // key-downs and their auto-repeats
  TKeyEvent OnKeyUp;

  void Show();
  bool Visible() const;
  // Asks the application to end when this is the main form.
  void Close();

  const TClassInfo& ClassInfo() const override;
  static const TClassInfo& StaticClassInfo();

  // Platform access for the library's own use.
  struct Window;
  Window* PlatformWindow();
  // The SDL window, created (hidden) if need be; nullptr before Application->Initialize.
  SDL_Window* SdlWindow();

 protected:
  // Reads `description` into this form (see ReadComponent), then runs OnCreate; an exception
  // escaping OnCreate goes to Application->HandleException and the form is still usable.
  // Description errors propagate as EStreamError.
  void LoadForm(std::string_view description);

 private:
  std::unique_ptr<Window> window_;
};

// Shows an error to the user: by default a message box titled "gurivo" with `message` and an OK
// button, which blocks until dismissed (stderr when no box can be shown). Tests replace it.
using TErrorBoxHandler = std::function<void(const std::string& message)>;
void SetErrorBoxHandler(TErrorBoxHandler handler);  // empty restores the default

class TApplication : public TComponent {
 public:
  explicit TApplication(TComponent* AOwner);
  ~TApplication() override;

  // Starts the video subsystem. With no display, prints one line on stderr and exits 1.
  void Initialize();
  // Constructs a form owned by the application; the first becomes the main form. A form
  // description error prints one line on stderr and exits 1.
  template <class T>
  void CreateForm(T*& reference) {
    reference = nullptr;
    CreateFormChecked([&]() -> TForm* {
      reference = new T(this);
      return reference;
    });
  }
  // Shows the main form and handles events until it is closed or Terminate is called. Between
  // events it calls OnIdle with Done preset to true; when the handler leaves Done false the loop
  // keeps calling it, waiting for the next event at most 1 ms between calls, without spinning.
  void Run();
  void Terminate();
  bool Terminated() const;
  // Handles every pending event and returns (one turn of the loop without the idle call).
  void ProcessMessages();
  // Shows the message of the exception being handled through the error box handler. Call it only
  // inside a catch block.
  void HandleException(TObject* Sender);

  TIdleEvent OnIdle;
  // For an idle handler that leaves Done false but knows it has nothing to do for a while (the
  // next frame is due in `milliseconds`): the loop then waits up to that long for input before the
  // next idle call, instead of at most 1 ms. Input still ends the wait at once. Applies to the
  // wait after the current idle call only; 0 or 1 keeps the 1 ms wait.
  void IdleWaitAtMost(std::uint32_t milliseconds) { idle_wait_ms_ = milliseconds; }
  TForm* MainForm() const { return main_form_; }

 private:
  friend class TForm;
  void CreateFormChecked(const std::function<TForm*()>& make);
  void Dispatch(const SDL_Event& event);
  void DispatchEvents(bool pump);
  bool WaitForInput(int timeout_ms);
  TForm* main_form_ = nullptr;
  bool terminated_ = false;
  std::uint32_t idle_wait_ms_ = 0;
};

// The one application object of the process; it exists from program start (SDL is started only
// by Initialize).
extern TApplication* Application;

}  // namespace vcl
