// Forms on SDL windows, the paint box, and the application's message loop.
#include "platform/vcl/forms.h"

#include <SDL.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/vcl/keys.h"
#include "platform/vcl/x11.h"

namespace vcl {

struct TForm::Window {
  SDL_Window* sdl = nullptr;
  Uint32 id = 0;
  SDL_Surface* surface = nullptr;  // the window surface last handed out
  bool shown = false;
  std::string title;
};

namespace {

// Every live form, to route window events by window id.
// Left to the end of the process: forms may outlive static destruction order.
std::vector<TForm*>& Forms() {
  static auto* forms = new std::vector<TForm*>;
  return *forms;
}

// The paint box the left button went down on, while it is held; it gets every move, also outside
// the window, and the click when the button comes up inside it.
TPaintBox* g_pressed = nullptr;
// A frame was shown since the loop last read the X connection: showing one waits for the server,
// and events that arrive meanwhile sit in Xlib's queue where poll() cannot see them.
bool g_presented = false;

TErrorBoxHandler& ErrorBox() {
  static auto* handler = new TErrorBoxHandler;
  return *handler;
}

void DefaultErrorBox(const std::string& message) {
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "gurivo", message.c_str(), nullptr) != 0) {
    std::fprintf(stderr, "gurivo: %s\n", message.c_str());
  }
}

Uint32 MapColor(const SDL_Surface* s, TColor c) {
  return SDL_MapRGB(s->format, c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

TShiftState KeyShift(Uint16 mod) {
  TShiftState s = 0;
  if (mod & KMOD_SHIFT) s |= ssShift;
  if (mod & KMOD_CTRL) s |= ssCtrl;
  if (mod & KMOD_ALT) s |= ssAlt;
  return s;
}

TShiftState MouseShift(Uint32 buttons) {
  TShiftState s = KeyShift(static_cast<Uint16>(SDL_GetModState()));
  if (buttons & SDL_BUTTON_LMASK) s |= ssLeft;
  if (buttons & SDL_BUTTON_RMASK) s |= ssRight;
  if (buttons & SDL_BUTTON_MMASK) s |= ssMiddle;
  return s;
}

TForm* FormOf(Uint32 window_id) {
  SDL_Window* w = SDL_GetWindowFromID(window_id);
  if (w == nullptr) return nullptr;
  auto* form = static_cast<TForm*>(SDL_GetWindowData(w, "vcl.form"));
  auto& forms = Forms();
  return std::find(forms.begin(), forms.end(), form) != forms.end() ? form : nullptr;
}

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
  std::int32_t l = 0, t = 0, r = form.ClientWidth, b = form.ClientHeight;
  for (int i = 0; i < form.ComponentCount(); ++i) {
    auto* c = dynamic_cast<TControl*>(form.Components(i));
    if (c == nullptr) continue;
    switch (c->Align) {
      case alNone:
        break;
      case alTop:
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
        c->Left = l, c->Top = t, c->Width = std::max(0, r - l), c->Height = std::max(0, b - t);
        break;
    }
  }
}

// The form's window surface; a new one (the first, or after a resize) is filled with the colour.
SDL_Surface* WindowSurface(TForm& form) {
  TForm::Window* w = form.PlatformWindow();
  if (w == nullptr) return nullptr;
  SDL_Surface* s = SDL_GetWindowSurface(w->sdl);
  if (s != nullptr && s != w->surface) {
    SDL_SetSurfaceBlendMode(s, SDL_BLENDMODE_NONE);
    SDL_FillRect(s, nullptr, MapColor(s, form.Color));
  }
  w->surface = s;
  return s;
}

void Present(TForm& form) {
  TForm::Window* w = form.PlatformWindow();
  if (w == nullptr || WindowSurface(form) == nullptr) return;
  SDL_UpdateWindowSurface(w->sdl);
  g_presented = true;
}

// Shows only `areas` (window pixels) of the form's surface.
void Present(TForm& form, const std::vector<TRect>& areas) {
  TForm::Window* w = form.PlatformWindow();
  if (w == nullptr || WindowSurface(form) == nullptr || areas.empty()) return;
  std::vector<SDL_Rect> rects;
  rects.reserve(areas.size());
  for (const TRect& a : areas)
    rects.push_back(SDL_Rect{a.Left, a.Top, a.Right - a.Left, a.Bottom - a.Top});
  SDL_UpdateWindowSurfaceRects(w->sdl, rects.data(), static_cast<int>(rects.size()));
  g_presented = true;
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
    if (v.integer >= INT32_MIN && v.integer <= UINT32_MAX) return static_cast<TColor>(v.integer);
    throw EStreamError("invalid value for " + std::string(property) + ": colour out of range");
  }
  if (v.kind == TStreamValue::Kind::Identifier) {
    for (const auto& [name, value] : kColors) {
      if (name == v.text) return value;
    }
  }
  throw EStreamError("invalid value for " + std::string(property) + ": a colour expected");
}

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

