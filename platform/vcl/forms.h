// Windows and controls: a form with a fixed dialog frame, a paint box, and keyboard and mouse
// events with Windows virtual-key codes. Forms know nothing of the application: closing one runs
// the close hook its owner installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/vcl/classes.h"
#include "platform/vcl/graphics.h"
#include "platform/vcl/keys.h"

namespace vcl {

namespace screen {
struct Event;
class Window;
}  // namespace screen

// Modifier keys and mouse buttons held during an event.
using TShiftState = std::uint32_t;
inline constexpr TShiftState ssShift = 1u << 0, ssAlt = 1u << 1, ssCtrl = 1u << 2, ssLeft = 1u << 3,
                             ssRight = 1u << 4, ssMiddle = 1u << 5, ssDouble = 1u << 6;

using TKeyEvent = std::function<void(TObject* Sender, std::uint16_t& Key, TShiftState Shift)>;
using TMouseMoveEvent =
    std::function<void(TObject* Sender, TShiftState Shift, std::int32_t X, std::int32_t Y)>;

enum TFormBorderStyle : std::uint8_t {
  bsNone,
  bsSingle,
  bsSizeable,
  bsDialog,
  bsToolWindow,
  bsSizeToolWin
};
enum TPosition : std::uint8_t { poDesigned, poDefault, poScreenCenter };
enum TAlign : std::uint8_t { alNone, alTop, alBottom, alLeft, alRight, alClient };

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

// A top-level window. Its window is created, hidden, when the form is first shown or its canvas
// first used; the client area is ClientWidth x ClientHeight, never scaled; bsDialog makes it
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
  // Runs the close hook when one is installed (the application's main form: the application
  // ends), and otherwise hides the window.
  void Close();
  void SetCloseHook(std::function<void()> hook) { close_hook_ = std::move(hook); }

  const TClassInfo& ClassInfo() const override;
  static const TClassInfo& StaticClassInfo();

  // Platform access for the library's own use.
  // The form's window, created (hidden) if need be; nullptr before the screen is open.
  screen::Window* PlatformWindow();
  // Shows `areas` (window pixels) of the window's image on the screen.
  void Present(std::span<const TRect> areas);
  // Handles one event of this form's window: keys, pointer, expose, close.
  void HandleEvent(const screen::Event& event);
  // The live form whose window has this id, or nullptr.
  static TForm* OfWindow(std::uint32_t window_id);

 protected:
  // Reads `description` into this form (see ReadComponent), then runs OnCreate; an exception
  // escaping OnCreate goes to the form exception hook and the form is still usable.
  // Description errors propagate as EStreamError.
  void LoadForm(std::string_view description);

 private:
  // Reports the pointer at the event's position to the control under it (or to the one pressed).
  void MovePointer(const screen::Event& e);
  std::unique_ptr<screen::Window> window_;
  bool shown_ = false;
  bool pointer_known_ = false;  // where the pointer was last reported to the controls
  std::int32_t pointer_x_ = 0, pointer_y_ = 0;
  std::string title_;
  std::function<void()> close_hook_;
};

// Where an exception escaping a form's OnCreate goes (the application installs its own, which
// shows the error box); called inside the catch block. By default the message goes to stderr.
using TFormExceptionHook = std::function<void(TObject* sender)>;
void SetFormExceptionHook(TFormExceptionHook hook);

}  // namespace vcl
