// Forms on windows of the screen, and the paint box: input is turned into the controls' events
// here.
#include "platform/vcl/forms.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/text/printable.h"
#include "platform/vcl/screen.h"

namespace vcl {

namespace {

// Every live form, to route window events by window id.
// Left to the end of the process: forms may outlive static destruction order.
std::vector<TForm*>& Forms() {
  // Built on the first call, so a form constructed during the static initialisation of another
  // unit already finds the list usable.
  static auto* forms = new std::vector<TForm*>;
  return *forms;
}

// Holds an empty function until SetFormExceptionHook stores one; LoadForm tests it before each
// call.
TFormExceptionHook& ExceptionHook() {
  static auto* hook = new TFormExceptionHook;
  return *hook;
}

// The paint box the left button went down on, while it is held; it gets every move, also outside
// the window, and the click when the button comes up inside it.
TPaintBox* g_pressed = nullptr;

// The last left press, to tell the second press of a double click: within 500 ms and at most 2
// pixels away from the first in either direction (a 4 x 4 box), as Windows counts them.
struct LastPress {
  // A count of 0 means no press has been seen, so the zeroed window, time and position cannot
  // match a first press.
  std::uint32_t window = 0, time = 0;
  std::int32_t x = 0, y = 0;
  int count = 0;
} g_last_press;
constexpr std::uint32_t kDoubleClickMs = 500;
constexpr std::int32_t kDoubleClickReach = 2;

// Maps the modifier and button bits of a screen event to a TShiftState. Button 2 is the middle one
// and button 3 the right one; bits not tested here, such as Num Lock, are dropped.
TShiftState ShiftOf(std::uint32_t state) {
  TShiftState s = 0;
  if (state & screen::kShift) s |= ssShift;
  if (state & screen::kControl) s |= ssCtrl;
  if (state & screen::kAlt) s |= ssAlt;
  if (state & screen::kButton1) s |= ssLeft;
  if (state & screen::kButton3) s |= ssRight;
  if (state & screen::kButton2) s |= ssMiddle;
  return s;
}

// The left and top edges belong to the control, the right and bottom ones do not: Left 10 with
// Width 5 covers x 10 to 14, and a width of 0 covers nothing. The sums are made in 64 bits because
// Left + Width can exceed the 32-bit range.
bool Contains(const TControl& c, std::int32_t x, std::int32_t y) {
  return x >= c.Left && y >= c.Top && std::int64_t{x} < std::int64_t{c.Left} + c.Width &&
         std::int64_t{y} < std::int64_t{c.Top} + c.Height;
}

// The topmost paint box of `form` under (x, y): the last created wins.
TPaintBox* PaintBoxAt(const TForm& form, std::int32_t x, std::int32_t y) {
  for (int i = form.ComponentCount() - 1; i >= 0; --i) {
    auto* box = dynamic_cast<TPaintBox*>(form.Components(i));
    if (box != nullptr && Contains(*box, x, y)) return box;
  }
  return nullptr;
}

// Lays out aligned controls over the client area, in creation order.
void Realign(TForm& form) {
  // l, t, r, b bound the area still free, and each strip cut off shrinks it for the controls that
  // follow. In a 320 x 240 client area, an alTop control 30 high gets 320 x 30; an alLeft one 50
  // wide then gets Top 30 and Height 210; an alClient one after both gets Left 50, Top 30 and 270
  // x 210.
  std::int32_t l = 0, t = 0, r = form.ClientWidth, b = form.ClientHeight;
  for (int i = 0; i < form.ComponentCount(); ++i) {
    auto* c = dynamic_cast<TControl*>(form.Components(i));
    // Owned components that are no controls have no rectangle and take no space.
    if (c == nullptr) continue;
    switch (c->Align) {
      case alNone:
        break;
      case alTop:
        // A strip keeps the dimension that sets its thickness, here Height; position and length
        // are overwritten, so their stored values do not matter.
        c->Left = l, c->Top = t, c->Width = r - l;
        t += c->Height;
        break;
      case alBottom:
        c->Left = l, c->Top = b - c->Height, c->Width = r - l;
        b -= c->Height;
        break;
      case alLeft:
        c->Left = l, c->Top = t, c->Height = b - t;
        l += c->Width;
        break;
      case alRight:
        c->Left = r - c->Width, c->Top = t, c->Height = b - t;
        r -= c->Width;
        break;
      case alClient:
        // Strips may add up to more than the client area, leaving r below l or b below t; the size
        // then becomes 0 instead of negative.
        c->Left = l, c->Top = t, c->Width = std::max(0, r - l), c->Height = std::max(0, b - t);
        break;
    }
  }
}

// Colour names a description may use, resolved to 0x00BBGGRR; the system colours as the platform
// shows them.
const std::pair<std::string_view, TColor> kColors[] = {
    {"clBlack", 0x000000},        {"clMaroon", 0x000080},      {"clGreen", 0x008000},
    {"clOlive", 0x008080},        {"clNavy", 0x800000},        {"clPurple", 0x800080},
    {"clTeal", 0x808000},         {"clGray", 0x808080},        {"clSilver", 0xC0C0C0},
    {"clRed", 0x0000FF},          {"clLime", 0x00FF00},        {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},         {"clFuchsia", 0xFF00FF},     {"clAqua", 0xFFFF00},
    {"clWhite", 0xFFFFFF},        {"clBtnFace", clBtnFace},    {"clWindow", 0xFFFFFF},
    {"clWindowText", 0x000000},   {"clBtnText", 0x000000},     {"clBtnShadow", 0xA0A0A0},
    {"clBtnHighlight", 0xFFFFFF}, {"clHighlight", 0xD77800},   {"clHighlightText", 0xFFFFFF},
    {"clGrayText", 0x6D6D6D},     {"clWindowFrame", 0x646464}, {"clMenu", 0xF0F0F0},
    {"clMenuText", 0x000000},     {"clInfoBk", 0xE1FFFF},      {"clInfoText", 0x000000},
    {"clNone", 0x1FFFFFFF},       {"clDefault", 0x20000000},
};

TColor StreamColor(const TStreamValue& v, std::string_view property) {
  if (v.kind == TStreamValue::Kind::Integer) {
    // The range joins the signed and the unsigned 32-bit one, so a colour with its top bit set may
    // be written either way: -1 and 4294967295 both pass.
    if (v.integer >= INT32_MIN && v.integer <= UINT32_MAX) return static_cast<TColor>(v.integer);
    throw EStreamError("invalid value for " + std::string(property) + ": colour out of range");
  }
  if (v.kind == TStreamValue::Kind::Identifier) {
    // Names must match exactly, case included; one that is not in the table ends at the throw
    // below, like a value of the wrong kind.
    for (const auto& [name, value] : kColors) {
      if (name == v.text) return value;
    }
  }
  throw EStreamError("invalid value for " + std::string(property) + ": a colour expected");
}

// A charset written as a number is not checked against the names below; only an identifier has to
// be one of them.
std::int32_t StreamCharset(const TStreamValue& v, std::string_view property) {
  if (v.kind == TStreamValue::Kind::Integer) return StreamInteger(v, property);
  return StreamEnum(v, property,
                    {{"ANSI_CHARSET", 0},
                     {"DEFAULT_CHARSET", 1},
                     {"SYMBOL_CHARSET", 2},
                     {"MAC_CHARSET", 77},
                     {"SHIFTJIS_CHARSET", 128},
                     {"HANGEUL_CHARSET", 129},
                     {"JOHAB_CHARSET", 130},
                     {"GB2312_CHARSET", 134},
                     {"CHINESEBIG5_CHARSET", 136},
                     {"GREEK_CHARSET", 161},
                     {"TURKISH_CHARSET", 162},
                     {"VIETNAMESE_CHARSET", 163},
                     {"HEBREW_CHARSET", 177},
                     {"ARABIC_CHARSET", 178},
                     {"BALTIC_CHARSET", 186},
                     {"RUSSIAN_CHARSET", 204},
                     {"THAI_CHARSET", 222},
                     {"EASTEUROPE_CHARSET", 238},
                     {"OEM_CHARSET", 255}});
}

// The cast is unchecked. It holds because a setter is found only through the class information of
// its own class or of one derived from it, so a class must list setters for itself alone and reach
// inherited ones through `parent`.
template <class C>
C& As(TComponent& c) {
  return static_cast<C&>(c);
}

// Registers the standard classes with the reader as soon as the library is linked in.
const bool g_registered = [] {
  // The variable exists only for the side effect of its initialiser. Each StaticClassInfo builds
  // its table on first use, so the order of static initialisation between units does not matter
  // here.
  RegisterClasses({&TComponent::StaticClassInfo(), &TControl::StaticClassInfo(),
                   &TPaintBox::StaticClassInfo(), &TForm::StaticClassInfo()});
  return true;
}();

}  // namespace

// ---- TControl and TPaintBox ----

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}
TControl::~TControl() {
  // A box can be destroyed while the button is held, for instance by its own mouse handler; the
  // next move or release would otherwise go through a dangling pointer.
  if (g_pressed == this) g_pressed = nullptr;
}

