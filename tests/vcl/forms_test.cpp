// Forms, the paint box and the message loop under SDL's dummy video driver.
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/vcl/forms.h"
#include "platform/vcl/keys.h"

namespace {

using ::testing::ElementsAre;
using vcl::TObject;
using vcl::TShiftState;

class DummyVideo : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    unsetenv("DISPLAY");
    vcl::Application->Initialize();
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DummyVideo);

// The control window's description, as the program stores it.
const char kDescription[] = R"(object TestForm1: TTestForm
  Left = 298
  Top = 151
  BorderStyle = bsDialog
  Caption = 'Horvanti GURIVO COM1 ＭＳ'
  ClientHeight = 480
  ClientWidth = 300
  Color = clBtnFace
  Font.Charset = SHIFTJIS_CHARSET
  Font.Color = clWindowText
  Font.Height = -12
  Font.Name = 'ＭＳ Ｐゴシック'
  Font.Style = []
  OldCreateOrder = False
  Position = poScreenCenter
  OnCreate = FormCreate
  OnKeyDown = FormKeyDown
  PixelsPerInch = 96
  TextHeight = 12
  object PaintBox1: TPaintBox
    Left = 0
    Top = 0
    Width = 300
    Height = 480
    Align = alClient
    OnClick = PaintBox1Click
    OnMouseMove = PaintBox1MouseMove
  end
end
)";

struct Move {
  TShiftState shift;
  std::int32_t x, y;
  bool operator==(const Move&) const = default;
};

class TTestForm : public vcl::TForm {
 public:
  explicit TTestForm(vcl::TComponent* owner, bool fail_create = false) : vcl::TForm(owner) {
    PublishMethod<void(TObject*)>("FormCreate", [this, fail_create](TObject*) {
      ++created;
      if (fail_create) throw vcl::EFOpenError("Cannot open file \"/nowhere/back.bmp\": gone");
    });
    PublishMethod<void(TObject*, std::uint16_t&, TShiftState)>(
        "FormKeyDown", [this](TObject* sender, std::uint16_t& key, TShiftState shift) {
          EXPECT_EQ(sender, this);
          keys.push_back(key);
          shifts.push_back(shift);
        });
    PublishMethod<void(TObject*)>("PaintBox1Click", [this](TObject* sender) {
      EXPECT_EQ(sender, PaintBox1);
      ++clicks;
    });
    PublishMethod<void(TObject*, TShiftState, std::int32_t, std::int32_t)>(
        "PaintBox1MouseMove", [this](TObject*, TShiftState s, std::int32_t x, std::int32_t y) {
          moves.push_back({s, x, y});
        });
    PublishField("PaintBox1", PaintBox1);
    LoadForm(kDescription);
  }
  const vcl::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const vcl::TClassInfo& StaticClassInfo() {
    static const vcl::TClassInfo info{"TTestForm", &vcl::TForm::StaticClassInfo(), nullptr, {}};
    return info;
  }

  vcl::TPaintBox* PaintBox1 = nullptr;
  int created = 0, clicks = 0;
  std::vector<std::uint16_t> keys;
  std::vector<TShiftState> shifts;
  std::vector<Move> moves;
};

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    form_ = std::make_unique<TTestForm>(nullptr);
    form_->Show();
    vcl::Application->ProcessMessages();
    id_ = SDL_GetWindowID(form_->SdlWindow());
  }
  void Push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1); }
  void Key(SDL_Keycode sym, Uint16 mod = 0, Uint8 repeat = 0, Uint32 type = SDL_KEYDOWN) {
    SDL_Event e{};
    e.type = type;
    e.key.windowID = id_;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    Push(e);
  }
  void Button(bool down, int x, int y, Uint8 clicks = 1, Uint8 button = SDL_BUTTON_LEFT) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = id_;
    e.button.button = button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = clicks;
    e.button.x = x;
    e.button.y = y;
    Push(e);
  }
  void Motion(int x, int y, Uint32 buttons = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = id_;
    e.motion.state = buttons;
    e.motion.x = x;
    e.motion.y = y;
    Push(e);
  }

  std::unique_ptr<TTestForm> form_;
  Uint32 id_ = 0;
};

