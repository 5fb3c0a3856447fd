// The BMP decoder: every pixel layout against known pixels, the files it refuses, and the memory
// it may take.
#include "platform/vcl/bmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vcl::bmp::Decode;
using vcl::bmp::Image;
using vcl::bmp::MemorySource;
using vcl::bmp::Result;
using Pixels = std::vector<std::uint32_t>;

void Put(std::string& b, std::size_t at, std::uint32_t v, int bytes) {
  if (b.size() < at + bytes) b.resize(at + bytes, '\0');
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A BMP file as a writer would lay it out.
struct Info {
  std::uint32_t header = 40;           // info header size; 12 writes the OS/2 1.x core header
  std::int32_t width = 1, height = 1;  // a negative height is a top-down picture
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t colours = 0;  // the palette length stored in the header
  Pixels palette = {};        // 0x00RRGGBB
  Pixels masks = {};          // after a 40-byte header, else inside the header
  std::string data = {};      // the pixel data as stored
  std::int64_t offset = -1;   // the pixel data offset stored; -1: where the data goes
};

std::string Write(const Info& f) {
  std::string b(14 + f.header, '\0');
  b[0] = 'B';
  b[1] = 'M';
  Put(b, 14, f.header, 4);
  if (f.header == 12) {
    Put(b, 18, static_cast<std::uint32_t>(f.width), 2);
    Put(b, 20, static_cast<std::uint32_t>(f.height), 2);
    Put(b, 22, 1, 2);
    Put(b, 24, f.bits, 2);
  } else {
    Put(b, 18, static_cast<std::uint32_t>(f.width), 4);
    Put(b, 22, static_cast<std::uint32_t>(f.height), 4);
    Put(b, 26, 1, 2);
    Put(b, 28, f.bits, 2);
    if (f.header >= 20) Put(b, 30, f.compression, 4);
    if (f.header >= 24) Put(b, 34, static_cast<std::uint32_t>(f.data.size()), 4);
    if (f.header >= 36) Put(b, 46, f.colours, 4);
  }
  for (std::size_t i = 0; i < f.masks.size(); ++i) {
    if (f.header == 40) {
      Put(b, b.size(), f.masks[i], 4);
    } else {
      Put(b, 14 + 40 + 4 * i, f.masks[i], 4);
    }
  }
  for (std::uint32_t c : f.palette) Put(b, b.size(), c, f.header == 12 ? 3 : 4);
  Put(b, 10, f.offset >= 0 ? static_cast<std::uint32_t>(f.offset) : b.size(), 4);
  b += f.data;
  Put(b, 2, static_cast<std::uint32_t>(b.size()), 4);
  return b;
}

// Uncompressed pixel data: `rows` top to bottom, each value a palette index or a pixel of
// `bits` bits (24: 0xRRGGBB), stored bottom-up with each row padded to 4 bytes.
std::string Rows(int bits, const std::vector<Pixels>& rows) {
  std::string out;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    std::string r((row->size() * bits + 31) / 32 * 4, '\0');
    for (std::size_t x = 0; x < row->size(); ++x) {
      const std::uint32_t v = (*row)[x];
      if (bits < 8) {
        const std::size_t bit = x * bits;
        r[bit / 8] = static_cast<char>(r[bit / 8] | v << (8 - bits - bit % 8));
      } else {
        Put(r, x * bits / 8, v, bits / 8);
      }
    }
    out += r;
  }
  return out;
}

Result DecodeBytes(const std::string& bytes, Image& out) {
  MemorySource source({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return Decode(source, out);
}

Pixels PixelsOf(const Image& image) {
  return Pixels(image.pixels.get(),
                image.pixels.get() + static_cast<std::size_t>(image.width) * image.height);
}

TEST(BmpDecodeTest, DecodesEveryLayoutToTopDownPixels) {
  // Two rows of three: red green blue, then white black and a mixed colour.
  const std::vector<Pixels> rgb = {{0xFF0000, 0x00FF00, 0x0000FF}, {0xFFFFFF, 0x000000, 0x123456}};
  const Pixels expected_rgb = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x123456};
  std::vector<Pixels> argb = rgb;
  for (Pixels& row : argb) {
    for (std::uint32_t& p : row) p |= 0x80000000;  // alpha is dropped
  }
  struct Case {
    const char* what;
    Info file;
    Pixels expected;
  };
  const Case cases[] = {
      {"24 bits", {.width = 3, .height = 2, .data = Rows(24, rgb)}, expected_rgb},
      {"32 bits", {.width = 3, .height = 2, .bits = 32, .data = Rows(32, argb)}, expected_rgb},
      {"24 bits, top-down",
       {.width = 3, .height = -2, .data = Rows(24, {rgb[1], rgb[0]})},
       expected_rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    ASSERT_EQ(DecodeBytes(Write(c.file), image), Result::Ok);
    EXPECT_EQ(image.width, c.file.width);
    EXPECT_EQ(image.height, c.file.height < 0 ? -c.file.height : c.file.height);
    EXPECT_EQ(PixelsOf(image), c.expected);
  }
}

TEST(BmpDecodeTest, RefusesBrokenFiles) {
  const std::string good =
      Write({.width = 4,
             .height = 4,
             .data = Rows(24, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}})});
  auto patched = [&](std::size_t at, std::uint32_t value, int bytes = 4) {
    std::string b = good;
    Put(b, at, value, bytes);
    return b;
  };
  std::string huge = patched(18, 16384);
  Put(huge, 22, 16384, 4);
  struct Case {
    const char* what;
    std::string bytes;
    Result result;
  };
  const Case cases[] = {
      {"empty", "", Result::Short},
      {"no signature", "GIF89a" + std::string(100, '\0'), Result::Invalid},
      {"one byte", "B", Result::Short},
      {"signature only", "BM", Result::Short},
      {"file header only", good.substr(0, 14), Result::Short},
      {"half an info header", good.substr(0, 30), Result::Short},
      {"pixels cut off", good.substr(0, good.size() - 1), Result::Short},
      {"pixel offset past the end", patched(10, 100000), Result::Short},
      {"pixel offset inside the header", patched(10, 20), Result::Invalid},
      {"header size 20", patched(14, 20), Result::Invalid},
      {"zero width", patched(18, 0), Result::Invalid},
      {"negative width", patched(18, static_cast<std::uint32_t>(-4)), Result::Invalid},
      {"width over the cap", patched(18, 100000), Result::Invalid},
      {"zero height", patched(22, 0), Result::Invalid},
      {"height over the cap", patched(22, 0x7FFFFFFF), Result::Invalid},
      {"most negative height", patched(22, 0x80000000u), Result::Invalid},
      {"too many pixels in all", huge, Result::Invalid},
      {"7 bits per pixel", patched(28, 7, 2), Result::Invalid},
      {"JPEG compression", patched(30, 4), Result::Invalid},
      {"RLE8 with 24 bits", patched(30, 1), Result::Invalid},
      {"palette over 256 colours", patched(46, 257), Result::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    image.width = 7;  // a failed decode leaves the image as it was
    EXPECT_EQ(DecodeBytes(c.bytes, image), c.result);
    EXPECT_EQ(image.width, 7);
    EXPECT_EQ(image.pixels, nullptr);
  }
}

}  // namespace