// Only the direct owner counts: null when there is no owner or when it is not a form.
TForm* TControl::Form() const {
  return dynamic_cast<TForm*>(Owner());
}

const TClassInfo& TControl::ClassInfo() const {
  return StaticClassInfo();
}
// Built once on the first call and kept for the rest of the run, since other tables hold its
// address as their parent.
const TClassInfo& TControl::StaticClassInfo() {
  static const TClassInfo info{
      "TControl",
      &TComponent::StaticClassInfo(),
      [](TComponent* owner) { return new TControl(owner); },
      {
          {"Left", [](TComponent& c, const TStreamValue& v,
                      TComponent&) { As<TControl>(c).Left = StreamInteger(v, "Left"); }},
          {"Top", [](TComponent& c, const TStreamValue& v,
                     TComponent&) { As<TControl>(c).Top = StreamInteger(v, "Top"); }},
          {"Width", [](TComponent& c, const TStreamValue& v,
                       TComponent&) { As<TControl>(c).Width = StreamInteger(v, "Width"); }},
          {"Height", [](TComponent& c, const TStreamValue& v,
                        TComponent&) { As<TControl>(c).Height = StreamInteger(v, "Height"); }},
          {"Align",
           [](TComponent& c, const TStreamValue& v, TComponent&) {
             // alCustom is read as alNone, so Realign leaves such a control at its stored bounds.
             As<TControl>(c).Align = static_cast<TAlign>(StreamEnum(v, "Align",
                                                                    {{"alNone", alNone},
                                                                     {"alTop", alTop},
                                                                     {"alBottom", alBottom},
                                                                     {"alLeft", alLeft},
                                                                     {"alRight", alRight},
                                                                     {"alClient", alClient},
                                                                     {"alCustom", alNone}}));
           }},
      }};
  return info;
}

