// What the X backend decides about a screen without asking a server: which visual windows go on,
// how the image's pixels become that visual's, and which monitor a centred window goes on.
#include <gtest/gtest.h>

#include <vector>

#include "platform/vcl/x11/monitors.h"
#include "platform/vcl/x11/pixel_format.h"

namespace vcl::screen::x11 {
namespace {

// Checks three decisions that need no server, each from a table of made-up inputs. PixelFormat
// turns an RGB value into a visual's bytes and pads rows, ChooseVisual picks a visual from a list
// or gives a reason for none, and ChooseMonitor picks the area for a window. Visual builds the
// visuals used by the first two, and Bytes reduces a converted row to one pixel so that the tables
// can list exact bytes.
VisualInfo Visual(xcb_visualid_t id, std::uint8_t visual_class, std::uint8_t depth,
                  std::uint8_t bpp, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  VisualInfo v;
  v.id = id;
  v.visual_class = visual_class;
  v.depth = depth;
  v.bits_per_pixel = bpp;
  // Rows end on a multiple of 32 bits, which the row sizes expected below depend on.
  v.scanline_pad = 32;
  v.red_mask = r;
  v.green_mask = g;
  v.blue_mask = b;
  v.colormap_entries = 256;
  return v;
}
constexpr std::uint8_t kTrue = XCB_VISUAL_CLASS_TRUE_COLOR, kDirect = XCB_VISUAL_CLASS_DIRECT_COLOR,
                       kPseudo = XCB_VISUAL_CLASS_PSEUDO_COLOR,
                       kGray = XCB_VISUAL_CLASS_STATIC_GRAY;

// The bytes `rgb` becomes, one pixel alone.
std::vector<std::uint8_t> Bytes(const PixelFormat& f, std::uint32_t rgb) {
  std::vector<std::uint8_t> out(f.RowBytes(1));
  f.ConvertRow(&rgb, 1, out.data());
  // Cuts off the padding: a 16-bit pixel needs a row of 4 bytes, of which only the first 2 are the
  // pixel.
  out.resize(f.visual().bits_per_pixel / 8);
  return out;
}

struct Conversion {
  const char* name;
  VisualInfo visual;
  // The order of bytes within a pixel. It changes the order in memory, not the pixel's value.
  bool msb_first;
  std::uint32_t rgb;
  std::vector<std::uint8_t> bytes;
};

TEST(PixelFormat, TurnsEachColourIntoTheVisualsBytes) {
  const VisualInfo rgb888 = Visual(1, kTrue, 24, 32, 0xFF0000, 0xFF00, 0xFF);
  // Swapped masks turn 0x123456 into the value 0x563412, which is stored highest byte first as 00
  // 56 34 12.
  const VisualInfo bgr888 = Visual(1, kTrue, 24, 32, 0xFF, 0xFF00, 0xFF0000);
  // Each channel keeps its top bits. Grey 0x80 gives 16 for red and blue and 32 for green, so the
  // pixel is 0x8000 + 0x400 + 0x10 = 0x8410, stored as 10 84.
  const VisualInfo rgb565 = Visual(1, kTrue, 16, 16, 0xF800, 0x7E0, 0x1F);
  const VisualInfo bgr565 = Visual(1, kTrue, 16, 16, 0x1F, 0x7E0, 0xF800);
  const VisualInfo rgb555 = Visual(1, kTrue, 15, 16, 0x7C00, 0x3E0, 0x1F);
  const VisualInfo rgb30 = Visual(1, kTrue, 30, 32, 0x3FF00000, 0xFFC00, 0x3FF);
  // Same masks as rgb888, but at depth 32 the remaining 8 bits belong to the pixel and are set to
  // ones. At depth 24 they are filler and stay zero.
  const VisualInfo argb = Visual(1, kTrue, 32, 32, 0xFF0000, 0xFF00, 0xFF);
  // Red is in the low bits here. Orange has red 0xFF, giving 7, and green 0x80, giving 4, which
  // shifted by 3 is 0x20.
  const VisualInfo rgb332 = Visual(1, kTrue, 8, 8, 0x7, 0x38, 0xC0);
  // Three bytes per pixel with no filler, unlike the depth 24 visuals above that take four.
  const VisualInfo packed = Visual(1, kTrue, 24, 24, 0xFF0000, 0xFF00, 0xFF);
  const std::vector<Conversion> cases = {
      {"Rgb888Red", rgb888, false, 0xFF0000, {0x00, 0x00, 0xFF, 0x00}},
      {"Bgr888Red", bgr888, false, 0xFF0000, {0xFF, 0x00, 0x00, 0x00}},
      {"Bgr888MsbFirst", bgr888, true, 0x123456, {0x00, 0x56, 0x34, 0x12}},
      {"Rgb565Red", rgb565, false, 0xFF0000, {0x00, 0xF8}},
      {"Rgb565Grey", rgb565, false, 0x808080, {0x10, 0x84}},
      {"Rgb565MsbFirst", rgb565, true, 0xFF0000, {0xF8, 0x00}},
      {"Bgr565Red", bgr565, false, 0xFF0000, {0x1F, 0x00}},
      {"Rgb555White", rgb555, false, 0xFFFFFF, {0xFF, 0x7F}},
      // 8 bits repeated into 10: white stays all ones, 0x80 becomes 0x202.
      {"Rgb30White", rgb30, false, 0xFFFFFF, {0xFF, 0xFF, 0xFF, 0x3F}},
      {"Rgb30Blue80", rgb30, false, 0x000080, {0x02, 0x02, 0x00, 0x00}},
      // The alpha beside a 32-bit visual's channels is opaque.
      {"ArgbBlack", argb, false, 0x000000, {0x00, 0x00, 0x00, 0xFF}},
      {"Rgb332Orange", rgb332, false, 0xFF8000, {0x07 | 0x20}},
      {"Packed24", packed, false, 0x123456, {0x56, 0x34, 0x12}},
  };
  for (const Conversion& c : cases) {
    EXPECT_EQ(Bytes(PixelFormat(c.visual, c.msb_first), c.rgb), c.bytes) << c.name;
  }
}

TEST(PixelFormat, SendsOnlyTheRootsUsualFormatAsItIs) {
  // The one accepted format. Each refusal below changes one thing about it: the byte order, the
  // channel order or the depth.
  EXPECT_TRUE(PixelFormat(Visual(1, kTrue, 24, 32, 0xFF0000, 0xFF00, 0xFF), false).as_is());
  EXPECT_FALSE(PixelFormat(Visual(1, kTrue, 24, 32, 0xFF0000, 0xFF00, 0xFF), true).as_is());
  EXPECT_FALSE(PixelFormat(Visual(1, kTrue, 24, 32, 0xFF, 0xFF00, 0xFF0000), false).as_is());
  EXPECT_FALSE(PixelFormat(Visual(1, kTrue, 32, 32, 0xFF0000, 0xFF00, 0xFF), false).as_is());
}

TEST(PixelFormat, PadsRowsToTheScanlineUnit) {
  const PixelFormat f16(Visual(1, kTrue, 16, 16, 0xF800, 0x7E0, 0x1F), false);
  // Three pixels are 48 bits, rounded up to 64. Four fill the 64 exactly and get no extra unit.
  EXPECT_EQ(f16.RowBytes(3), 8u);
  EXPECT_EQ(f16.RowBytes(4), 8u);
  const PixelFormat f8(Visual(1, kTrue, 8, 8, 0x7, 0x38, 0xC0), false);
  EXPECT_EQ(f8.RowBytes(5), 8u);
  const PixelFormat f24(Visual(1, kTrue, 24, 24, 0xFF0000, 0xFF00, 0xFF), false);
  // 72 bits round up to 96, which is 12 bytes.
  EXPECT_EQ(f24.RowBytes(3), 12u);
  // Each row of a converted area starts on its own padded boundary.
  const std::uint32_t row[3] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
  // The filler differs from the white pixels, so the comparison below shows that the 2 padding
  // bytes are not written.
  std::vector<std::uint8_t> out(f16.RowBytes(3), 0xAA);
  f16.ConvertRow(row, 3, out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xAA}));
}