template <class C>
C& As(TComponent& c) {
  return static_cast<C&>(c);
}

// Registers the standard classes with the reader as soon as the library is linked in.
const bool g_registered = [] {
  RegisterClasses({&TComponent::StaticClassInfo(), &TControl::StaticClassInfo(),
                   &TPaintBox::StaticClassInfo(), &TForm::StaticClassInfo()});
  return true;
}();

}  // namespace

// ---- TControl and TPaintBox ----

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}
TControl::~TControl() {
  if (g_pressed == this) g_pressed = nullptr;
}

TForm* TControl::Form() const {
  return dynamic_cast<TForm*>(Owner());
}

const TClassInfo& TControl::ClassInfo() const {
  return StaticClassInfo();
}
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

class TPaintBox::ControlCanvas : public TCanvas {
 public:
  explicit ControlCanvas(TPaintBox* box) : box_(box) {}
  SDL_Surface* Surface() const override {
    TForm* form = box_->Form();
    return form != nullptr ? WindowSurface(*form) : nullptr;
  }
  TRect Bounds() const override {
    SDL_Surface* s = Surface();
    if (s == nullptr) return TRect{};
    std::int64_t l = std::clamp<std::int64_t>(box_->Left, 0, s->w);
    std::int64_t t = std::clamp<std::int64_t>(box_->Top, 0, s->h);
    std::int64_t r = std::clamp<std::int64_t>(std::int64_t{box_->Left} + box_->Width, l, s->w);
    std::int64_t b = std::clamp<std::int64_t>(std::int64_t{box_->Top} + box_->Height, t, s->h);
    // Canvas (0, 0) is the control's corner even when that lies outside the window.
    if (box_->Left < 0 || box_->Top < 0) {
      return TRect{box_->Left, box_->Top, static_cast<std::int32_t>(r),
                   static_cast<std::int32_t>(b)};
    }
    return TRect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t),
                 static_cast<std::int32_t>(r), static_cast<std::int32_t>(b)};
  }

 protected:
  void Changed(const std::vector<TRect>& areas) override {
    if (TForm* form = box_->Form()) Present(*form, areas);
  }

 private:
  TPaintBox* box_;
};

TPaintBox::TPaintBox(TComponent* AOwner)
    : TControl(AOwner), canvas_(std::make_unique<ControlCanvas>(this)) {
  Width = 105;
  Height = 105;
}
TPaintBox::~TPaintBox() = default;

TCanvas* TPaintBox::Canvas() {
  return canvas_.get();
}

const TClassInfo& TPaintBox::ClassInfo() const {
  return StaticClassInfo();
}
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
  Forms().push_back(this);
}

TForm::~TForm() {
  auto& forms = Forms();
  forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
  if (Application != nullptr && Application->main_form_ == this) Application->main_form_ = nullptr;
  if (window_ != nullptr && window_->sdl != nullptr) SDL_DestroyWindow(window_->sdl);
}

TForm::Window* TForm::PlatformWindow() {
  if (window_ != nullptr) return window_.get();
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return nullptr;  // before Application->Initialize
  int w = ClientWidth > 0 ? ClientWidth : (Width > 0 ? Width : 320);
  int h = ClientHeight > 0 ? ClientHeight : (Height > 0 ? Height : 240);
  Uint32 flags = SDL_WINDOW_HIDDEN;
  if (BorderStyle == bsSizeable || BorderStyle == bsSizeToolWin) flags |= SDL_WINDOW_RESIZABLE;
  if (BorderStyle == bsNone) flags |= SDL_WINDOW_BORDERLESS;
  if (BorderStyle == bsToolWindow || BorderStyle == bsSizeToolWin) flags |= SDL_WINDOW_UTILITY;
  int x = SDL_WINDOWPOS_UNDEFINED, y = SDL_WINDOWPOS_UNDEFINED;
  if (Position == poScreenCenter) {
    x = y = SDL_WINDOWPOS_CENTERED;
  } else if (Position == poDesigned) {
    x = Left;
    y = Top;
  }
  SDL_Window* sdl = SDL_CreateWindow(Caption.c_str(), x, y, w, h, flags);
  if (sdl == nullptr) return nullptr;
  SDL_SetWindowData(sdl, "vcl.form", this);
  if (BorderStyle == bsDialog) x11::SetDialogFrame(sdl);
  window_ = std::make_unique<Window>();
  window_->sdl = sdl;
  window_->id = SDL_GetWindowID(sdl);
  window_->title = Caption;
  ClientWidth = w;
  ClientHeight = h;
  Realign(*this);
  WindowSurface(*this);
  return window_.get();
}

