// Drawing the same bitmap again copies only what changed since on either side, and a canvas is
// told exactly which areas changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/graphics.h"

namespace vcl {
// Checks how much drawing a bitmap copies, and which areas the canvas reports as written. The
// Redraw fixture builds pictures whose pixels encode their own coordinates, passes them through a
// temporary BMP file into bitmaps, and draws them on a canvas that logs the reported areas.
// Compose puts a frame bitmap between the pictures and that canvas, so a change has to survive two
// draws. A test typically draws once to set the starting state, makes a change, clears the log,
// draws again, then compares both log and pixels.
void PrintTo(const TRect& r, std::ostream* os) {
  *os << "(" << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom << ")";
}
}  // namespace vcl

namespace {

using vcl::TBitmap;
using vcl::TColor;
using vcl::TRect;

// Both sizes are small enough that adding a coordinate to one byte of the base colours used here
// never carries into the next: 0xC0 + 39 is 0xE7.
constexpr int W = 40, H = 30;

// A canvas on a surface of its own that records the areas it is told were written.
class RecordingCanvas : public vcl::TCanvas {
 public:
  RecordingCanvas() : memory_(static_cast<std::size_t>(W) * H), surface_{memory_.data(), W, H, W} {}
  // Surface() is const yet returns a writable pointer, hence the cast. Writing through it is
  // allowed because the canvas objects here are not themselves const.
  vcl::TPixels* Surface() const override { return const_cast<vcl::TPixels*>(&surface_); }
  // One entry per call of Changed, so size() counts reports, not rectangles.
  std::vector<std::vector<TRect>> changes;

 protected:
  void Changed(const std::vector<TRect>& areas) override { changes.push_back(areas); }

 private:
  // Must stay declared before surface_, which is initialised with a pointer into it.
  std::vector<std::uint32_t> memory_;
  vcl::TPixels surface_;
};

// The members are public because the case lambdas reach them through a Redraw&, which protected
// access would refuse from the class that TEST_F derives.
class Redraw : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id keeps test processes running side by side from overwriting each other's
    // p.bmp.
    dir_ = std::filesystem::temp_directory_path() / ("gurivo-redraw-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    Load(a_, 0x101010);
    Load(b_, 0xA0A0A0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Loads a W x H picture whose pixels are `base` plus their coordinates.
  void Load(TBitmap& bmp, TColor base) {
    // Rows of a BMP are padded to four bytes. 40 pixels take 120 bytes, so no padding is added at
    // this width.
    const int row = (W * 3 + 3) & ~3;
    // 54 bytes are the two headers, 14 + 40. The zero fill already gives the header fields not set
    // below their value, such as no compression.
    std::string f(54 + row * H, '\0');
    // Stores the value lowest byte first whatever the host's byte order, as the format requires.
    auto put = [&](size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
    };
    f[0] = 'B', f[1] = 'M';
    put(2, static_cast<std::uint32_t>(f.size())), put(10, 54), put(14, 40), put(18, W), put(22, H);
    f[26] = 1, f[28] = 24;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        // x lands in the low byte and y in the next, so no two pixels of a picture are equal and a
        // copy from the wrong place shows. With base 0x101010, pixel (3, 2) is 0x101213.
        const TColor c = base + static_cast<TColor>(x) + (static_cast<TColor>(y) << 8);
        // A positive height means the rows are stored bottom up, so y = 0 goes into the last row,
        // at offset 54 + 29 * 120 = 3534.
        char* p =
            f.data() + 54 + static_cast<std::ptrdiff_t>(H - 1 - y) * row + std::ptrdiff_t{3} * x;
        // TColor has red in its low byte, while the file wants blue, green, red.
        p[0] = static_cast<char>(c >> 16), p[1] = static_cast<char>(c >> 8),
        p[2] = static_cast<char>(c);
      }
    }
    const auto path = dir_ / "p.bmp";
    // The stream is a temporary, destroyed at the end of this statement. That closes and flushes
    // the file before it is loaded.
    std::ofstream(path, std::ios::binary) << f;
    bmp.LoadFromFile(path.string());
  }
  // The pixels of `c` equal those of `bmp` everywhere.
  static void ExpectSame(const vcl::TCanvas& c, const TBitmap& bmp) {
    // Counting first gives one failure per picture instead of up to 1200.
    int differing = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) differing += c.Pixel(x, y) != bmp.Canvas()->Pixel(x, y);
    }
    EXPECT_EQ(differing, 0);
  }
  // Wrapping the list in a call keeps its commas inside parentheses, which the EXPECT_EQ macro
  // needs.
  static std::vector<TRect> Areas(std::initializer_list<TRect> r) { return r; }

  std::filesystem::path dir_;
  TBitmap a_, b_;
  RecordingCanvas canvas_;
};