struct Choice {
  const char* name;
  std::vector<VisualInfo> visuals;
  // The id of the root window's visual, which must be looked up among the visuals.
  xcb_visualid_t root;
  xcb_visualid_t chosen;  // 0: none
};

TEST(ChooseVisual, TakesTheRootsTrueColorElseTheBestOtherElseNone) {
  const VisualInfo pseudo8 = Visual(0x21, kPseudo, 8, 8, 0, 0, 0);
  const VisualInfo true332 = Visual(0x22, kTrue, 8, 8, 0x7, 0x38, 0xC0);
  const VisualInfo true16 = Visual(0x23, kTrue, 16, 16, 0xF800, 0x7E0, 0x1F);
  const VisualInfo true24 = Visual(0x24, kTrue, 24, 32, 0xFF0000, 0xFF00, 0xFF);
  const VisualInfo argb32 = Visual(0x25, kTrue, 32, 32, 0xFF0000, 0xFF00, 0xFF);
  const VisualInfo direct24 = Visual(0x26, kDirect, 24, 32, 0xFF0000, 0xFF00, 0xFF);
  const VisualInfo gray1 = Visual(0x27, kGray, 1, 1, 0, 0, 0);
  VisualInfo true4 = Visual(0x28, kTrue, 4, 8, 0x1, 0x6, 0x8);
  true4.bits_per_pixel = 4;  // no format this backend writes
  // A TrueColor root visual is kept even when a deeper one exists, while a DirectColor root gives
  // way to TrueColor. For a colormapped root, depth 24 is preferred to both 8 bits and the 32-bit
  // visual with alpha, and DirectColor is taken when there is no TrueColor.
  const std::vector<Choice> cases = {
      {"RootTrueColor16", {true16, argb32}, 0x23, 0x23},
      {"RootDirectColorBesideTrueColor", {direct24, true24}, 0x26, 0x24},
      {"ColormappedRootWithTrueColor", {pseudo8, true332, true24, argb32}, 0x21, 0x24},
      {"OnlyAlphaVisualBesideTheRoot", {pseudo8, argb32}, 0x21, 0x25},
      {"ColormappedRootWithDirectColor", {pseudo8, direct24}, 0x21, 0x26},
      {"EightBitTrueColor", {pseudo8, true332}, 0x21, 0x22},
      {"NothingToDrawOn", {pseudo8, gray1, true4}, 0x21, 0},
  };
  for (const Choice& c : cases) {
    std::string why;
    const auto chosen = ChooseVisual(c.visuals, c.root, &why);
    if (c.chosen == 0) {
      EXPECT_FALSE(chosen) << c.name;
      // When nothing can be used, the caller must get a reason to show.
      EXPECT_NE(why, "") << c.name;
    } else {
      // FAIL() returns from the test, so an empty result is not dereferenced below.
      if (!chosen) FAIL() << c.name << ": " << why;
      EXPECT_EQ(chosen->id, c.chosen) << c.name;
    }
  }
}

