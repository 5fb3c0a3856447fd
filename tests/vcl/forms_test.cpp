// Forms, the paint box and the message loop on the off-screen window backend.
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/vcl/application.h"
#include "platform/vcl/forms.h"
#include "platform/vcl/keys.h"
#include "platform/vcl/screen.h"

namespace {

using ::testing::ElementsAre;
using vcl::TObject;
using vcl::TShiftState;
using Kind = vcl::screen::Event::Kind;

// Runs once before the first test. Both variables are set ahead of Initialize, so whatever it
// reads of them is already in place, even on a machine with a real display.
class OffscreenVideo : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("GURIVO_SCREEN", "offscreen", 1);
    unsetenv("DISPLAY");
    vcl::Application->Initialize();
  }
};
// The initialiser registers the environment before main starts, which is early enough for
// RUN_ALL_TESTS. GoogleTest owns the object from then on and deletes it, so nothing here may.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new OffscreenVideo);

// Only queues the event. The form sees it when ProcessMessages or Run next takes events from the
// queue, so a test can post a whole sequence and deliver it in one go.
void Post(const vcl::screen::Event& e) {
  vcl::screen::Current()->Post(e);
}
// Drops whatever earlier tests left queued.
void FlushEvents() {
  vcl::screen::Event e;
  // The events are taken and thrown away without being dispatched. All tests share the one screen
  // queue, so a quit or close left behind would otherwise end the next test's loop early.
  while (vcl::screen::Current()->NextEvent(e)) {
  }
}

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

// One recorded OnMouseMove call. The defaulted comparison lets ElementsAre match the modifier
// state and both coordinates together.
struct Move {
  TShiftState shift;
  std::int32_t x, y;
  bool operator==(const Move&) const = default;
};