TEST_F(Redraw, AnUnchangedBitmapDrawnAgainWritesNothing) {
  canvas_.Draw(0, 0, &a_);
  ASSERT_EQ(canvas_.changes.size(), 1u);
  EXPECT_EQ(canvas_.changes[0], Areas({{0, 0, W, H}}));
  canvas_.Draw(0, 0, &a_);
  // Still one report: an unchanged draw does not call Changed at all, not even with an empty list.
  EXPECT_EQ(canvas_.changes.size(), 1u);
  ExpectSame(canvas_, a_);
}

TEST_F(Redraw, OnlyWhatEitherSideWroteSinceIsCopied) {
  canvas_.Draw(0, 0, &a_);
  a_.Canvas()->CopyRect(vcl::Rect(2, 3, 7, 9), b_.Canvas(), vcl::Rect(2, 3, 7, 9));
  // This write is on the canvas side: the bitmap has not changed here, but its pixels must be put
  // back.
  canvas_.CopyRect(vcl::Rect(30, 20, 35, 25), b_.Canvas(), vcl::Rect(0, 0, 5, 5));
  canvas_.changes.clear();
  canvas_.Draw(0, 0, &a_);
  ASSERT_EQ(canvas_.changes.size(), 1u);
  // Two separate rectangles, not their bounding box. The order matters too: the bitmap's area
  // comes before the canvas's.
  EXPECT_EQ(canvas_.changes[0], Areas({{2, 3, 7, 9}, {30, 20, 35, 25}}));
  ExpectSame(canvas_, a_);
}

TEST_F(Redraw, AnythingElseCopiesTheWholeBitmap) {
  struct Case {
    const char* what;
    std::function<void(Redraw&)> between;
    TRect written;  // where the pixels then differ, found across the whole bitmap
  };
  // The areas expected are those where pixels differ, which can be smaller than what is compared.
  // The 200 one-pixel writes all fall in row 0, and narrowing by one column and widening again
  // loses only column 39.
  const Case cases[] = {
      {"more writes than are remembered",
       [](Redraw& t) {
         for (int i = 0; i < 200; ++i) {
           t.a_.Canvas()->CopyRect(vcl::Rect(i % W, 0, i % W + 1, 1), t.b_.Canvas(),
                                   vcl::Rect(0, i % H, 1, i % H + 1));
         }
       },
       {0, 0, W, 1}},
      {"the bitmap reloaded", [](Redraw& t) { t.Load(t.a_, 0x303030); }, {0, 0, W, H}},
      {"another bitmap drawn in between",
       [](Redraw& t) { t.canvas_.Draw(0, 0, &t.b_); },
       {0, 0, W, H}},
      {"the bitmap resized",
       [](Redraw& t) { t.a_.SetWidth(W - 1), t.a_.SetWidth(W); },
       {W - 1, 0, W, H}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(a_, 0x101010);
    // Drawing b_ first makes the draw of a_ a change of source, so each case starts alike whatever
    // the one before it did.
    canvas_.Draw(0, 0, &b_);
    canvas_.Draw(0, 0, &a_);
    c.between(*this);
    canvas_.changes.clear();
    canvas_.Draw(0, 0, &a_);
    // Stops here when nothing was reported, since back() on an empty vector is undefined.
    ASSERT_FALSE(canvas_.changes.empty());
    EXPECT_EQ(canvas_.changes.back(), Areas({c.written}));
    ExpectSame(canvas_, a_);
  }
}

TEST_F(Redraw, CopyingPixelsThatAreAlreadyThereWritesNothing) {
  canvas_.Draw(0, 0, &a_);
  canvas_.changes.clear();
  // The same pixels again, through both copies, and a bitmap whose pixels equal it.
  canvas_.CopyRect(vcl::Rect(3, 4, 20, 10), a_.Canvas(), vcl::Rect(3, 4, 20, 10));
  // A different object with equal pixels, so only comparing the pixels can show that there is
  // nothing to write.
  TBitmap twin;
  Load(twin, 0x101010);
  canvas_.Draw(0, 0, &twin);
  EXPECT_TRUE(canvas_.changes.empty());
  // One changed pixel: only its row is written.
  twin.Canvas()->CopyRect(vcl::Rect(7, 12, 8, 13), b_.Canvas(), vcl::Rect(0, 0, 1, 1));
  canvas_.Draw(0, 0, &twin);
  ASSERT_EQ(canvas_.changes.size(), 1u);
  // The pixel was 0x101C17 and became 0xA0A0A0, and the area is narrowed to its column as well as
  // its row.
  EXPECT_EQ(canvas_.changes[0], Areas({{7, 12, 8, 13}}));
}

TEST_F(Redraw, AtAnotherPlaceTheBitmapIsCopiedWhole) {
  canvas_.Draw(0, 0, &a_);
  canvas_.changes.clear();
  canvas_.Draw(5, 4, &a_);
  ASSERT_EQ(canvas_.changes.size(), 1u);
  // Placed at (5, 4) the bitmap would reach (45, 34), so it is clipped to the canvas. Every pixel
  // in the area differs, because the picture has shifted.
  EXPECT_EQ(canvas_.changes[0], Areas({{5, 4, W, H}}));
  EXPECT_EQ(canvas_.Pixel(5, 4), a_.Canvas()->Pixel(0, 0));
}

}  // namespace

