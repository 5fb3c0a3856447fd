#include "src/Unit1.h"

#include <filesystem>
#include <system_error>

#include "platform/win32/tick.h"
#include "src/port_label.h"

#ifndef GURIVO_INSTALLED_PICTURES
#error "GURIVO_INSTALLED_PICTURES (the pictures' folder relative to the program's) must be defined"
#endif

extern const char kUnit1Dfm[];

TForm1* Form1 = nullptr;

namespace Unit1 {
bool PortOpened = false;
bool FrameReady = false;
bool ErrorActive = false;
bool BlinkPhase = false;
std::int32_t BlinkFrames = 0;
std::int32_t BlinkToggles = 0;
std::uint32_t LastFrameTick = 0;
std::int32_t MouseX = 0, MouseY = 0;
std::uint16_t LastKey = 0;
bool RestShown = false;
std::string StartPort;
}  // namespace Unit1

using namespace Unit1;

namespace {

// Where the two pictures are read from: the current folder when it holds either of them, so a
// folder of one's own pictures wins and a missing one is reported there as it stands; otherwise
// the folder they were installed in beside the program (share/gurivo beside bin/), or the
// program's own folder where a build put them. With none of these holding them, the installed
// folder, so the error names where the pictures belong. Empty for the current folder, else a
// folder with a trailing '/'.
std::string PictureFolder() {
  std::error_code ec;
  if (std::filesystem::exists("back.bmp", ec) || std::filesystem::exists("backpart.bmp", ec)) {
    return "";
  }
  const std::string exe = vcl::TApplication::ExeName();
  if (exe.empty()) return "";
  const std::filesystem::path own = std::filesystem::path(exe).parent_path();
  const std::filesystem::path installed = (own / GURIVO_INSTALLED_PICTURES).lexically_normal();
  for (const std::filesystem::path& folder : {installed, own}) {
    if (std::filesystem::exists(folder / "back.bmp", ec)) return folder.string() + "/";
  }
  return installed.string() + "/";
}

}  // namespace

const vcl::TClassInfo& TForm1::StaticClassInfo() {
  static const vcl::TClassInfo info{"TForm1", &vcl::TForm::StaticClassInfo(), {}, {}};
  return info;
}

const vcl::TClassInfo& TForm1::ClassInfo() const {
  return StaticClassInfo();
}

TForm1::TForm1(vcl::TComponent* AOwner) : vcl::TForm(AOwner) {
  vcl::RegisterClasses({&StaticClassInfo(), &Trs232c::StaticClassInfo()});
  PublishField("rs232c1", rs232c1);
  PublishField("PaintBox1", PaintBox1);
  PublishMethod<void(vcl::TObject*)>("FormCreate", [this](vcl::TObject* s) { FormCreate(s); });
  PublishMethod<void(vcl::TObject*, std::uint16_t&, vcl::TShiftState)>(
      "FormKeyDown",
      [this](vcl::TObject* s, std::uint16_t& k, vcl::TShiftState sh) { FormKeyDown(s, k, sh); });
  PublishMethod<void(vcl::TObject*)>("PaintBox1Click",
                                     [this](vcl::TObject* s) { PaintBox1Click(s); });
  PublishMethod<void(vcl::TObject*, vcl::TShiftState, std::int32_t, std::int32_t)>(
      "PaintBox1MouseMove", [this](vcl::TObject* s, vcl::TShiftState sh, std::int32_t x,
                                   std::int32_t y) { PaintBox1MouseMove(s, sh, x, y); });
  LoadForm(kUnit1Dfm);
}

TForm1::~TForm1() {
  // The idle handler is bound to this window; it must not outlive it.
  if (vcl::Application->OnIdle) vcl::Application->OnIdle = nullptr;
}

void TForm1::FormCreate(vcl::TObject*) {
  // A port named at start, before the window is made: the caption says which port it drives.
  if (!StartPort.empty()) {
    rs232c1->portname = StartPort;
    Caption = "Horvanti GURIVO " + StartPort;
  }

  OffScreen = std::make_unique<vcl::TBitmap>();
  OffScreen->SetHeight(480);
  OffScreen->SetWidth(300);
  OffScreen->Canvas()->CopyMode = vcl::cmSrcCopy;

  const std::string folder = PictureFolder();
  BackImage = std::make_unique<vcl::TBitmap>();
  BackImage->LoadFromFile(folder + "back.bmp");
  BackImage->Canvas()->CopyMode = vcl::cmSrcCopy;

  PartImage = std::make_unique<vcl::TBitmap>();
  PartImage->LoadFromFile(folder + "backpart.bmp");
  PartImage->Canvas()->CopyMode = vcl::cmSrcCopy;
  // The pictures show COM1; another port's name is drawn in its place.
  if (rs232c1->portname != "COM1") {
    DrawPortName(*BackImage, *PartImage, PanelPortName(rs232c1->portname));
  }

  PortOpened = false;
  FrameReady = false;
  ErrorActive = false;
  BlinkPhase = false;
  RestShown = false;

  vcl::Application->OnIdle = [this](vcl::TObject* Sender, bool& Done) { AppIdle(Sender, Done); };
}

// ---- Pictures and regions ----

void TForm1::LightRegion(std::int32_t Left, std::int32_t Top, std::int32_t Right,
                         std::int32_t Bottom) {
  const vcl::TRect r = vcl::Rect(Left, Top, Right, Bottom);
  OffScreen->Canvas()->CopyRect(r, PartImage->Canvas(), r);
}