// Leads drawing on a paint box to the window of its form. If the window has server-side contents,
// reads and writes go to that picture and Surface supplies only a size; otherwise Surface is the
// window's image in memory. The window is asked for on each call, so a canvas obtained before the
// screen was open works afterwards.
class TPaintBox::ControlCanvas : public TCanvas {
 public:
  explicit ControlCanvas(TPaintBox* box) : box_(box) {}
  // A window whose contents the server keeps is drawn there; its image in memory is never made.
  TPixels* Surface() const override {
    screen::Window* w = Window();
    // Without a form, or before the screen is open, there is nothing to draw on; Bounds turns this
    // into an empty rectangle.
    if (w == nullptr) return nullptr;
    if (w->Contents() == nullptr) return &w->Image();
    const TRect at = w->Placement();
    // The null first member says there are no pixels in memory; only the dimensions are
    // meaningful. They are refreshed from the current placement on each call, and the returned
    // pointer refers to this one member, so a later call overwrites what it shows.
    shape_ = TPixels{nullptr, at.Right - at.Left, at.Bottom - at.Top, at.Right - at.Left};
    return &shape_;
  }
  // A null result means that there is no window or that its pixels are in memory, where Surface
  // gives access to them.
  screen::Picture* WriteTarget(bool) override {
    screen::Window* w = Window();
    return w != nullptr ? w->Contents() : nullptr;
  }
  const screen::Picture* ReadSource(const TRect&) const override {
    screen::Window* w = Window();
    return w != nullptr ? w->Contents() : nullptr;
  }
  TRect Bounds() const override {
    // Must come before the box's corners are read: the first call may create the window, which
    // realigns the controls and so moves or resizes the box.
    TPixels* s = Surface();
    if (s == nullptr) return TRect{};
    // Cuts the box to the surface. On one 320 wide, a box with Left 300 and Width 105 gets l = 300
    // and r = 405 cut to 320. Using l and t as lower limits keeps the right and bottom from
    // falling below them, and the 64-bit sums cannot overflow.
    std::int64_t l = std::clamp<std::int64_t>(box_->Left, 0, s->width);
    std::int64_t t = std::clamp<std::int64_t>(box_->Top, 0, s->height);
    std::int64_t r = std::clamp<std::int64_t>(std::int64_t{box_->Left} + box_->Width, l, s->width);
    std::int64_t b = std::clamp<std::int64_t>(std::int64_t{box_->Top} + box_->Height, t, s->height);
    // Canvas (0, 0) is the control's corner even when that lies outside the window.
    if (box_->Left < 0 || box_->Top < 0) {
      // Keeps the negative corner as the origin: a box at Left -10 with Width 105 gives Left -10
      // and Right 95, so canvas x 10 is the first column inside the window.
      return TRect{box_->Left, box_->Top, static_cast<std::int32_t>(r),
                   static_cast<std::int32_t>(b)};
    }
    return TRect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t),
                 static_cast<std::int32_t>(r), static_cast<std::int32_t>(b)};
  }

 protected:
  // Finished drawing goes to the form, which passes it on only while it is shown.
  void Changed(const std::vector<TRect>& areas) override {
    if (TForm* form = Form()) form->Present(areas);
  }

 private:
  // The box's form, looked up again only when its owner changes: every frame asks for it.
  TForm* Form() const {
    // Both cached pointers start as null, which is already the right answer for a box without an
    // owner.
    if (TComponent* owner = box_->Owner(); owner != owner_) {
      owner_ = owner;
      form_ = dynamic_cast<TForm*>(owner);
    }
    return form_;
  }
  // Not a plain lookup: PlatformWindow creates the window on the first request, so even asking for
  // the canvas bounds can bring it into being, still hidden.
  screen::Window* Window() const {
    TForm* form = Form();
    return form != nullptr ? form->PlatformWindow() : nullptr;
  }
  // Not owned. The box owns this canvas, so the pointer stays valid for the canvas's whole life.
  TPaintBox* box_;
  // Mutable because the const methods Surface and Form refresh these members.
  mutable TPixels shape_;
  mutable TComponent* owner_ = nullptr;
  mutable TForm* form_ = nullptr;
};