class TTestForm : public vcl::TForm {
 public:
  // The description refers to handlers and the paint box by name, so every name is published
  // before LoadForm looks it up. OnCreate also fires inside this constructor; the counters and
  // vectors are ready for it because member initialisers run before the constructor body.
  explicit TTestForm(vcl::TComponent* owner, bool fail_create = false) : vcl::TForm(owner) {
    PublishMethod<void(TObject*)>("FormCreate", [this, fail_create](TObject*) {
      ++created;
      // Thrown after the count is raised, so a failed creation still reads as one call.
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
    // Ties the name in the description to the member, which is null until LoadForm creates the
    // paint box and fills it in.
    PublishField("PaintBox1", PaintBox1);
    LoadForm(kDescription);
  }
  const vcl::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const vcl::TClassInfo& StaticClassInfo() {
    // A function-local static is built on first use, so the link to the parent's class info does
    // not depend on the order in which source files are initialised.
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
  // The order matters: old events go first, then the form is shown and the events of showing it
  // are consumed, so a test starts with an empty queue and empty records. The window's id is read
  // last and addresses each event the helpers below build.
  void SetUp() override {
    FlushEvents();
    form_ = std::make_unique<TTestForm>(nullptr);
    form_->Show();
    vcl::Application->ProcessMessages();
    id_ = form_->PlatformWindow()->Id();
  }
  void Key(std::uint32_t keysym, std::uint32_t state = 0, Kind kind = Kind::KeyDown) {
    vcl::screen::Event e;
    e.kind = kind;
    e.window = id_;
    e.keysym = keysym;
    e.state = state;
    Post(e);
  }
  // A press or release of `button` at `time` ms.
  void Button(bool down, int x, int y, std::uint32_t time = 0, std::uint8_t button = 1) {
    vcl::screen::Event e;
    e.kind = down ? Kind::ButtonDown : Kind::ButtonUp;
    e.window = id_;
    e.button = button;
    e.x = x;
    e.y = y;
    e.time = time;
    Post(e);
  }
  // The held buttons must be passed in explicitly; an earlier Button(true, ...) does not set them
  // in the motion event.
  void Motion(int x, int y, std::uint32_t buttons = 0) {
    vcl::screen::Event e;
    e.kind = Kind::Motion;
    e.window = id_;
    e.state = buttons;
    e.x = x;
    e.y = y;
    Post(e);
  }

  std::unique_ptr<TTestForm> form_;
  std::uint32_t id_ = 0;
};

TEST_F(FormTest, TakesEveryStoredAttribute) {
  TTestForm& f = *form_;
  EXPECT_EQ(f.Name(), "TestForm1");
  EXPECT_EQ(f.Caption, "Horvanti GURIVO COM1 ＭＳ");
  // Left and Top keep the stored numbers although poScreenCenter puts the window elsewhere; the
  // next test checks the real placement.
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
  // The fixture has already shown the form and pumped its messages, so this also proves that
  // showing does not run OnCreate a second time.
  EXPECT_EQ(f.created, 1);
  EXPECT_TRUE(f.OnKeyDown);
  ASSERT_NE(f.PaintBox1, nullptr);
  EXPECT_EQ(f.PaintBox1->Owner(), &f);
  EXPECT_EQ(f.PaintBox1->Form(), &f);
  EXPECT_EQ(f.PaintBox1->Align, vcl::alClient);
  EXPECT_EQ(f.PaintBox1->Width, 300);
  EXPECT_EQ(f.PaintBox1->Height, 480);
  // The description names no OnPaint, so the handler stays unset.
  EXPECT_FALSE(f.PaintBox1->OnPaint);
}

TEST_F(FormTest, ShowsAFixedCentredWindowInButtonFace) {
  vcl::screen::Window* w = form_->PlatformWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(form_->Visible());
  const vcl::TRect at = w->Placement();
  EXPECT_EQ(at.Right - at.Left, 300);
  EXPECT_EQ(at.Bottom - at.Top, 480);
  vcl::screen::Screen* screen = vcl::screen::Current();
  EXPECT_EQ(at.Left, (screen->Width() - 300) / 2);
  EXPECT_EQ(at.Top, (screen->Height() - 480) / 2);
  vcl::TCanvas* c = form_->PaintBox1->Canvas();
  EXPECT_EQ(c->Pixel(0, 0), 0xF0F0F0u);
  // The client area is 300 x 480, so (299, 479) is its last pixel: the background must reach the
  // far corner.
  EXPECT_EQ(c->Pixel(299, 479), 0xF0F0F0u);
}

TEST_F(FormTest, PaintBoxCanvasDrawsIntoTheWindow) {
  vcl::TBitmap frame;
  frame.SetWidth(400);
  frame.SetHeight(600);
  frame.Canvas()->CopyRect(vcl::Rect(0, 0, 300, 480), form_->PaintBox1->Canvas(),
                           vcl::Rect(0, 0, 300, 480));
  EXPECT_EQ(frame.Canvas()->Pixel(10, 10), 0xF0F0F0u);  // the window can be read back too
  // Passing through width 0 discards the grey copied in above, so the bitmap drawn next differs
  // from the window's background.
  frame.SetWidth(0);
  frame.SetWidth(20);  // white again
  // The bitmap is 20 x 600 and would cover columns 290 to 309 and rows from 470 down. Only the
  // part up to (299, 479) fits: that corner turns white, while column 289, just left of the
  // bitmap, stays grey.
  form_->PaintBox1->Canvas()->Draw(290, 470, &frame);
  vcl::TPixels& image = form_->PlatformWindow()->Image();
  EXPECT_EQ(image.Row(479)[299], 0xFFFFFFu);
  EXPECT_EQ(image.Row(479)[289], 0xF0F0F0u);
}

TEST(VirtualKeys, MapsKeysymsToWindowsCodes) {
  struct Case {
    std::uint32_t keysym;
    bool num_lock;
    std::uint16_t vk;
  };
  // The keypad result follows num_lock, not the keysym's own form: XK_KP_Left and XK_KP_4 both
  // give 0x64 with the lock on and VK_LEFT with it off. Letters give the capital's code, left and
  // right modifiers share one, and Tab gives 0, meaning no key to report.
  const Case cases[] = {
      {XK_Left, false, vcl::VK_LEFT},
      {XK_Up, false, vcl::VK_UP},
      {XK_Right, false, vcl::VK_RIGHT},
      {XK_Down, false, vcl::VK_DOWN},
      {XK_KP_Left, false, vcl::VK_LEFT},
      {XK_KP_Up, false, vcl::VK_UP},
      {XK_KP_Right, false, vcl::VK_RIGHT},
      {XK_KP_Down, false, vcl::VK_DOWN},
      {XK_KP_Left, true, 0x64},
      {XK_KP_4, true, 0x64},
      {XK_KP_4, false, vcl::VK_LEFT},
      {XK_KP_Delete, true, 0x6E},
      {XK_a, false, 'A'},
      {XK_z, false, 'Z'},
      {XK_0, false, '0'},
      {XK_9, false, '9'},
      {XK_F1, false, 0x70},
      {XK_F12, false, 0x7B},
      {XK_Return, false, 0x0D},
      {XK_KP_Enter, false, 0x0D},
      {XK_Escape, false, 0x1B},
      {XK_space, false, 0x20},
      {XK_BackSpace, false, 0x08},
      {XK_Shift_L, false, 0x10},
      {XK_Shift_R, false, 0x10},
      {XK_Control_L, false, 0x11},
      {XK_Control_R, false, 0x11},
      {XK_Alt_L, false, 0x12},
      {XK_Alt_R, false, 0x12},
      {XK_Tab, false, 0},
      {XK_ISO_Left_Tab, false, 0},
      {0x1008FF14 /* XF86AudioPlay */, false, vcl::VK_OEM_UNKNOWN},
      {0x1008FF2E /* XF86WWW */, false, vcl::VK_OEM_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keysym);
    EXPECT_EQ(vcl::VirtualKeyOf(c.keysym, c.num_lock), c.vk);
  }
}

TEST_F(FormTest, DeliversKeyDownsAndRepeatsButKeepsTab) {
  Key(XK_Left);
  Key(XK_Left);  // auto-repeat
  Key(XK_Left, 0, Kind::KeyUp);
  Key(XK_Tab);
  Key(XK_Tab, vcl::screen::kShift);
  Key(XK_a, vcl::screen::kShift | vcl::screen::kControl);
  Key(0x1008FF14);
  vcl::Application->ProcessMessages();
  // Seven events leave four records: the key-up and both Tabs are dropped, while the audio key
  // arrives as unknown. Index 2 of the shifts is therefore the A.
  EXPECT_THAT(form_->keys, ElementsAre(vcl::VK_LEFT, vcl::VK_LEFT, 'A', vcl::VK_OEM_UNKNOWN));
  ASSERT_EQ(form_->shifts.size(), 4u);
  EXPECT_EQ(form_->shifts[2], vcl::ssShift | vcl::ssCtrl);
}

TEST_F(FormTest, ClickIsALeftPressAndReleaseInside) {
  struct Step {
    bool down;
    int x, y;
    std::uint32_t time;
    std::uint8_t button;
  };
  // With a 300 x 480 paint box, x = 300 is the first column outside and (299, 479) the last point
  // inside. The second press of a double click gives no click of its own, so a double click counts
  // 1; a triple click counts 2 because its third press starts afresh.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int clicks;
  };
  // Presses 500 ms and 2 px apart make a double click; later or farther starts a new click.
  const Case cases[] = {
      {"press and release", {{true, 10, 10, 0, 1}, {false, 12, 11, 50, 1}}, 1},
      {"released outside", {{true, 10, 10, 0, 1}, {false, 300, 10, 50, 1}}, 0},
      {"released at the far edge", {{true, 10, 10, 0, 1}, {false, 299, 479, 50, 1}}, 1},
      {"double click",
       {{true, 10, 10, 0, 1},
        {false, 10, 10, 50, 1},
        {true, 12, 8, 500, 1},
        {false, 12, 8, 550, 1}},
       1},
      {"second press 3 px away",
       {{true, 10, 10, 0, 1},
        {false, 10, 10, 50, 1},
        {true, 13, 10, 100, 1},
        {false, 13, 10, 150, 1}},
       2},
      {"second press after 501 ms",
       {{true, 10, 10, 0, 1},
        {false, 10, 10, 50, 1},
        {true, 10, 10, 501, 1},
        {false, 10, 10, 550, 1}},
       2},
      {"triple click",
       {{true, 5, 5, 0, 1},
        {false, 5, 5, 10, 1},
        {true, 5, 5, 100, 1},
        {false, 5, 5, 110, 1},
        {true, 5, 5, 200, 1},
        {false, 5, 5, 210, 1}},
       2},
      {"right button", {{true, 10, 10, 0, 3}, {false, 10, 10, 50, 3}}, 0},
      {"middle button", {{true, 10, 10, 0, 2}, {false, 10, 10, 50, 2}}, 0},
      {"release without press", {{false, 10, 10, 0, 1}}, 0},
      {"pressed outside", {{true, -1, 10, 0, 1}, {false, 10, 10, 50, 1}}, 0},
  };
  std::uint32_t clock = 100'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form_->clicks = 0;
    clock += 10'000;  // far from the previous case's presses
    // Times come from the events, not the wall clock, so intervals are exact however slowly the
    // test runs. In the first case clock is 110,000, and its release is stamped 110,050.
    for (const Step& s : c.steps) Button(s.down, s.x, s.y, clock + s.time, s.button);
    vcl::Application->ProcessMessages();
    EXPECT_EQ(form_->clicks, c.clicks);
  }
}

TEST_F(FormTest, MovesAreReportedInsideAndWhileDraggingOutside) {
  Motion(10, 20);
  Motion(-3, 20);  // outside with no button held: nothing
  // The move this press causes carries shift 0, since the button does not yet count as held. The
  // release at (-40, -2) adds no move because the drag was just reported there, and being outside
  // it makes no click.
  Button(true, 100, 100);
  Motion(350, 600, vcl::screen::kButton1);
  Motion(-40, -2, vcl::screen::kButton1);
  Button(false, -40, -2);
  Motion(-50, -2);
  Motion(299, 479, vcl::screen::kButton3);
  vcl::Application->ProcessMessages();
  // The press where no move was reported comes as a move there first.
  EXPECT_THAT(form_->moves,
              ElementsAre(Move{0, 10, 20}, Move{0, 100, 100}, Move{vcl::ssLeft, 350, 600},
                          Move{vcl::ssLeft, -40, -2}, Move{vcl::ssRight, 299, 479}));
  EXPECT_EQ(form_->clicks, 0);
}

// The pointer may rest where the window appeared: its first press still reaches the controls
// where it happened, as a move before the press, and a press where the pointer was reported
// gives no further move.
TEST_F(FormTest, APressWhereThePointerWasNotReportedComesAsAMoveFirst) {
  Button(true, 30, 40);
  vcl::Application->ProcessMessages();
  EXPECT_THAT(form_->moves, ElementsAre(Move{0, 30, 40}));
  Button(false, 30, 40);
  Motion(60, 70);
  // This press is never released, so the single click expected below belongs to the first press
  // and release.
  Button(true, 60, 70, 2000);
  vcl::Application->ProcessMessages();
  EXPECT_THAT(form_->moves, ElementsAre(Move{0, 30, 40}, Move{0, 60, 70}));
  EXPECT_EQ(form_->clicks, 1);
}

TEST(ErrorBox, AnExceptionOutOfOnCreateIsShownAndTheFormStillWorks) {
  std::vector<std::string> shown;
  vcl::SetErrorBoxHandler([&](const std::string& m) { shown.push_back(m); });
  TTestForm form(nullptr, true);
  // The handler refers to the local vector, so it is removed before that vector goes out of scope.
  // The exception must not leave the constructor, or this line would be skipped.
  vcl::SetErrorBoxHandler(nullptr);
  EXPECT_EQ(form.created, 1);
  EXPECT_THAT(shown, ElementsAre("Cannot open file \"/nowhere/back.bmp\": gone"));
  form.Show();
  EXPECT_TRUE(form.Visible());
  EXPECT_EQ(form.PaintBox1->Canvas()->Pixel(150, 240), 0xF0F0F0u);
}

// Uses its own TApplication rather than the global one, but both draw on the same screen queue,
// hence the flush before the form is created.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FlushEvents();
    app_.CreateForm(form_);
  }
  // A default-constructed event is what ends the loop. Being static, the helper can be called from
  // a thread's lambda that captures nothing.
  static void PushQuit() { Post(vcl::screen::Event{}); }
  vcl::TApplication app_{nullptr};
  TTestForm* form_ = nullptr;
};