struct Placement {
  const char* name;
  std::vector<MonitorArea> monitors;
  std::int32_t pointer_x, pointer_y;
  TRect expected;
};

TEST(ChooseMonitor, PrimaryElseUnderThePointerElseNearestElseTheRoot) {
  // Serves as the fallback when there are no monitors and as the limit for those that reach beyond
  // it.
  const TRect root{0, 0, 2304, 1024};
  const MonitorArea left{{0, 0, 1280, 1024}, false};
  // Shorter than its neighbour, which leaves a gap from row 768 to 1024 that belongs to no
  // monitor. A pointer at (2000, 900) is about 130 rows below this one but over 700 columns from
  // the left one, so this one is nearest.
  const MonitorArea right{{1280, 0, 2304, 768}, false};
  MonitorArea right_primary = right;
  right_primary.primary = true;
  // A primary monitor wins wherever the pointer is, unless its area is empty. In the last case the
  // empty one is passed over, and the other is chosen although the pointer at (0, 0) is outside
  // it.
  const std::vector<Placement> cases = {
      {"Primary", {left, right_primary}, 10, 10, right.area},
      {"Pointer", {left, right}, 2000, 300, right.area},
      {"PointerInTheGapBelowTheSmallerOne", {left, right}, 2000, 900, right.area},
      {"PointerLeft", {left, right}, 300, 300, left.area},
      {"NoMonitors", {}, 300, 300, root},
      {"ClippedToTheRoot", {{{-100, 0, 800, 1100}, true}}, 0, 0, TRect{0, 0, 800, 1024}},
      {"EmptyOnesSkipped", {{{0, 0, 0, 0}, true}, right}, 0, 0, right.area},
  };
  for (const Placement& c : cases) {
    EXPECT_EQ(ChooseMonitor(c.monitors, root, c.pointer_x, c.pointer_y), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vcl::screen::x11