TEST_F(FormTest, TakesEveryStoredAttribute) {
  TTestForm& f = *form_;
  EXPECT_EQ(f.Name(), "TestForm1");
  EXPECT_EQ(f.Caption, "Horvanti GURIVO COM1 ＭＳ");
  EXPECT_EQ(f.Left, 298);
  EXPECT_EQ(f.Top, 151);
  EXPECT_EQ(f.ClientWidth, 300);
  EXPECT_EQ(f.ClientHeight, 480);
  EXPECT_EQ(f.BorderStyle, vcl::bsDialog);
  EXPECT_EQ(f.Position, vcl::poScreenCenter);
  EXPECT_EQ(f.Color, vcl::clBtnFace);
  EXPECT_EQ(f.Font.Charset, 128);
  EXPECT_EQ(f.Font.Color, 0u);
  EXPECT_EQ(f.Font.Height, -12);
  EXPECT_EQ(f.Font.Name, "ＭＳ Ｐゴシック");
  EXPECT_EQ(f.PixelsPerInch, 96);
  EXPECT_EQ(f.TextHeight, 12);
  EXPECT_EQ(f.created, 1);
  EXPECT_TRUE(f.OnKeyDown);
  ASSERT_NE(f.PaintBox1, nullptr);
  EXPECT_EQ(f.PaintBox1->Owner(), &f);
  EXPECT_EQ(f.PaintBox1->Form(), &f);
  EXPECT_EQ(f.PaintBox1->Align, vcl::alClient);
  EXPECT_EQ(f.PaintBox1->Width, 300);
  EXPECT_EQ(f.PaintBox1->Height, 480);
  EXPECT_FALSE(f.PaintBox1->OnPaint);
}

TEST_F(FormTest, ShowsAFixedCentredWindowInButtonFace) {
  SDL_Window* w = form_->SdlWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(form_->Visible());
  EXPECT_STREQ(SDL_GetWindowTitle(w), "Horvanti GURIVO COM1 ＭＳ");
  int width = 0, height = 0, x = 0, y = 0;
  SDL_GetWindowSize(w, &width, &height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 480);
  EXPECT_EQ(SDL_GetWindowFlags(w) & (SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI), 0u);
  SDL_Rect screen;
  ASSERT_EQ(SDL_GetDisplayBounds(0, &screen), 0);
  SDL_GetWindowPosition(w, &x, &y);
  EXPECT_EQ(x, screen.x + (screen.w - 300) / 2);
  EXPECT_EQ(y, screen.y + (screen.h - 480) / 2);
  vcl::TCanvas* c = form_->PaintBox1->Canvas();
  EXPECT_EQ(c->Pixel(0, 0), 0xF0F0F0u);
  EXPECT_EQ(c->Pixel(299, 479), 0xF0F0F0u);
}

TEST_F(FormTest, PaintBoxCanvasDrawsIntoTheWindow) {
  vcl::TBitmap frame;
  frame.SetWidth(400);
  frame.SetHeight(600);
  frame.Canvas()->CopyRect(vcl::Rect(0, 0, 300, 480), form_->PaintBox1->Canvas(),
                           vcl::Rect(0, 0, 300, 480));
  EXPECT_EQ(frame.Canvas()->Pixel(10, 10), 0xF0F0F0u);  // the window can be read back too
  frame.SetWidth(0);
  frame.SetWidth(20);  // white again
  form_->PaintBox1->Canvas()->Draw(290, 470, &frame);
  SDL_Surface* s = SDL_GetWindowSurface(form_->SdlWindow());
  ASSERT_NE(s, nullptr);
  auto at = [&](int x, int y) {
    Uint8 r, g, b;
    SDL_GetRGB(static_cast<Uint32*>(s->pixels)[y * s->pitch / 4 + x], s->format, &r, &g, &b);
    return vcl::TColor{r} | vcl::TColor{g} << 8 | vcl::TColor{b} << 16;
  };
  EXPECT_EQ(at(299, 479), vcl::clWhite);
  EXPECT_EQ(at(289, 479), 0xF0F0F0u);
}