TEST_F(LoopTest, KeepsCallingIdleWhileNotDoneAndEndsOnQuit) {
  int calls = 0;
  app_.OnIdle = [&](TObject* sender, bool& done) {
    EXPECT_EQ(sender, &app_);
    EXPECT_TRUE(done);
    // done arrives true on each call; clearing it asks to be called again without waiting. The
    // quit posted in call 30 must be taken before a 31st call.
    done = false;
    if (++calls == 30) PushQuit();
  };
  app_.Run();
  EXPECT_EQ(calls, 30);
  EXPECT_TRUE(app_.Terminated());
  // The test never calls Show, so Run itself must have shown the main form.
  EXPECT_TRUE(form_->Visible());
  EXPECT_EQ(app_.MainForm(), form_);
}

TEST_F(LoopTest, WaitsForEventsWhenIdleIsDone) {
  int calls = 0;
  app_.OnIdle = [&](TObject*, bool&) { ++calls; };
  // done stays true, so the loop sleeps until this post from another thread wakes it. A loop that
  // ignored done would call idle far more than five times in 200 ms.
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
    // The loop must report the exception and carry on: calls 2 to 4 do nothing, and call 5 posts
    // the close that ends it.
    if (++calls == 1) throw vcl::Exception("idle trouble");
    if (calls == 5) {
      vcl::screen::Event e;
      e.kind = Kind::Close;
      e.window = form_->PlatformWindow()->Id();
      Post(e);
    }
  };
  app_.Run();
  vcl::SetErrorBoxHandler(nullptr);
  EXPECT_EQ(calls, 5);
  EXPECT_THAT(shown, ElementsAre("idle trouble"));
}