TPaintBox::TPaintBox(TComponent* AOwner)
    : TControl(AOwner), canvas_(std::make_unique<ControlCanvas>(this)) {
  // The size of a box whose description stores none; stored Width and Height values are applied
  // after construction and replace it.
  Width = 105;
  Height = 105;
}
TPaintBox::~TPaintBox() = default;

// The canvas stays the property of the box; callers must not delete it or use it after the box is
// gone.
TCanvas* TPaintBox::Canvas() {
  return canvas_.get();
}

const TClassInfo& TPaintBox::ClassInfo() const {
  return StaticClassInfo();
}
// Position, size and Align come from TControl through the parent link. The event setters look
// their method up in `root`, the form being read, and fail if its signature differs from the one
// given here.
const TClassInfo& TPaintBox::StaticClassInfo() {
  static const TClassInfo info{
      "TPaintBox",
      &TControl::StaticClassInfo(),
      [](TComponent* owner) { return new TPaintBox(owner); },
      {
          {"OnClick",
           [](TComponent& c, const TStreamValue& v, TComponent& root) {
             As<TPaintBox>(c).OnClick = StreamMethod<void(TObject*)>(v, "OnClick", root);
           }},
          {"OnPaint",
           [](TComponent& c, const TStreamValue& v, TComponent& root) {
             As<TPaintBox>(c).OnPaint = StreamMethod<void(TObject*)>(v, "OnPaint", root);
           }},
          {"OnMouseMove",
           [](TComponent& c, const TStreamValue& v, TComponent& root) {
             As<TPaintBox>(c).OnMouseMove =
                 StreamMethod<void(TObject*, TShiftState, std::int32_t, std::int32_t)>(
                     v, "OnMouseMove", root);
           }},
      }};
  return info;
}