TEST(VirtualKeys, MapsSdlKeysToWindowsCodes) {
  struct Case {
    SDL_Keycode sym;
    Uint16 mod;
    std::uint16_t vk;
  };
  const Case cases[] = {
      {SDLK_LEFT, 0, vcl::VK_LEFT},
      {SDLK_UP, 0, vcl::VK_UP},
      {SDLK_RIGHT, 0, vcl::VK_RIGHT},
      {SDLK_DOWN, 0, vcl::VK_DOWN},
      {SDLK_KP_4, 0, vcl::VK_LEFT},
      {SDLK_KP_8, 0, vcl::VK_UP},
      {SDLK_KP_6, 0, vcl::VK_RIGHT},
      {SDLK_KP_2, 0, vcl::VK_DOWN},
      {SDLK_KP_4, KMOD_NUM, 0x64},
      {SDLK_a, 0, 'A'},
      {SDLK_z, KMOD_SHIFT, 'Z'},
      {SDLK_0, 0, '0'},
      {SDLK_9, 0, '9'},
      {SDLK_F1, 0, 0x70},
      {SDLK_F12, 0, 0x7B},
      {SDLK_RETURN, 0, 0x0D},
      {SDLK_KP_ENTER, 0, 0x0D},
      {SDLK_ESCAPE, 0, 0x1B},
      {SDLK_SPACE, 0, 0x20},
      {SDLK_BACKSPACE, 0, 0x08},
      {SDLK_LSHIFT, KMOD_LSHIFT, 0x10},
      {SDLK_RSHIFT, 0, 0x10},
      {SDLK_LCTRL, 0, 0x11},
      {SDLK_RCTRL, 0, 0x11},
      {SDLK_LALT, 0, 0x12},
      {SDLK_RALT, 0, 0x12},
      {SDLK_TAB, 0, 0},
      {SDLK_TAB, KMOD_SHIFT, 0},
      {SDLK_AUDIOPLAY, 0, vcl::VK_OEM_UNKNOWN},
      {SDLK_WWW, 0, vcl::VK_OEM_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SDL_GetKeyName(c.sym));
    EXPECT_EQ(vcl::VirtualKeyOf(c.sym, c.mod), c.vk);
  }
}

TEST_F(FormTest, DeliversKeyDownsAndRepeatsButKeepsTab) {
  Key(SDLK_LEFT);
  Key(SDLK_LEFT, 0, 1);  // auto-repeat
  Key(SDLK_LEFT, 0, 0, SDL_KEYUP);
  Key(SDLK_TAB);
  Key(SDLK_TAB, KMOD_LSHIFT);
  Key(SDLK_a, KMOD_LSHIFT | KMOD_RCTRL);
  Key(SDLK_MENU);
  vcl::Application->ProcessMessages();
  EXPECT_THAT(form_->keys, ElementsAre(vcl::VK_LEFT, vcl::VK_LEFT, 'A', vcl::VK_OEM_UNKNOWN));
  ASSERT_EQ(form_->shifts.size(), 4u);
  EXPECT_EQ(form_->shifts[2], vcl::ssShift | vcl::ssCtrl);
}