// A frame composed the way the panel does it: a background drawn whole on a bitmap, one area lit
// from a second picture, and the bitmap drawn on the window's canvas.
class Compose : public Redraw {
 public:
  // Right and bottom are exclusive: columns 5 to 16 and rows 6 to 13, with background left on all
  // four sides.
  static constexpr TRect kLamp{5, 6, 17, 14};

  void SetUp() override {
    // Must come first, as it creates the directory that Load writes into.
    Redraw::SetUp();
    Load(c_, 0x505050);
    frame_.SetWidth(W);
    frame_.SetHeight(H);
  }
  void Frame(bool lit) {
    // The background goes over the lamp area of the previous frame, so an unlit frame relies on
    // this draw alone to remove the light.
    frame_.Canvas()->Draw(0, 0, &a_);
    if (lit) frame_.Canvas()->CopyRect(kLamp, b_.Canvas(), kLamp);
    canvas_.Draw(0, 0, &frame_);
  }
  // What a frame shows: the background, and the lit picture inside `lit`.
  static TColor Expected(const TBitmap& back, const TBitmap& part, const TRect& lit, int x, int y) {
    const bool in = lit.Left <= x && x < lit.Right && lit.Top <= y && y < lit.Bottom;
    return (in ? part : back).Canvas()->Pixel(x, y);
  }
  // Returns the count rather than asserting zero, so that a test can expect a known number of
  // differences.
  static int Differing(const vcl::TCanvas& c, const TBitmap& back, const TBitmap& part,
                       const TRect& lit) {
    int differing = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) differing += c.Pixel(x, y) != Expected(back, part, lit, x, y);
    }
    return differing;
  }
  // A reference into the surface's own memory: assigning through it bypasses Draw and CopyRect.
  static std::uint32_t& Raw(vcl::TCanvas& c, int x, int y) { return c.Surface()->Row(y)[x]; }

  TBitmap c_, frame_;
};

TEST_F(Compose, ASteadyFrameCopiesOnlyTheLitAreaAndReportsNothing) {
  Frame(true);
  Frame(true);
  canvas_.changes.clear();
  // Pixels changed behind the canvases' backs, away from the lamp, show whether anything is
  // copied onto them.
  Raw(*frame_.Canvas(), 30, 20) = 0x123456;
  // A different column from the pixel above, so the two can be told apart.
  Raw(canvas_, 31, 20) = 0x654321;
  Frame(true);
  EXPECT_TRUE(canvas_.changes.empty());
  EXPECT_EQ(Raw(*frame_.Canvas(), 30, 20), 0x123456u);
  EXPECT_EQ(Raw(canvas_, 31, 20), 0x654321u);
  // Only (31, 20) differs. Had the frame's altered pixel been copied to the canvas, (30, 20) would
  // make it two.
  EXPECT_EQ(Differing(canvas_, a_, b_, kLamp), 1);  // that one pixel
}