// ---- TForm ----

TForm::TForm(TComponent* AOwner) : TComponent(AOwner) {
  Font.Name = "Tahoma";
  // OfWindow cannot find the form yet: it skips forms whose window has not been created.
  Forms().push_back(this);
}

TForm::~TForm() {
  auto& forms = Forms();
  forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
  // Done here while Form() still recognises the owner as a TForm. The owned boxes are destroyed
  // later, in the TComponent destructor, when that cast would no longer succeed.
  if (g_pressed != nullptr && g_pressed->Form() == this) g_pressed = nullptr;
}

// Returns null for an id that belongs to no live form, so callers have to test the result.
TForm* TForm::OfWindow(std::uint32_t window_id) {
  for (TForm* f : Forms()) {
    if (f->window_ != nullptr && f->window_->Id() == window_id) return f;
  }
  return nullptr;
}

screen::Window* TForm::PlatformWindow() {
  // The window is created once; property changes made afterwards do not rebuild it, though Show
  // still carries over a new Caption.
  if (window_ != nullptr) return window_.get();
  screen::Screen* s = screen::Current();
  if (s == nullptr) return nullptr;  // before the application opened the screen
  screen::WindowSpec wanted;
  wanted.title = Caption;
  // The client size wins, then the outer size, then a fixed default, so that the window never gets
  // a zero or negative size.
  wanted.width = ClientWidth > 0 ? ClientWidth : (Width > 0 ? Width : 320);
  wanted.height = ClientHeight > 0 ? ClientHeight : (Height > 0 ? Height : 240);
  // At most one of `centred` and `place` is set; with poDefault neither is, and Left and Top are
  // then not requested as a position.
  wanted.centred = Position == poScreenCenter;
  wanted.place = Position == poDesigned;
  wanted.x = Left;
  wanted.y = Top;
  wanted.fixed_size = BorderStyle != bsSizeable && BorderStyle != bsSizeToolWin;
  wanted.dialog = BorderStyle == bsDialog;
  // Swaps the red and blue bytes, turning 0x00BBGGRR into 0x00RRGGBB: clHighlight, 0xD77800,
  // becomes 0x0078D7.
  wanted.background = (Color & 0xFF) << 16 | (Color & 0xFF00) | (Color >> 16 & 0xFF);
  window_ = s->CreateWindow(wanted);
  title_ = Caption;
  // Writes the chosen size back before Realign, which lays out by these fields. A form that stored
  // only Width 400 now has ClientWidth 400.
  ClientWidth = wanted.width;
  ClientHeight = wanted.height;
  Realign(*this);
  return window_.get();
}

void TForm::Present(std::span<const TRect> areas) {
  // Areas reported before the form is shown are dropped without loss, because Show presents the
  // whole window.
  if (window_ != nullptr && shown_ && !areas.empty()) window_->Present(areas);
}