TEST_F(FormTest, ClickIsALeftPressAndReleaseInside) {
  struct Step {
    bool down;
    int x, y;
    Uint8 clicks, button;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int clicks;
  };
  const Case cases[] = {
      {"press and release", {{true, 10, 10, 1, 1}, {false, 12, 11, 1, 1}}, 1},
      {"released outside", {{true, 10, 10, 1, 1}, {false, 300, 10, 1, 1}}, 0},
      {"released at the far edge", {{true, 10, 10, 1, 1}, {false, 299, 479, 1, 1}}, 1},
      {"double click",
       {{true, 10, 10, 1, 1}, {false, 10, 10, 1, 1}, {true, 10, 10, 2, 1}, {false, 10, 10, 2, 1}},
       1},
      {"triple click",
       {{true, 5, 5, 1, 1},
        {false, 5, 5, 1, 1},
        {true, 5, 5, 2, 1},
        {false, 5, 5, 2, 1},
        {true, 5, 5, 3, 1},
        {false, 5, 5, 3, 1}},
       2},
      {"right button", {{true, 10, 10, 1, 3}, {false, 10, 10, 1, 3}}, 0},
      {"middle button", {{true, 10, 10, 1, 2}, {false, 10, 10, 1, 2}}, 0},
      {"release without press", {{false, 10, 10, 1, 1}}, 0},
      {"pressed outside", {{true, -1, 10, 1, 1}, {false, 10, 10, 1, 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form_->clicks = 0;
    for (const Step& s : c.steps) Button(s.down, s.x, s.y, s.clicks, s.button);
    vcl::Application->ProcessMessages();
    EXPECT_EQ(form_->clicks, c.clicks);
  }
}

TEST_F(FormTest, MovesAreReportedInsideAndWhileDraggingOutside) {
  Motion(10, 20);
  Motion(-3, 20);  // outside with no button held: nothing
  Button(true, 100, 100);
  Motion(350, 600, SDL_BUTTON_LMASK);
  Motion(-40, -2, SDL_BUTTON_LMASK);
  Button(false, -40, -2);
  Motion(-50, -2);
  Motion(299, 479, SDL_BUTTON_RMASK);
  vcl::Application->ProcessMessages();
  EXPECT_THAT(form_->moves, ElementsAre(Move{0, 10, 20}, Move{vcl::ssLeft, 350, 600},
                                        Move{vcl::ssLeft, -40, -2}, Move{vcl::ssRight, 299, 479}));
  EXPECT_EQ(form_->clicks, 0);
}

TEST(ErrorBox, AnExceptionOutOfOnCreateIsShownAndTheFormStillWorks) {
  std::vector<std::string> shown;
  vcl::SetErrorBoxHandler([&](const std::string& m) { shown.push_back(m); });
  TTestForm form(nullptr, true);
  vcl::SetErrorBoxHandler(nullptr);
  EXPECT_EQ(form.created, 1);
  EXPECT_THAT(shown, ElementsAre("Cannot open file \"/nowhere/back.bmp\": gone"));
  form.Show();
  EXPECT_TRUE(form.Visible());
  EXPECT_EQ(form.PaintBox1->Canvas()->Pixel(150, 240), 0xF0F0F0u);
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    app_.CreateForm(form_);
  }
  static void PushQuit() {
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
  }
  vcl::TApplication app_{nullptr};
  TTestForm* form_ = nullptr;
};

TEST_F(LoopTest, KeepsCallingIdleWhileNotDoneAndEndsOnQuit) {
  int calls = 0;
  app_.OnIdle = [&](TObject* sender, bool& done) {
    EXPECT_EQ(sender, &app_);
    EXPECT_TRUE(done);
    done = false;
    if (++calls == 30) PushQuit();
  };
  app_.Run();
  EXPECT_EQ(calls, 30);
  EXPECT_TRUE(app_.Terminated());
  EXPECT_TRUE(form_->Visible());
  EXPECT_EQ(app_.MainForm(), form_);
}

TEST_F(LoopTest, WaitsForEventsWhenIdleIsDone) {
  int calls = 0;
  app_.OnIdle = [&](TObject*, bool&) { ++calls; };
  std::thread quitter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    PushQuit();
  });
  app_.Run();
  quitter.join();
  EXPECT_LE(calls, 5);  // one call per batch of events, not one per millisecond
}

TEST_F(LoopTest, ClosingTheMainWindowEndsTheLoop) {
  std::vector<std::string> shown;
  vcl::SetErrorBoxHandler([&](const std::string& m) { shown.push_back(m); });
  int calls = 0;
  app_.OnIdle = [&](TObject*, bool& done) {
    done = false;
    if (++calls == 1) throw vcl::Exception("idle trouble");
    if (calls == 5) {
      SDL_Event e{};
      e.type = SDL_WINDOWEVENT;
      e.window.event = SDL_WINDOWEVENT_CLOSE;
      e.window.windowID = SDL_GetWindowID(form_->SdlWindow());
      SDL_PushEvent(&e);
    }
  };
  app_.Run();
  vcl::SetErrorBoxHandler(nullptr);
  EXPECT_EQ(calls, 5);
  EXPECT_THAT(shown, ElementsAre("idle trouble"));
}

}  // namespace