SDL_Window* TForm::SdlWindow() {
  Window* w = PlatformWindow();
  return w != nullptr ? w->sdl : nullptr;
}

void TForm::Show() {
  Window* w = PlatformWindow();
  if (w == nullptr) throw Exception(std::string("cannot create the window: ") + SDL_GetError());
  if (w->title != Caption) {
    SDL_SetWindowTitle(w->sdl, Caption.c_str());
    w->title = Caption;
  }
  Realign(*this);
  if (!w->shown) {
    SDL_ShowWindow(w->sdl);
    w->shown = true;
  }
  Present(*this);
}

bool TForm::Visible() const {
  return window_ != nullptr && window_->shown;
}

void TForm::Close() {
  auto* app = dynamic_cast<TApplication*>(Owner());
  if (app == nullptr) app = Application;
  if (app != nullptr && app->MainForm() == this) {
    app->Terminate();
  } else if (window_ != nullptr && window_->shown) {
    SDL_HideWindow(window_->sdl);
    window_->shown = false;
  }
}

void TForm::LoadForm(std::string_view description) {
  ReadComponent(*this, description);
  Realign(*this);
  if (OnCreate) {
    try {
      OnCreate(this);
    } catch (...) {
      Application->HandleException(this);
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

// ---- the error box ----

void SetErrorBoxHandler(TErrorBoxHandler handler) {
  ErrorBox() = std::move(handler);
}

// ---- TApplication ----

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {}

TApplication::~TApplication() {
  // The forms go first, the last created first, while SDL still runs.
  while (ComponentCount() > 0) {
    TComponent* c = Components(ComponentCount() - 1);
    if (auto* form = dynamic_cast<TForm*>(c); form != nullptr && form->OnDestroy) {
      try {
        form->OnDestroy(form);
      } catch (...) {
      }
    }
    delete c;
  }
  if (this == Application && SDL_WasInit(0) != 0) SDL_Quit();
}

void TApplication::Initialize() {
  std::setlocale(LC_ALL, "");
  // A plain window surface: the accelerated path recreates the X window and costs far more.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_MOUSE_AUTO_CAPTURE, "1");
  // Never fall back to a console video driver on a machine without a display.
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  if (driver == nullptr || *driver == '\0') SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    const char* display = std::getenv("DISPLAY");
    std::string reason = SDL_GetError();
    if (driver == nullptr || *driver == '\0') {
      // SDL only says "x11 not available".
      reason = display == nullptr || *display == '\0'
                   ? std::string("DISPLAY is not set")
                   : "cannot connect to the X server " + std::string(display);
    }
    std::fprintf(stderr, "gurivo: cannot open the display: %s\n", reason.c_str());
    std::exit(1);
  }
}

void TApplication::CreateFormChecked(const std::function<TForm*()>& make) {
  try {
    TForm* form = make();
    if (main_form_ == nullptr) main_form_ = form;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gurivo: %s\n", e.what());
    std::exit(1);
  }
}

void TApplication::Terminate() {
  terminated_ = true;
}
bool TApplication::Terminated() const {
  return terminated_;
}

void TApplication::HandleException(TObject* /*Sender*/) {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  std::string message;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown error";
  }
  if (ErrorBox()) {
    ErrorBox()(message);
  } else {
    DefaultErrorBox(message);
  }
}

void TApplication::Dispatch(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      terminated_ = true;
      break;
    case SDL_WINDOWEVENT: {
      TForm* form = FormOf(e.window.windowID);
      if (form == nullptr) break;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          form->Close();
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          form->ClientWidth = e.window.data1;
          form->ClientHeight = e.window.data2;
          Realign(*form);
          [[fallthrough]];
        case SDL_WINDOWEVENT_EXPOSED:
          for (int i = 0; i < form->ComponentCount(); ++i) {
            auto* box = dynamic_cast<TPaintBox*>(form->Components(i));
            if (box != nullptr && box->OnPaint) box->OnPaint(box);
          }
          Present(*form);
          break;
        default:
          break;
      }
      break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      TForm* form = FormOf(e.key.windowID);
      if (form == nullptr) form = main_form_;
      if (form == nullptr) break;
      std::uint16_t key = VirtualKeyOf(e.key.keysym.sym, e.key.keysym.mod);
      if (key == 0) break;
      TKeyEvent& handler = e.type == SDL_KEYDOWN ? form->OnKeyDown : form->OnKeyUp;
      if (handler) handler(form, key, KeyShift(e.key.keysym.mod));
      break;
    }
    case SDL_MOUSEMOTION: {
      TForm* form = FormOf(e.motion.windowID);
      if (g_pressed != nullptr && !(e.motion.state & SDL_BUTTON_LMASK)) g_pressed = nullptr;
      TPaintBox* box = g_pressed;
      if (box == nullptr && form != nullptr) box = PaintBoxAt(*form, e.motion.x, e.motion.y);
      if (box != nullptr && box->OnMouseMove) {
        box->OnMouseMove(box, MouseShift(e.motion.state), e.motion.x - box->Left,
                         e.motion.y - box->Top);
      }
      break;
    }
    case SDL_MOUSEBUTTONDOWN: {
      if (e.button.button != SDL_BUTTON_LEFT) break;
      TForm* form = FormOf(e.button.windowID);
      if (form == nullptr) break;
      // An even count is the second press of a double click, which gives no click.
      g_pressed = e.button.clicks % 2 == 1 ? PaintBoxAt(*form, e.button.x, e.button.y) : nullptr;
      break;
    }
    case SDL_MOUSEBUTTONUP: {
      if (e.button.button != SDL_BUTTON_LEFT) break;
      TPaintBox* box = g_pressed;
      g_pressed = nullptr;
      if (box != nullptr && Contains(*box, e.button.x, e.button.y) &&
          FormOf(e.button.windowID) == box->Form() && box->OnClick) {
        box->OnClick(box);
      }
      break;
    }
    default:
      break;
  }
}

