// Bitmaps: loading BMP files and their errors, resizing, and the two canvas copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/vcl/graphics.h"

namespace {

namespace fs = std::filesystem;
using vcl::TBitmap;
using vcl::TColor;

// Stores the low 16 bits of `v` low byte first, as BMP fields are laid out: 24 becomes 18 00 in
// hex. It overwrites bytes in place, so `b` must already reach `at` + 2.
void Put16(std::string& b, size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so the whole value is little-endian. Negative numbers cast to unsigned keep
// their two's complement form: -2 is stored as FE FF FF FF.
void Put32(std::string& b, size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// A bottom-up BI_RGB file of 24 or 32 bits per pixel, or 8 bits with a grey palette; `pixel`
// gives 0x00BBGGRR (and for 32 bits an alpha byte on top).
std::string MakeBmp(int w, int h, int bits, const std::function<std::uint32_t(int, int)>& pixel) {
  const int palette = bits == 8 ? 256 * 4 : 0;
  // Each row is padded to a multiple of four bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) /
  // 32 is 3, so the row takes 12 bytes for 9 of colour.
  const int row = (w * bits + 31) / 32 * 4;
  // 54 is the 14-byte file header plus the 40-byte info header. The zero fill supplies whatever
  // isn't set below: no compression, a colours-used count of 0 (the full palette) and the row
  // padding.
  std::string b(54 + palette + row * h, '\0');
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  Put32(b, 10, 54 + palette);
  Put32(b, 14, 40);
  Put32(b, 18, static_cast<std::uint32_t>(w));
  Put32(b, 22, static_cast<std::uint32_t>(h));
  Put16(b, 26, 1);
  Put16(b, 28, static_cast<std::uint32_t>(bits));
  for (int i = 0; i < palette / 4; ++i) {
    // Entry i is the grey of level i, so an 8-bit pixel's index is also its brightness: index 240
    // loads as 0xF0F0F0. The fourth byte of an entry is reserved and stays 0.
    for (int c = 0; c < 3; ++c) b[54 + i * 4 + c] = static_cast<char>(i);
  }
  for (int y = 0; y < h; ++y) {
    // Rows are stored from the bottom up: with h = 2, y = 1 comes first and y = 0 second.
    char* p = b.data() + 54 + palette + static_cast<std::ptrdiff_t>(h - 1 - y) * row;
    for (int x = 0; x < w; ++x) {
      std::uint32_t c = pixel(x, y);
      // With a palette, the low byte of `pixel` is an index, not a red value.
      if (bits == 8) {
        p[x] = static_cast<char>(c & 0xFF);
        continue;
      }
      char* q = p + static_cast<std::ptrdiff_t>(x) * (bits / 8);
      // The file wants blue first while a TColor has red in its low byte, so 0x123456 is written
      // as 12 34 56.
      q[0] = static_cast<char>((c >> 16) & 0xFF);  // blue
      q[1] = static_cast<char>((c >> 8) & 0xFF);
      q[2] = static_cast<char>(c & 0xFF);  // red
      if (bits == 32) q[3] = static_cast<char>(c >> 24);
    }
  }
  return b;
}

// Encodes the position in the colour, so a misplaced pixel shows: Pattern(3, 1) is 0x400103. It
// repeats every 256 pixels, and the fixed blue of 0x40 keeps it from ever being black or white,
// which the tests use for untouched or new areas.
TColor Pattern(int x, int y) {
  return static_cast<TColor>((x & 0xFF) | (y & 0xFF) << 8 | 0x40 << 16);
}

// Gives each test its own temporary folder, so files written under the same names by different
// tests can't meet.
class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/vcl-bitmap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // a loader opens the path. An existing file is truncated, which lets loops reuse one name.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A bitmap of the given size drawn from `pixel`, through a file as the program loads it.
  std::unique_ptr<TBitmap> Load(int w, int h, const std::function<std::uint32_t(int, int)>& pixel,
                                int bits = 24) {
    auto b = std::make_unique<TBitmap>();
    // Every call overwrites the same picture.bmp, so a bitmap loaded earlier must not depend on
    // the file any more.
    b->LoadFromFile(Write("picture.bmp", MakeBmp(w, h, bits, pixel)));
    return b;
  }
  static std::unique_ptr<TBitmap> Blank(int w, int h) {
    auto b = std::make_unique<TBitmap>();
    // One side alone leaves the bitmap empty; the pixels, all white, exist once both are set.
    b->SetHeight(h);
    b->SetWidth(w);
    return b;
  }

  std::string dir_;
};

TEST_F(BitmapTest, LoadsPixelsAsColours) {
  for (int bits : {24, 32}) {
    SCOPED_TRACE(bits);
    auto b = Load(
        3, 2,
        [](int x, int y) {
          const TColor c[2][3] = {{0x0000FF, 0x00FF00, 0xFF0000}, {0xFFFFFF, 0x000000, 0x123456}};
          return c[y][x];
        },
        bits);
    EXPECT_EQ(b->Width(), 3);
    EXPECT_EQ(b->Height(), 2);
    EXPECT_EQ(b->Canvas()->Pixel(0, 0), 0x0000FFu);  // red is the low byte
    EXPECT_EQ(b->Canvas()->Pixel(2, 0), 0xFF0000u);
    EXPECT_EQ(b->Canvas()->Pixel(2, 1), 0x123456u);
    // Reading outside gives 0, which is also what a black pixel reads as.
    EXPECT_EQ(b->Canvas()->Pixel(3, 0), 0u);  // outside
    EXPECT_EQ(b->Canvas()->Pixel(-1, 0), 0u);
    ASSERT_NE(b->Canvas()->Surface(), nullptr);
    EXPECT_EQ(b->Canvas()->Surface()->width, 3);
  }
  // x = 3 gives index 240, hence 0xF0 in all three channels through the grey palette.
  auto grey = Load(
      4, 1, [](int x, int) { return static_cast<std::uint32_t>(x * 80); }, 8);
  EXPECT_EQ(grey->Canvas()->Pixel(3, 0), 0xF0F0F0u);
}

// The target starts white, so blending would show: red 0x80 at alpha 0x80 would come out near 0xBF
// with green and blue around 0x7F. The expected values are the source colours without their alpha
// byte.
TEST_F(BitmapTest, TranslucentPixelsAreCopiedNotBlended) {
  auto src = Load(
      2, 1, [](int x, int) { return x == 0 ? 0x80000080u : 0x01102030u; }, 32);
  auto dst = Blank(2, 1);
  dst->Canvas()->Draw(0, 0, src.get());
  EXPECT_EQ(dst->Canvas()->Pixel(0, 0), 0x000080u);
  EXPECT_EQ(dst->Canvas()->Pixel(1, 0), 0x102030u);
}

TEST_F(BitmapTest, RefusesBadFilesWithMessagesNamingThem) {
  const std::string good = MakeBmp(4, 4, 24, Pattern);
  // Changes one header field in a copy of `good`: 10 is the pixel offset, 14 the header size, 18
  // the width, 22 the height, 28 the bits per pixel, 30 the compression and 46 the colours used.
  // The field at 28 has only 16 bits, so its case passes false for `wide` to stay clear of 30.
  auto patched = [&](size_t at, std::uint32_t value, bool wide = true) {
    std::string b = good;
    wide ? Put32(b, at, value) : Put16(b, at, value);
    return b;
  };
  // Each side is within the cap; only the product, 268,435,456 pixels, is too large.
  std::string huge = patched(18, 16384);
  Put32(huge, 22, 16384);
  // 8 bits a pixel, but a palette of two colours and pixels that use colour 200.
  std::string beyond_palette = MakeBmp(4, 4, 8, [](int, int) { return 200u; });
  Put32(beyond_palette, 46, 2);
  // RLE8 data that stops in the middle: a run of four, then nothing, not even an end marker.
  std::string rle = MakeBmp(4, 4, 8, [](int, int) { return 1u; }).substr(0, 54 + 1024);
  Put32(rle, 30, 1);
  // 04 01 is the run of four pixels of colour 1, and 00 opens an escape whose second byte is
  // absent. The explicit length keeps the zero byte in the string.
  rle += std::string("\x04\x01\x00", 3);
  // The declared size is brought to the real 1081 bytes, so the broken run is the only thing
  // wrong.
  Put32(rle, 2, static_cast<std::uint32_t>(rle.size()));
  // Invalid stands for EInvalidGraphic and Short for EReadError; the handlers below check that the
  // right one arrived.
  enum Kind : std::uint8_t { Invalid, Short };
  struct Case {
    const char* what;
    std::string bytes;
    Kind kind;
  };
  const Case cases[] = {
      {"no signature", "GIF89a" + std::string(100, '\0'), Invalid},
      {"one byte", "B", Short},
      {"signature only", "BM", Short},
      {"file header only", good.substr(0, 14), Short},
      {"half an info header", good.substr(0, 30), Short},
      {"pixels cut off", good.substr(0, good.size() - 1), Short},
      {"pixel offset past the end", patched(10, 100000), Short},
      {"pixel offset inside the header", patched(10, 20), Invalid},
      {"header size 20", patched(14, 20), Invalid},
      {"zero width", patched(18, 0), Invalid},
      {"negative width", patched(18, static_cast<std::uint32_t>(-4)), Invalid},
      {"width over the cap", patched(18, 100000), Invalid},
      {"zero height", patched(22, 0), Invalid},
      {"height over the cap", patched(22, 0x7FFFFFFF), Invalid},
      {"most negative height", patched(22, 0x80000000u), Invalid},
      {"too many pixels in all", huge, Invalid},
      {"7 bits per pixel", patched(28, 7, false), Invalid},
      {"JPEG compression", patched(30, 4), Invalid},
      {"RLE8 with 24 bits", patched(30, 1), Invalid},
      {"palette over 256 colours", patched(46, 257), Invalid},
      {"colour index beyond the palette", beyond_palette, Invalid},
      {"RLE8 data cut off", rle, Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Write("bad.bmp", c.bytes);
    auto b = Load(2, 2, Pattern);  // a loaded picture stays as it was after a failure
    try {
      b->LoadFromFile(path);
      // Reached only if the load succeeds. The failure isn't fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "no error";
    } catch (const vcl::EInvalidGraphic& e) {
      EXPECT_EQ(c.kind, Invalid);
      EXPECT_EQ(e.what(), "\"" + path + "\" is not a valid bitmap");
    } catch (const vcl::EReadError& e) {
      EXPECT_EQ(c.kind, Short);
      EXPECT_EQ(e.what(), "\"" + path + "\" is too short to be a bitmap");
    }
    EXPECT_EQ(b->Width(), 2);
    EXPECT_EQ(b->Canvas()->Pixel(1, 1), Pattern(1, 1));
  }
}

TEST_F(BitmapTest, AcceptsATopDownFile) {
  std::string b = MakeBmp(2, 2, 24, Pattern);
  // Only the sign of the height changes; the rows stay in the order MakeBmp wrote them. A negative
  // height makes the first stored row the top one, and that is the row written for y = 1.
  Put32(b, 22, static_cast<std::uint32_t>(-2));
  TBitmap bitmap;
  bitmap.LoadFromFile(Write("top-down.bmp", b));
  EXPECT_EQ(bitmap.Height(), 2);
  EXPECT_EQ(bitmap.Canvas()->Pixel(0, 0), Pattern(0, 1));  // rows read in the other order
}

// No bytes at all is accepted and replaces the 2 x 2 picture, whereas a single byte is refused as
// too short.
TEST_F(BitmapTest, ZeroLengthFileIsAnEmptyPicture) {
  auto b = Load(2, 2, Pattern);
  EXPECT_NO_THROW(b->LoadFromFile(Write("empty.bmp", "")));
  EXPECT_TRUE(b->Empty());
  EXPECT_EQ(b->Canvas()->Surface(), nullptr);
}

TEST_F(BitmapTest, CannotOpenNamesTheAbsolutePathAndTheReason) {
  // Opening a FIFO for reading normally waits for a writer, so a loader that simply opened it
  // would hang here.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.bmp").c_str(), 0600), 0);
  fs::create_directory(dir_ + "/folder.bmp");
  // The working directory belongs to the whole process. It is saved here and restored at the end,
  // or later tests would run inside a folder that TearDown has deleted.
  std::string cwd = fs::current_path();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"missing.bmp", "Cannot open file \"" + dir_ + "/missing.bmp\": No such file or directory"},
      {"./folder.bmp", "Cannot open file \"" + dir_ + "/folder.bmp\": Is a directory"},
      {"fifo.bmp", "Cannot open file \"" + dir_ + "/fifo.bmp\": not a regular file"},  // no block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBitmap b;
    EXPECT_THAT([&] { b.LoadFromFile(c.name); },
                ::testing::ThrowsMessage<vcl::EFOpenError>(::testing::StrEq(c.message)));
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(BitmapTest, ResizingKeepsWhatFitsAndFillsWhite) {
  auto b = std::make_unique<TBitmap>();
  b->SetHeight(480);
  EXPECT_TRUE(b->Empty());
  b->SetWidth(300);
  EXPECT_EQ(b->Width(), 300);
  EXPECT_EQ(b->Height(), 480);
  EXPECT_EQ(b->Canvas()->Pixel(299, 479), vcl::clWhite);

  auto p = Load(4, 4, Pattern);
  // From 4 x 4 to 6 x 2: columns 0 to 3 of rows 0 and 1 survive, and columns 4 and 5 are new and
  // white.
  p->SetWidth(6);
  p->SetHeight(2);
  EXPECT_EQ(p->Canvas()->Pixel(3, 1), Pattern(3, 1));
  EXPECT_EQ(p->Canvas()->Pixel(5, 1), vcl::clWhite);
  EXPECT_EQ(p->Canvas()->Pixel(0, 3), 0u);  // cut off
  EXPECT_THROW(p->SetWidth(-1), vcl::Exception);
  EXPECT_THROW(p->SetWidth(vcl::kMaxBitmapSide + 1), vcl::Exception);
  // The two refused widths left the earlier one in place.
  EXPECT_EQ(p->Width(), 6);
}

// A bitmap is as large as a file may declare, no larger: the same sizes fit, made or loaded.
TEST_F(BitmapTest, MadeAndLoadedBitmapsShareOneSizeCap) {
  // An RLE8 file declaring w x h whose pixels end at once: a few bytes, however large.
  auto declaring = [](int w, int h) {
    // Keeps only the headers and the full palette of a tiny file; the one pixel row is cut off.
    std::string b = MakeBmp(1, 1, 8, [](int, int) { return 0u; }).substr(0, 54 + 1024);
    Put32(b, 18, static_cast<std::uint32_t>(w));
    Put32(b, 22, static_cast<std::uint32_t>(h));
    Put32(b, 30, 1);
    // 00 01 is the RLE8 end-of-bitmap escape. The length is given because the string starts with a
    // zero byte.
    b += std::string("\x00\x01", 2);
    Put32(b, 2, static_cast<std::uint32_t>(b.size()));
    return b;
  };
  struct Case {
    int w, h;
    bool fits;
  };
  // Two limits apply, on a side and on the area. 4096 x 4096 and 16384 x 1024 are both 16,777,216
  // pixels and fit; one more column or row doesn't. 16385 x 1 is small but breaks the side limit.
  const Case cases[] = {
      {4096, 4096, true},   {4097, 4096, false}, {16384, 1024, true},
      {16384, 1025, false}, {16385, 1, false},   {1, 16385, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    TBitmap made;
    bool made_fits = true;
    try {
      made.SetWidth(c.w);
      made.SetHeight(c.h);
    } catch (const vcl::Exception&) {
      made_fits = false;
    }
    EXPECT_EQ(made_fits, c.fits);
    TBitmap loaded;
    bool loaded_fits = true;
    try {
      loaded.LoadFromFile(Write("declaring.bmp", declaring(c.w, c.h)));
      EXPECT_EQ(loaded.Width(), c.w);
      EXPECT_EQ(loaded.Height(), c.h);
    } catch (const vcl::EInvalidGraphic&) {
      // Only EInvalidGraphic counts as not fitting; another error type would escape and fail the
      // test.
      loaded_fits = false;
    }
    EXPECT_EQ(loaded_fits, c.fits);
  }
}

TEST_F(BitmapTest, DrawCopiesOnlyWhereTheBitmapsOverlap) {
  auto big = Load(400, 600, Pattern);
  auto frame = Blank(300, 480);
  frame->Canvas()->Draw(0, 0, big.get());
  EXPECT_EQ(frame->Canvas()->Pixel(299, 479), Pattern(299, 479));

  auto black = Load(300, 480, [](int, int) { return 0u; });
  frame->Canvas()->Draw(0, 0, black.get());
  auto small = Load(200, 200, Pattern);
  frame->Canvas()->Draw(0, 0, small.get());
  EXPECT_EQ(frame->Canvas()->Pixel(199, 199), Pattern(199, 199));
  EXPECT_EQ(frame->Canvas()->Pixel(200, 100), 0u);  // left as the previous frame had it
  EXPECT_EQ(frame->Canvas()->Pixel(100, 200), 0u);

  // Ten columns fall off the left edge, so target x = 0 shows source x = 10, and the last source
  // column, 199, lands on 189. Row 479 shows source row 479 - 290 = 189.
  frame->Canvas()->Draw(-10, 290, small.get());
  EXPECT_EQ(frame->Canvas()->Pixel(0, 290), Pattern(10, 0));
  EXPECT_EQ(frame->Canvas()->Pixel(189, 479), Pattern(199, 189));
  EXPECT_EQ(frame->Canvas()->Pixel(190, 290), 0u);

  // Adding the width of 200 to INT32_MAX doesn't fit in 32 bits, so this guards the clipping at
  // extreme positions.
  frame->Canvas()->Draw(INT32_MAX, INT32_MIN, small.get());  // nowhere: nothing happens
  TBitmap empty;
  frame->Canvas()->Draw(0, 0, &empty);
  EXPECT_EQ(frame->Canvas()->Pixel(0, 0), Pattern(0, 0));
}

TEST_F(BitmapTest, CopyRectCopiesTheSameRectangleClippedToBothCanvases) {
  auto lit = Load(300, 480, Pattern);
  auto frame = Load(300, 480, [](int, int) { return 0u; });
  auto* canvas = frame->Canvas();
  canvas->CopyRect(vcl::Rect(171, 348, 288, 380), lit->Canvas(), vcl::Rect(171, 348, 288, 380));
  EXPECT_EQ(canvas->Pixel(171, 348), Pattern(171, 348));
  EXPECT_EQ(canvas->Pixel(287, 379), Pattern(287, 379));
  EXPECT_EQ(canvas->Pixel(288, 379), 0u);  // right and bottom are exclusive
  EXPECT_EQ(canvas->Pixel(287, 380), 0u);
  EXPECT_EQ(canvas->Pixel(170, 348), 0u);

  // Partly outside the source: the part inside is copied, the rest left alone.
  canvas->CopyRect(vcl::Rect(0, 0, 20, 10), lit->Canvas(), vcl::Rect(290, 0, 310, 10));
  EXPECT_EQ(canvas->Pixel(9, 5), Pattern(299, 5));
  EXPECT_EQ(canvas->Pixel(10, 5), 0u);
  // Partly outside the destination.
  canvas->CopyRect(vcl::Rect(-5, 470, 5, 490), lit->Canvas(), vcl::Rect(0, 0, 10, 20));
  EXPECT_EQ(canvas->Pixel(0, 470), Pattern(5, 0));
  EXPECT_EQ(canvas->Pixel(4, 479), Pattern(9, 9));
  // Within one canvas, overlapping.
  canvas->CopyRect(vcl::Rect(172, 348, 289, 380), canvas, vcl::Rect(171, 348, 288, 380));
  EXPECT_EQ(canvas->Pixel(172, 348), Pattern(171, 348));
  EXPECT_EQ(canvas->Pixel(288, 379), Pattern(287, 379));

  // The rectangles differ in height, 10 against 11, and that is refused rather than stretched.
  EXPECT_THROW(canvas->CopyRect(vcl::Rect(0, 0, 10, 10), lit->Canvas(), vcl::Rect(0, 0, 10, 11)),
               vcl::Exception);
  EXPECT_EQ(canvas->CopyMode, vcl::cmSrcCopy);
}

}  // namespace