void TForm::Show() {
  screen::Window* w = PlatformWindow();
  if (w == nullptr) throw Exception("cannot create the window: the screen is not open");
  // The caption may have changed since the window was created or last shown; title_ remembers what
  // the window was given.
  if (title_ != Caption) {
    w->SetTitle(Caption);
    title_ = Caption;
  }
  // Repeated for a window that already existed, as alignments or sizes may have changed since it
  // was created.
  Realign(*this);
  if (!shown_) {
    w->Show();
    shown_ = true;
  }
  const TRect at = w->Placement();
  // Takes the window's current size, moved to the origin because the areas to present are relative
  // to the window.
  const TRect all{0, 0, at.Right - at.Left, at.Bottom - at.Top};
  w->Present({&all, 1});
}

bool TForm::Visible() const {
  return window_ != nullptr && shown_;
}

// A hook replaces the default completely: the window is then not hidden here and shown_ stays as
// it is. Without one the window is only hidden, so a later Show can bring the same one back.
void TForm::Close() {
  if (close_hook_) {
    close_hook_();
  } else if (window_ != nullptr && shown_) {
    window_->Hide();
    shown_ = false;
  }
}

void TForm::HandleEvent(const screen::Event& e) {
  using Kind = screen::Event::Kind;
  switch (e.kind) {
    case Kind::Close:
      Close();
      break;
    case Kind::Expose: {
      // Every box paints, whatever area was exposed, in creation order, so that a later box ends
      // up on top, as PaintBoxAt assumes.
      for (int i = 0; i < ComponentCount(); ++i) {
        auto* box = dynamic_cast<TPaintBox*>(Components(i));
        if (box != nullptr && box->OnPaint) box->OnPaint(box);
      }
      // Comes after the handlers so that the exposed area is dealt with once they have drawn.
      if (window_ != nullptr && shown_) window_->Exposed(e.area);
      break;
    }
    case Kind::KeyDown:
    case Kind::KeyUp: {
      std::uint16_t key = VirtualKeyOf(e.keysym, (e.state & screen::kNumLock) != 0);
      // 0 stands for a key without a virtual key code; no handler hears of it.
      if (key == 0) break;
      TKeyEvent& handler = e.kind == Kind::KeyDown ? OnKeyDown : OnKeyUp;
      // The handler takes the key by reference and may change it, but the change reaches only this
      // local copy and has no further effect.
      if (handler) handler(this, key, ShiftOf(e.state));
      break;
    }
    case Kind::Motion:
      MovePointer(e);
      break;
    case Kind::ButtonDown: {
      // A press where the pointer has not been reported reaches the controls as a move there first
      // (the pointer may have rested since the window appeared under it).
      if (!pointer_known_ || pointer_x_ != e.x || pointer_y_ != e.y) MovePointer(e);
      // Other buttons have moved the pointer by now but leave the double-click record and the
      // pressed box alone.
      if (e.button != 1) break;
      LastPress& last = g_last_press;
      // A press at time 1000 at (100, 100) followed by one at 1400 at (102, 99) matches; at x 103
      // it would not. The unsigned difference also survives the clock wrapping: from 0xFFFFFF00 to
      // 0x64 is 356 ms.
      const bool again = last.count > 0 && last.window == e.window &&
                         e.time - last.time <= kDoubleClickMs &&
                         std::abs(e.x - last.x) <= kDoubleClickReach &&
                         std::abs(e.y - last.y) <= kDoubleClickReach;
      // Recorded for each left press, so time and distance are measured from the previous press,
      // not from the first of a series.
      last = LastPress{e.window, e.time, e.x, e.y, again ? last.count + 1 : 1};
      // An even count is the second press of a double click, which gives no click.
      g_pressed = last.count % 2 == 1 ? PaintBoxAt(*this, e.x, e.y) : nullptr;
      break;
    }
    case Kind::ButtonUp: {
      if (e.button != 1) break;
      TPaintBox* box = g_pressed;
      // Cleared before the handler runs, since OnClick may destroy the box or cause further events
      // to be handled.
      g_pressed = nullptr;
      // g_pressed is shared by all forms, hence the check of the form. A press inside the box that
      // is dragged out and released elsewhere gives no click.
      if (box != nullptr && box->Form() == this && Contains(*box, e.x, e.y) && box->OnClick) {
        box->OnClick(box);
      }
      break;
    }
    case Kind::Destroyed:
    case Kind::Quit:
      break;
  }
}

