// Drawing the same bitmap again copies only what changed since on either side, and a canvas is
// told exactly which areas were written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/vcl/graphics.h"

namespace vcl {
void PrintTo(const TRect& r, std::ostream* os) {
  *os << "(" << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom << ")";
}
}  // namespace vcl

namespace {

using vcl::TBitmap;
using vcl::TColor;
using vcl::TRect;

constexpr int W = 40, H = 30;

// A canvas on a surface of its own that records the areas it is told were written.
class RecordingCanvas : public vcl::TCanvas {
 public:
  RecordingCanvas() : memory_(static_cast<std::size_t>(W) * H), surface_{memory_.data(), W, H, W} {}
  vcl::TPixels* Surface() const override { return const_cast<vcl::TPixels*>(&surface_); }
  std::vector<std::vector<TRect>> changes;

 protected:
  void Changed(const std::vector<TRect>& areas) override { changes.push_back(areas); }

 private:
  std::vector<std::uint32_t> memory_;
  vcl::TPixels surface_;
};

class Redraw : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("gurivo-redraw-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    Load(a_, 0x101010);
    Load(b_, 0xA0A0A0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Loads a W x H picture whose pixels are `base` plus their coordinates.
  void Load(TBitmap& bmp, TColor base) {
    const int row = (W * 3 + 3) & ~3;
    std::string f(54 + row * H, '\0');
    auto put = [&](size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
    };
    f[0] = 'B', f[1] = 'M';
    put(2, static_cast<std::uint32_t>(f.size())), put(10, 54), put(14, 40), put(18, W), put(22, H);
    f[26] = 1, f[28] = 24;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const TColor c = base + static_cast<TColor>(x) + (static_cast<TColor>(y) << 8);
        char* p = f.data() + 54 + static_cast<std::ptrdiff_t>(H - 1 - y) * row + std::ptrdiff_t{3} * x;
        p[0] = static_cast<char>(c >> 16), p[1] = static_cast<char>(c >> 8),
        p[2] = static_cast<char>(c);
      }
    }
    const auto path = dir_ / "p.bmp";
    std::ofstream(path, std::ios::binary) << f;
    bmp.LoadFromFile(path.string());
  }
  // The pixels of `c` equal those of `bmp` everywhere.
  static void ExpectSame(const vcl::TCanvas& c, const TBitmap& bmp) {
    int differing = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) differing += c.Pixel(x, y) != bmp.Canvas()->Pixel(x, y);
    }
    EXPECT_EQ(differing, 0);
  }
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
  EXPECT_EQ(canvas_.changes.size(), 1u);
  ExpectSame(canvas_, a_);
}

TEST_F(Redraw, OnlyWhatEitherSideWroteSinceIsCopied) {
  canvas_.Draw(0, 0, &a_);
  a_.Canvas()->CopyRect(vcl::Rect(2, 3, 7, 9), b_.Canvas(), vcl::Rect(2, 3, 7, 9));
  canvas_.CopyRect(vcl::Rect(30, 20, 35, 25), b_.Canvas(), vcl::Rect(0, 0, 5, 5));
  canvas_.changes.clear();
  canvas_.Draw(0, 0, &a_);
  ASSERT_EQ(canvas_.changes.size(), 1u);
  EXPECT_EQ(canvas_.changes[0], Areas({{2, 3, 7, 9}, {30, 20, 35, 25}}));
  ExpectSame(canvas_, a_);
}

TEST_F(Redraw, AnythingElseCopiesTheWholeBitmap) {
  struct Case {
    const char* what;
    std::function<void(Redraw&)> between;
    TRect written;  // the rows that then differ, across the whole bitmap
  };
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
       {0, 0, W, H}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(a_, 0x101010);
    canvas_.Draw(0, 0, &b_);
    canvas_.Draw(0, 0, &a_);
    c.between(*this);
    canvas_.changes.clear();
    canvas_.Draw(0, 0, &a_);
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
  TBitmap twin;
  Load(twin, 0x101010);
  canvas_.Draw(0, 0, &twin);
  EXPECT_TRUE(canvas_.changes.empty());
  // One changed pixel: only its row is written.
  twin.Canvas()->CopyRect(vcl::Rect(7, 12, 8, 13), b_.Canvas(), vcl::Rect(0, 0, 1, 1));
  canvas_.Draw(0, 0, &twin);
  ASSERT_EQ(canvas_.changes.size(), 1u);
  EXPECT_EQ(canvas_.changes[0], Areas({{7, 12, 8, 13}}));
}

TEST_F(Redraw, AtAnotherPlaceTheBitmapIsCopiedWhole) {
  canvas_.Draw(0, 0, &a_);
  canvas_.changes.clear();
  canvas_.Draw(5, 4, &a_);
  ASSERT_EQ(canvas_.changes.size(), 1u);
  EXPECT_EQ(canvas_.changes[0], Areas({{5, 4, W, H}}));
  EXPECT_EQ(canvas_.Pixel(5, 4), a_.Canvas()->Pixel(0, 0));
}

}  // namespace