void TApplication::DispatchEvents(bool pump) {
  if (pump) SDL_PumpEvents();
  SDL_Event e;
  while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
    try {
      Dispatch(e);
    } catch (...) {
      HandleException(this);
    }
  }
}

void TApplication::ProcessMessages() {
  DispatchEvents(true);
}

// Waits up to `timeout_ms` for input (-1: until some arrives). Returns whether SDL should read the
// display connection (pump) before the queue is handled.
bool TApplication::WaitForInput(int timeout_ms) {
  // Pumping now and then also turns a pending SIGTERM into a quit event: the signal may have
  // reached another thread, and then no poll() here returns early.
  constexpr Uint64 kPumpEveryMs = 100;
  static Uint64 last_pump = 0;
  x11::Connection x{};
  if (main_form_ != nullptr && main_form_->PlatformWindow() != nullptr) {
    static Uint32 cached_window = 0;  // window ids are never reused
    static x11::Connection cached{};
    TForm::Window* w = main_form_->PlatformWindow();
    if (w->id != cached_window) {
      cached_window = w->id;
      cached = x11::ConnectionOf(w->sdl);
    }
    x = cached;
  }
  const Uint64 start = SDL_GetTicks64();
  for (;;) {
    if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return false;
    const Uint64 now = SDL_GetTicks64();
    const Uint64 waited = now - start;
    if (timeout_ms >= 0 && waited >= static_cast<Uint64>(timeout_ms)) return false;
    const Uint64 remaining = timeout_ms < 0 ? kPumpEveryMs : timeout_ms - waited;
    if (x.fd < 0) {
      // No display connection to watch (the dummy driver): a plain short sleep.
      if (timeout_ms == 1) {
        SDL_Delay(1);
        return true;
      }
      SDL_WaitEventTimeout(nullptr, static_cast<int>(std::min(remaining, kPumpEveryMs)));
      continue;
    }
    const bool read = g_presented;
    g_presented = false;
    if (x11::EventsQueued(x.display, read)) {
      last_pump = now;
      return true;
    }
    if (now - last_pump >= kPumpEveryMs) {
      last_pump = now;
      SDL_PumpEvents();
      continue;
    }
    // A timed wait runs to its end (the idle handler comes back within it anyway); only an
    // endless one is cut into pump intervals.
    pollfd p{x.fd, POLLIN, 0};
    int r = ::poll(
        &p, 1, static_cast<int>(timeout_ms >= 0 ? remaining : kPumpEveryMs - (now - last_pump)));
    if (r > 0 || (r < 0 && errno == EINTR)) {
      last_pump = SDL_GetTicks64();
      return true;
    }
  }
}

void TApplication::Run() {
  if (main_form_ == nullptr) return;
  try {
    main_form_->Show();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gurivo: %s\n", e.what());
    std::exit(1);
  }
  bool pump = true;
  while (!terminated_) {
    DispatchEvents(pump);
    if (terminated_) break;
    bool done = true;
    idle_wait_ms_ = 0;
    if (OnIdle) {
      try {
        OnIdle(this, done);
      } catch (...) {
        HandleException(this);
      }
    }
    if (terminated_) break;
    pump = WaitForInput(
        done ? -1 : static_cast<int>(std::clamp<std::uint32_t>(idle_wait_ms_, 1, 60000)));
  }
}

namespace {
TApplication g_application(nullptr);
}  // namespace

TApplication* Application = &g_application;

}  // namespace vcl