void TForm::MovePointer(const screen::Event& e) {
  pointer_known_ = true;
  pointer_x_ = e.x;
  pointer_y_ = e.y;
  // The release may never have been reported here; a move without the left button held ends the
  // capture, so the box stops receiving moves from outside.
  if (g_pressed != nullptr && !(e.state & screen::kButton1)) g_pressed = nullptr;
  TPaintBox* box = g_pressed != nullptr ? g_pressed : PaintBoxAt(*this, e.x, e.y);
  if (box != nullptr && box->OnMouseMove) {
    // Coordinates are relative to the box and can be negative or beyond its size while it holds
    // the press: with Left 50 and the pointer at 40, x is -10.
    box->OnMouseMove(box, ShiftOf(e.state), e.x - box->Left, e.y - box->Top);
  }
}

void TForm::LoadForm(std::string_view description) {
  // Order matters: this constructs the children, fills the published fields and binds the events,
  // and Realign then settles the layout, so OnCreate sees a complete form. Errors in the
  // description go to the caller, unlike those thrown by OnCreate.
  ReadComponent(*this, description);
  Realign(*this);
  if (OnCreate) {
    try {
      OnCreate(this);
    } catch (...) {
      if (ExceptionHook()) {
        // Called inside the catch block, so the hook can rethrow the current exception to examine
        // it. If the hook returns, LoadForm ends normally and the form remains usable by its
        // caller.
        ExceptionHook()(this);
      } else {
        try {
          // Rethrown only to tell standard exceptions, which carry a message, from anything else.
          throw;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "gurivo: %s\n", text::Printable(e.what(), false).c_str());
        } catch (...) {
          std::fprintf(stderr, "gurivo: unknown error\n");
        }
      }
    }
  }
}

