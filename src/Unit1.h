// The control window: a 300 x 480 picture of a control panel, composed about ten times a second
// from a base picture and an overlay with every element lit. The port button opens and closes the
// serial port; the arrow keys or the pointer resting on a drawn arrow drive DTR and RTS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vcl/application.h"
#include "platform/vcl/graphics.h"
#include "src/rs232c.h"

// Panel state: one set per process, all zero at program start, touched only on the user-interface
// thread.
namespace Unit1 {
extern bool PortOpened;              // the panel has opened the port
extern bool FrameReady;              // the frame pacer's due flag
extern bool ErrorActive;             // the error lamp is blinking
extern bool BlinkPhase;              // the error lamp is lit in the current blink phase
extern std::int32_t BlinkFrames;     // frames counted in the current blink phase
extern std::int32_t BlinkToggles;    // blink phase changes so far in the current error
extern std::uint32_t LastFrameTick;  // the frame pacer's reference time, ms
extern std::int32_t MouseX, MouseY;  // last pointer position over the paint box
extern std::uint16_t LastKey;        // last virtual-key code pressed
extern bool RestShown;               // the last frame shown was composed with the port closed and
                                     // no error blinking

// The port named when the program was started, which replaces the form's own (and its caption)
// when the window is created; empty: the form's own port.
extern std::string StartPort;

// A rectangle of the panel: columns Left to Right - 1 and rows Top to Bottom - 1 when copied; only
// points strictly inside when tested against the pointer.
struct Region {
  std::int32_t Left, Top, Right, Bottom;
};
inline constexpr Region OpenButton{171, 348, 288, 380};
inline constexpr Region OpenZone{172, 348, 288, 380};  // the open click zone starts one pixel in
inline constexpr Region CloseButton{171, 383, 288, 415};
inline constexpr Region PortLamp{155, 86, 267, 103};
inline constexpr Region PortBadge{23, 440, 131, 470};
inline constexpr Region LeftArrow{80, 252, 130, 297};
inline constexpr Region UpArrow{130, 200, 173, 250};
inline constexpr Region RightArrow{172, 252, 222, 297};
inline constexpr Region DtrLamp{155, 135, 267, 155};
inline constexpr Region RtsLamp{155, 109, 267, 129};
inline constexpr Region RtsLampUp{154, 109, 267, 129};  // the RTS lamp as the Up command lights it
inline constexpr Region ErrorLamp{230, 304, 287, 318};

inline constexpr std::int32_t FrameRate = 10;         // frames per second, at most
inline constexpr std::int32_t BlinkPhaseFrames = 3;   // frames per phase of the error lamp
inline constexpr std::int32_t BlinkPhaseChanges = 7;  // phase changes of one error
}  // namespace Unit1

class TForm1 : public vcl::TForm {
 public:
  explicit TForm1(vcl::TComponent* AOwner);
  ~TForm1() override;

  Trs232c* rs232c1 = nullptr;
  vcl::TPaintBox* PaintBox1 = nullptr;

  void FormCreate(vcl::TObject* Sender);
  void FormKeyDown(vcl::TObject* Sender, std::uint16_t& Key, vcl::TShiftState Shift);
  void PaintBox1Click(vcl::TObject* Sender);
  void PaintBox1MouseMove(vcl::TObject* Sender, vcl::TShiftState Shift, std::int32_t X,
                          std::int32_t Y);

  // The application's idle handler: composes and shows a frame when one is due. Leaves Done false
  // (call again soon) except at rest, when the frame shown has the port closed and no error
  // blinking and nothing has changed since: then the loop may wait for the next input.
  void AppIdle(vcl::TObject* Sender, bool& Done);

  const vcl::TClassInfo& ClassInfo() const override;
  static const vcl::TClassInfo& StaticClassInfo();

 private:
  std::unique_ptr<vcl::TBitmap> OffScreen;  // the frame under composition
  std::unique_ptr<vcl::TBitmap> BackImage;  // the panel with nothing lit
  std::unique_ptr<vcl::TBitmap> PartImage;  // the panel with every element lit

  bool FrameDue(std::int32_t rate);
  void BlinkError();
  void LightRegion(std::int32_t Left, std::int32_t Top, std::int32_t Right, std::int32_t Bottom);
  bool MouseIn(std::int32_t Left, std::int32_t Top, std::int32_t Right, std::int32_t Bottom) const;
  void LightRegion(const Unit1::Region& r) { LightRegion(r.Left, r.Top, r.Right, r.Bottom); }
  bool MouseIn(const Unit1::Region& r) const { return MouseIn(r.Left, r.Top, r.Right, r.Bottom); }
  void DriveSelect();
  void DriveLeft();
  void DriveUp();
  void DriveRight();
  void DriveStop();
};

extern TForm1* Form1;