// SIGTERM, SIGINT and SIGHUP end the loop, whichever thread takes them. Each runs in a child
// process, since an ending signal stays noted for the rest of the process.
TEST(LoopSignals, EachEndingSignalEndsTheLoop) {
  // The threadsafe style runs the test binary afresh for each child instead of only forking, which
  // matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          vcl::TApplication app(nullptr);
          TTestForm* form = nullptr;
          app.CreateForm(form);
          int calls = 0;
          app.OnIdle = [&](TObject*, bool& done) {
            // The signal is sent to the whole process, so any thread that does not block it may
            // take it. From this call on done is true, so only the signal can wake the loop, and
            // exit code 0 requires that no fourth idle call follows.
            if (++calls == 3) std::thread([sig] { kill(getpid(), sig); }).join();
            done = calls >= 3;  // then the loop sleeps until something wakes it
          };
          app.Run();
          std::exit(app.Terminated() && calls == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The note an ending signal leaves is written by the handler on whichever thread took the signal
// and read on the main thread, here while the other thread takes it: under ThreadSanitizer (the
// TSan build of make test) the two are a data race unless the note is an atomic.
TEST(LoopSignals, ASignalTakenOnAnotherThreadIsSeenByTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);  // the other thread alone can take it
        std::thread taker([term] {
          // A new thread inherits its creator's signal mask, so it starts with SIGTERM blocked and
          // lifts that for itself alone. The main thread polls meanwhile and joins only
          // afterwards, so the join cannot hide a race; the ten-second deadline turns a lost
          // signal into exit code 1 instead of a hang.
          pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
          kill(getpid(), SIGTERM);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline)
          seen = vcl::Application->EndRequested();
        taker.join();
        std::exit(seen ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