const TClassInfo& TForm::ClassInfo() const {
  return StaticClassInfo();
}
const TClassInfo& TForm::StaticClassInfo() {
  using V = const TStreamValue&;
  using R = TComponent&;
  static const TClassInfo info{
      "TForm",
      &TComponent::StaticClassInfo(),
      [](TComponent* owner) { return new TForm(owner); },
      {
          {"Left", [](R c, V v, R) { As<TForm>(c).Left = StreamInteger(v, "Left"); }},
          {"Top", [](R c, V v, R) { As<TForm>(c).Top = StreamInteger(v, "Top"); }},
          {"Width", [](R c, V v, R) { As<TForm>(c).Width = StreamInteger(v, "Width"); }},
          {"Height", [](R c, V v, R) { As<TForm>(c).Height = StreamInteger(v, "Height"); }},
          {"ClientWidth",
           [](R c, V v, R) { As<TForm>(c).ClientWidth = StreamInteger(v, "ClientWidth"); }},
          {"ClientHeight",
           [](R c, V v, R) { As<TForm>(c).ClientHeight = StreamInteger(v, "ClientHeight"); }},
          {"Caption", [](R c, V v, R) { As<TForm>(c).Caption = StreamUtf8(v, "Caption"); }},
          {"Color", [](R c, V v, R) { As<TForm>(c).Color = StreamColor(v, "Color"); }},
          {"BorderStyle",
           [](R c, V v, R) {
             As<TForm>(c).BorderStyle =
                 static_cast<TFormBorderStyle>(StreamEnum(v, "BorderStyle",
                                                          {{"bsNone", bsNone},
                                                           {"bsSingle", bsSingle},
                                                           {"bsSizeable", bsSizeable},
                                                           {"bsDialog", bsDialog},
                                                           {"bsToolWindow", bsToolWindow},
                                                           {"bsSizeToolWin", bsSizeToolWin}}));
           }},
          {"Position",
           [](R c, V v, R) {
             // Positions without a counterpart share the nearest one: all centring variants centre
             // on the screen, and poDefaultSizeOnly keeps the stored Left and Top.
             As<TForm>(c).Position =
                 static_cast<TPosition>(StreamEnum(v, "Position",
                                                   {{"poDesigned", poDesigned},
                                                    {"poDefault", poDefault},
                                                    {"poDefaultPosOnly", poDefault},
                                                    {"poDefaultSizeOnly", poDesigned},
                                                    {"poScreenCenter", poScreenCenter},
                                                    {"poDesktopCenter", poScreenCenter},
                                                    {"poMainFormCenter", poScreenCenter},
                                                    {"poOwnerFormCenter", poScreenCenter}}));
           }},
          {"Font.Charset",
           [](R c, V v, R) { As<TForm>(c).Font.Charset = StreamCharset(v, "Font.Charset"); }},
          {"Font.Color",
           [](R c, V v, R) { As<TForm>(c).Font.Color = StreamColor(v, "Font.Color"); }},
          {"Font.Height",
           [](R c, V v, R) { As<TForm>(c).Font.Height = StreamInteger(v, "Font.Height"); }},
          {"Font.Size",
           [](R c, V v, R) { As<TForm>(c).Font.Size = StreamInteger(v, "Font.Size"); }},
          {"Font.Name", [](R c, V v, R) { As<TForm>(c).Font.Name = StreamUtf8(v, "Font.Name"); }},
          {"Font.Style",
           [](R c, V v, R) {
             // The order of the names fixes the bits: fsBold is 1, fsItalic 2, fsUnderline 4 and
             // fsStrikeOut 8, so bold with underline gives 5.
             As<TForm>(c).Font.Style =
                 StreamSet(v, "Font.Style", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"});
           }},
          {"Font.Pitch",
           [](R c, V v, R) {
             As<TForm>(c).Font.Pitch =
                 StreamEnum(v, "Font.Pitch", {{"fpDefault", 0}, {"fpVariable", 1}, {"fpFixed", 2}});
           }},
          {"OldCreateOrder",
           [](R c, V v, R) { As<TForm>(c).OldCreateOrder = StreamBoolean(v, "OldCreateOrder"); }},
          {"Scaled", [](R c, V v, R) { As<TForm>(c).Scaled = StreamBoolean(v, "Scaled"); }},
          {"KeyPreview",
           [](R c, V v, R) { As<TForm>(c).KeyPreview = StreamBoolean(v, "KeyPreview"); }},
          {"PixelsPerInch",
           [](R c, V v, R) { As<TForm>(c).PixelsPerInch = StreamInteger(v, "PixelsPerInch"); }},
          {"TextHeight",
           [](R c, V v, R) { As<TForm>(c).TextHeight = StreamInteger(v, "TextHeight"); }},
          {"OnCreate",
           [](R c, V v, R root) {
             // Only stored while reading; LoadForm calls it once the whole description has been
             // applied.
             As<TForm>(c).OnCreate = StreamMethod<void(TObject*)>(v, "OnCreate", root);
           }},
          {"OnDestroy",
           [](R c, V v, R root) {
             As<TForm>(c).OnDestroy = StreamMethod<void(TObject*)>(v, "OnDestroy", root);
           }},
          {"OnKeyDown",
           [](R c, V v, R root) {
             As<TForm>(c).OnKeyDown =
                 StreamMethod<void(TObject*, std::uint16_t&, TShiftState)>(v, "OnKeyDown", root);
           }},
          {"OnKeyUp",
           [](R c, V v, R root) {
             As<TForm>(c).OnKeyUp =
                 StreamMethod<void(TObject*, std::uint16_t&, TShiftState)>(v, "OnKeyUp", root);
           }},
      }};
  return info;
}

// Replaces any earlier hook; an empty function brings back the message on stderr. It affects only
// forms whose OnCreate fails after this call.
void SetFormExceptionHook(TFormExceptionHook hook) {
  ExceptionHook() = std::move(hook);
}

}  // namespace vcl