bool TForm1::MouseIn(std::int32_t Left, std::int32_t Top, std::int32_t Right,
                     std::int32_t Bottom) const {
  return Left < MouseX && MouseX < Right && Top < MouseY && MouseY < Bottom;
}

// ---- Frame loop ----

void TForm1::AppIdle(vcl::TObject*, bool& Done) {
  Done = false;
  if (!FrameDue(FrameRate)) {
    // At rest: the port closed, no error blinking, and the frame on screen shows just that. Every
    // further frame would be the same, so the loop may sleep until input arrives; the next call
    // then finds its frame due at once.
    if (RestShown && !PortOpened && !ErrorActive) {
      Done = true;
      return;
    }
    // Nothing changes before the next frame is due, so the loop may sleep until then; input still
    // wakes it at once. Without this hint it would wake every millisecond to call here again.
    const std::uint32_t elapsed = GetTickCount() - LastFrameTick;
    const auto period = static_cast<std::uint32_t>(1000.0 / FrameRate) + 1;  // "more than" 100
    vcl::Application->IdleWaitAtMost(elapsed < period ? period - elapsed : 1);
    return;
  }

  const bool resting = !PortOpened && !ErrorActive;
  OffScreen->Canvas()->Draw(0, 0, BackImage.get());
  if (PortOpened) {
    LightRegion(CloseButton);
    LightRegion(PortLamp);
    LightRegion(PortBadge);
    DriveSelect();
  } else {
    LightRegion(OpenButton);
  }
  BlinkError();
  PaintBox1->Canvas()->Draw(0, 0, OffScreen.get());
  RestShown = resting;
}

bool TForm1::FrameDue(std::int32_t rate) {
  if (FrameReady) {
    LastFrameTick = GetTickCount();
    FrameReady = false;
  }
  // Unsigned 32-bit difference: stays right when the tick count wraps.
  const std::uint32_t elapsed = GetTickCount() - LastFrameTick;
  if (static_cast<double>(elapsed) > 1000.0 / rate) FrameReady = true;
  return FrameReady;
}

void TForm1::BlinkError() {
  if (!ErrorActive) return;
  if (BlinkPhase) LightRegion(ErrorLamp);
  if (++BlinkFrames >= BlinkPhaseFrames) {
    BlinkFrames = 0;
    ++BlinkToggles;
    BlinkPhase = !BlinkPhase;
  }
  if (BlinkToggles >= BlinkPhaseChanges) {
    ErrorActive = false;
    BlinkToggles = 0;
  }
}

// ---- Input ----

void TForm1::FormKeyDown(vcl::TObject*, std::uint16_t& Key, vcl::TShiftState) {
  LastKey = Key;
}

void TForm1::PaintBox1MouseMove(vcl::TObject*, vcl::TShiftState, std::int32_t X, std::int32_t Y) {
  MouseX = X;
  MouseY = Y;
}

void TForm1::PaintBox1Click(vcl::TObject*) {
  if (PortOpened) {
    if (MouseIn(CloseButton)) {
      if (rs232c1->Close()) {
        PortOpened = false;
      } else {
        ErrorActive = true;
      }
    }
  } else if (MouseIn(OpenZone)) {
    if (rs232c1->Open()) {
      LastKey = vcl::VK_DOWN;  // every opening starts under pointer control
      PortOpened = true;
    } else {
      ErrorActive = true;
    }
  }
}

// ---- Drive control ----

void TForm1::DriveSelect() {
  switch (LastKey) {
    case vcl::VK_LEFT:
      DriveLeft();
      return;
    case vcl::VK_UP:
      DriveUp();
      return;
    case vcl::VK_RIGHT:
      DriveRight();
      return;
    default:
      break;
  }
  if (MouseIn(RightArrow)) {
    DriveRight();
  } else if (MouseIn(UpArrow)) {
    DriveUp();
  } else if (MouseIn(LeftArrow)) {
    DriveLeft();
  } else {
    DriveStop();
  }
}

// Each command lights its arrow whatever the port does, raises its line before dropping the other,
// and lights a lamp only once the call for that line succeeded.

void TForm1::DriveLeft() {
  LightRegion(LeftArrow);
  if (rs232c1->SetDTR(true)) {
    LightRegion(DtrLamp);
    rs232c1->SetRTS(false);
  } else {
    ErrorActive = true;
  }
}

void TForm1::DriveRight() {
  LightRegion(RightArrow);
  if (rs232c1->SetRTS(true)) {
    LightRegion(RtsLamp);
    rs232c1->SetDTR(false);
  } else {
    ErrorActive = true;
  }
}

void TForm1::DriveUp() {
  LightRegion(UpArrow);
  if (!rs232c1->SetDTR(true)) {
    ErrorActive = true;
    return;
  }
  LightRegion(DtrLamp);
  if (rs232c1->SetRTS(true)) {
    LightRegion(RtsLampUp);
  } else {
    ErrorActive = true;
  }
}

void TForm1::DriveStop() {
  // A drop that failed while the program was asked to end (a USB adapter whose control transfer
  // timed out hangs each call for seconds) is not followed by the other: closing the port, which
  // comes next, drops both lines, and ending waits for no second hanging call.
  if (!rs232c1->SetDTR(false) && vcl::Application->EndRequested()) return;
  rs232c1->SetRTS(false);
}