TEST_F(Compose, ChangesBetweenFramesShow) {
  struct Case {
    const char* what;
    std::function<void(Compose&)> between;
    bool lit;
  };
  // dot is the single pixel (8, 9) inside the lamp, while outside lies clear of it. The lambdas
  // hold both by reference, which works because they run within this test body.
  const TRect dot{8, 9, 9, 10}, outside{30, 20, 33, 22};
  const Case cases[] = {
      {"the lamp unlit", [](Compose&) {}, false},
      {"the lit picture changed under the lamp",
       [&](Compose& t) { t.b_.Canvas()->CopyRect(dot, t.c_.Canvas(), dot); }, true},
      {"the background changed beside the lamp",
       [&](Compose& t) { t.a_.Canvas()->CopyRect(outside, t.c_.Canvas(), outside); }, true},
      {"the background changed under the lamp",
       [&](Compose& t) { t.a_.Canvas()->CopyRect(dot, t.c_.Canvas(), dot); }, true},
      {"the lit picture reloaded", [](Compose& t) { t.Load(t.b_, 0xC0C0C0); }, true},
      {"the background reloaded", [](Compose& t) { t.Load(t.a_, 0x303030); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reloading both pictures undoes what the previous case did to them.
    Load(a_, 0x101010);
    Load(b_, 0xA0A0A0);
    Frame(true);
    Frame(true);
    c.between(*this);
    Frame(c.lit);
    // An empty rectangle contains no pixel, so the whole frame is expected to show the background.
    const TRect lit = c.lit ? kLamp : TRect{};
    EXPECT_EQ(Differing(canvas_, a_, b_, lit), 0);
    // The frame is checked apart from the canvas, to show which of the two draws went wrong.
    EXPECT_EQ(Differing(*frame_.Canvas(), a_, b_, lit), 0);
    Frame(c.lit);  // and the frame after it
    EXPECT_EQ(Differing(canvas_, a_, b_, lit), 0);
  }
}

TEST_F(Compose, APutBackBackgroundStaysWhateverHappensToItsPictureOrTheFrame) {
  struct Case {
    const char* what;
    // Takes the owning pointer by reference so that a case can free the background as well as
    // change it.
    std::function<void(Compose&, std::unique_ptr<TBitmap>& back)> then;
    TRect relit;  // what shows the lit picture afterwards
  };
  const Case cases[] = {
      {"a pixel read", [](Compose& t, auto&) { (void)t.frame_.Canvas()->Pixel(9, 9); }, {}},
      {"copied from",
       [](Compose& t, auto&) { t.canvas_.CopyRect(kLamp, t.frame_.Canvas(), kLamp); },
       {}},
      {"the background changed",
       [](Compose& t, auto& back) { back->Canvas()->CopyRect(kLamp, t.c_.Canvas(), kLamp); },
       {}},
      {"the background reloaded", [](Compose& t, auto& back) { t.Load(*back, 0x303030); }, {}},
      {"the background freed", [](Compose&, auto& back) { back.reset(); }, {}},
      {"the frame resized", [](Compose& t, auto&) { t.frame_.SetHeight(H + 1); }, {}},
      {"half the lamp lit again",
       [](Compose& t, auto&) {
         t.frame_.Canvas()->CopyRect({5, 6, 11, 14}, t.b_.Canvas(), {5, 6, 11, 14});
       },
       {5, 6, 11, 14}},
      {"more writes than are remembered",
       [](Compose& t, auto& back) {
         // Writes a 10 by 10 block one pixel at a time, i = 37 being (27, 23). The pixels equal
         // those already there, so these writes can only use up what is remembered.
         for (int i = 0; i < 100; ++i) {
           const TRect px{20 + i % 10, 20 + i / 10, 21 + i % 10, 21 + i / 10};
           t.frame_.Canvas()->CopyRect(px, back->Canvas(), px);
         }
         back->Canvas()->CopyRect(kLamp, t.c_.Canvas(), kLamp);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto back = std::make_unique<TBitmap>();
    Load(*back, 0x101010);
    TBitmap before;  // the background as it was drawn
    // A separate bitmap, since the case may alter or free back and leave nothing to compare with.
    Load(before, 0x101010);
    // Undoes the case that makes the frame one row taller.
    frame_.SetHeight(H);
    for (int i = 0; i < 2; ++i) {
      frame_.Canvas()->Draw(0, 0, back.get());
      frame_.Canvas()->CopyRect(kLamp, b_.Canvas(), kLamp);
      canvas_.Draw(0, 0, &frame_);
    }
    frame_.Canvas()->Draw(0, 0, back.get());  // the lamp area is put back
    c.then(*this, back);
    // Compares with the background as it was at the draw, not as it is now. Only the first H rows
    // are looked at, so a row added by resizing does not count.
    EXPECT_EQ(Differing(*frame_.Canvas(), before, b_, c.relit), 0);
  }
}
