// The BMP decoder: every pixel layout against known pixels, the files it refuses, and the memory
// it may take.
#include "platform/vcl/bmp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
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

// A palette of `n` entries, entry i 0x111111 * i: up to 15 a grey whose digits name its index.
Pixels Greys(int n) {
  Pixels p;
  for (int i = 0; i < n; ++i) p.push_back(0x111111u * static_cast<std::uint32_t>(i));
  return p;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(BmpDecodeTest, DecodesEveryLayoutToTopDownPixels) {
  // Two rows of three: red green blue, then white black and a mixed colour.
  const std::vector<Pixels> rgb = {{0xFF0000, 0x00FF00, 0x0000FF}, {0xFFFFFF, 0x000000, 0x123456}};
  const Pixels expected_rgb = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x123456};
  std::vector<Pixels> argb = rgb;
  for (Pixels& row : argb) {
    for (std::uint32_t& p : row) p |= 0x80000000;  // alpha is dropped
  }
  // The same colours stored with red in the low byte, and as 10 bits a channel (2-10-10-10).
  auto swizzled = [&](auto f) {
    std::vector<Pixels> rows = rgb;
    for (Pixels& row : rows) {
      for (std::uint32_t& p : row) p = f(p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF);
    }
    return rows;
  };
  const auto rgba = swizzled([](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return r | g << 8 | b << 16 | 0xFFu << 24;
  });
  const auto ten = swizzled([](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (r * 1023 / 255) << 20 | (g * 1023 / 255) << 10 | (b * 1023 / 255);
  });
  const Pixels rgba_masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
  const Pixels ten_masks = {0x3FF00000, 0x000FFC00, 0x000003FF};
  // 16 bits: 5-5-5 by default, 5-6-5 with bit fields; a mid value widens to the nearest 8-bit one.
  const std::vector<Pixels> rgb555 = {{0x7C00, 0x03E0, 0x001F, 0x4210}};
  const std::vector<Pixels> rgb565 = {{0xF800, 0x07E0, 0x001F, 0x8410}};
  const Pixels expected16 = {0xFF0000, 0x00FF00, 0x0000FF, 0x848484};
  const Pixels expected565 = {0xFF0000, 0x00FF00, 0x0000FF, 0x848284};
  const Pixels rgb565_masks = {0xF800, 0x07E0, 0x001F};
  // Palette pictures: indices across byte boundaries, rows padded to 4 bytes.
  const std::vector<Pixels> one_bit = {{1, 0, 1, 1, 0, 0, 0, 1, 1, 0},
                                       {0, 1, 0, 0, 1, 1, 1, 0, 0, 1}};
  const Pixels two = {0x000000, 0xFFFFFF};
  Pixels expected_one_bit;
  for (const Pixels& row : one_bit) {
    for (std::uint32_t i : row) expected_one_bit.push_back(two[i]);
  }
  const std::vector<Pixels> indices = {{0, 1, 2, 3, 4}, {15, 14, 13, 12, 11}};
  const Pixels expected_indices = {0x000000, 0x111111, 0x222222, 0x333333, 0x444444,
                                   0xFFFFFF, 0xEEEEEE, 0xDDDDDD, 0xCCCCCC, 0xBBBBBB};
  const std::vector<Pixels> quarters = {{3, 2, 1, 0, 3}};
  const Pixels expected_quarters = {0x333333, 0x222222, 0x111111, 0x000000, 0x333333};
  // RLE8, 4 x 3 from the bottom: a run of three and one of one; then an absolute run of three
  // (padded), a delta one row up; a single pixel at the right and the end. Unreached pixels are 0.
  const Pixels four = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  const std::string rle8 = Bytes({3, 1, 1, 2, 0, 0,  // bottom row, end of line
                                  0, 3, 0, 1, 2, 0,  // absolute 0 1 2, padding
                                  0, 2, 0, 1,        // delta: up one row
                                  1, 3, 0, 1});      // one pixel, end of bitmap
  const Pixels expected_rle8 = {
      0,        0,        0,        0xFFFFFF,  // top row: x 0..2 skipped by the delta
      0xFF0000, 0x00FF00, 0x0000FF, 0,         // x 3 left by the delta
      0x00FF00, 0x00FF00, 0x00FF00, 0x0000FF};
  // RLE4, 5 x 2: a run of five alternating nibbles; an absolute run of five (three bytes, padded).
  const std::string rle4 = Bytes({5, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 1});
  const Pixels expected_rle4 = {0x333333, 0x444444, 0x555555, 0x666666, 0x777777,
                                0x111111, 0x222222, 0x111111, 0x222222, 0x111111};
  // An RLE8 picture that ends at once: every pixel is 0.
  const Pixels black(6, 0);

  struct Case {
    const char* what;
    Info file;
    Pixels expected;
  };
  const Case cases[] = {
      {"24 bits", {.width = 3, .height = 2, .data = Rows(24, rgb)}, expected_rgb},
      {"24 bits, top-down",
       {.width = 3, .height = -2, .data = Rows(24, {rgb[1], rgb[0]})},
       expected_rgb},
      {"32 bits", {.width = 3, .height = 2, .bits = 32, .data = Rows(32, argb)}, expected_rgb},
      {"32 bits, bit fields",
       {.width = 3,
        .height = 2,
        .bits = 32,
        .compression = 3,
        .masks = rgba_masks,
        .data = Rows(32, rgba)},
       expected_rgb},
      {"32 bits, 10-bit fields",
       {.width = 3,
        .height = 2,
        .bits = 32,
        .compression = 3,
        .masks = ten_masks,
        .data = Rows(32, ten)},
       expected_rgb},
      {"32 bits, alpha bit fields",
       {.width = 3,
        .height = 2,
        .bits = 32,
        .compression = 6,
        .masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
        .data = Rows(32, rgba)},
       expected_rgb},
      {"32 bits, V4 header with its own masks",
       {.header = 108,
        .width = 3,
        .height = 2,
        .bits = 32,
        .compression = 3,
        .masks = rgba_masks,
        .data = Rows(32, rgba)},
       expected_rgb},
      {"32 bits, V5 header, masks ignored without bit fields",
       {.header = 124,
        .width = 3,
        .height = 2,
        .bits = 32,
        .masks = rgba_masks,
        .data = Rows(32, argb)},
       expected_rgb},
      {"16 bits", {.width = 4, .height = 1, .bits = 16, .data = Rows(16, rgb555)}, expected16},
      {"16 bits, 5-6-5 fields",
       {.width = 4,
        .height = 1,
        .bits = 16,
        .compression = 3,
        .masks = rgb565_masks,
        .data = Rows(16, rgb565)},
       expected565},
      {"16 bits, V3 header with its own masks",
       {.header = 56,
        .width = 4,
        .height = 1,
        .bits = 16,
        .compression = 3,
        .masks = rgb565_masks,
        .data = Rows(16, rgb565)},
       expected565},
      {"8 bits, short palette",
       {.width = 5,
        .height = 2,
        .bits = 8,
        .colours = 16,
        .palette = Greys(16),
        .data = Rows(8, indices)},
       expected_indices},
      {"8 bits, top-down",
       {.width = 5,
        .height = -2,
        .bits = 8,
        .palette = Greys(256),
        .data = Rows(8, {indices[1], indices[0]})},
       expected_indices},
      {"4 bits",
       {.width = 5, .height = 2, .bits = 4, .palette = Greys(16), .data = Rows(4, indices)},
       expected_indices},
      {"2 bits",
       {.width = 5, .height = 1, .bits = 2, .palette = Greys(4), .data = Rows(2, quarters)},
       expected_quarters},
      {"1 bit",
       {.width = 10, .height = 2, .bits = 1, .palette = two, .data = Rows(1, one_bit)},
       expected_one_bit},
      {"OS/2 1.x, 8 bits, 3-byte palette",
       {.header = 12,
        .width = 5,
        .height = 2,
        .bits = 8,
        .palette = Greys(256),
        .data = Rows(8, indices)},
       expected_indices},
      {"OS/2 1.x, 24 bits",
       {.header = 12, .width = 3, .height = 2, .data = Rows(24, rgb)},
       expected_rgb},
      {"OS/2 2.x short header",
       {.header = 16, .width = 3, .height = 2, .data = Rows(24, rgb)},
       expected_rgb},
      {"OS/2 2.x full header, 4 bits",
       {.header = 64,
        .width = 5,
        .height = 2,
        .bits = 4,
        .palette = Greys(16),
        .data = Rows(4, indices)},
       expected_indices},
      {"RLE8",
       {.width = 4, .height = 3, .bits = 8, .compression = 1, .palette = four, .data = rle8},
       expected_rle8},
      {"RLE4",
       {.width = 5, .height = 2, .bits = 4, .compression = 2, .palette = Greys(16), .data = rle4},
       expected_rle4},
      {"RLE8, runs past the right edge clipped",
       {.width = 3,
        .height = 2,
        .bits = 8,
        .compression = 1,
        .palette = four,
        .data = Bytes({4, 1, 0, 0, 0, 4, 2, 2, 2, 2, 0, 2, 5, 0, 1, 3, 0, 1})},
       {0x0000FF, 0x0000FF, 0x0000FF, 0x00FF00, 0x00FF00, 0x00FF00}},
      {"RLE8, end at once",
       {.width = 3,
        .height = 2,
        .bits = 8,
        .compression = 1,
        .palette = four,
        .data = Bytes({0, 1})},
       black},
      {"pixels at an offset past a gap",
       {.width = 3, .height = 2, .data = std::string(10, 'x') + Rows(24, rgb), .offset = 64},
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

// Files another writer (ImageMagick) made from one 13 x 7 picture of fewer than 200 colours, kept
// with the fuzz seeds: the lossless ones decode to the same pixels as its 24-bit file, 16-bit
// ones to those pixels within their precision. Its RLE8 writer runs each row out into the row's
// padding.
TEST(BmpDecodeTest, DecodesAnotherWritersFilesAlike) {
  auto load = [](const std::string& name) {
    std::ifstream in(std::string(GURIVO_BMP_SEEDS) + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Image image;
    EXPECT_EQ(DecodeBytes(bytes, image), Result::Ok) << name;
    return image;
  };
  const Image reference = load("magick-rgb24.bmp");
  ASSERT_EQ(reference.width, 13);
  ASSERT_EQ(reference.height, 7);
  const Pixels expected = PixelsOf(reference);
  for (const char* name :
       {"magick-os2-rgb24.bmp", "magick-pal8.bmp", "magick-rle8.bmp", "magick-v5-argb32.bmp"}) {
    EXPECT_EQ(PixelsOf(load(name)), expected) << name;
  }
  EXPECT_EQ(PixelsOf(load("magick-os2-pal4.bmp")), PixelsOf(load("magick-pal4.bmp")));
  struct Quantised {
    const char* name;
    int red, green, blue;  // bits a channel
  };
  for (const Quantised q :
       {Quantised{"magick-rgb555.bmp", 5, 5, 5}, {"magick-rgb565.bmp", 5, 6, 5}}) {
    const Pixels got = PixelsOf(load(q.name));
    ASSERT_EQ(got.size(), expected.size()) << q.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const int bits[3] = {q.red, q.green, q.blue};
      for (int c = 0; c < 3; ++c) {
        const int a = static_cast<int>(got[i] >> (16 - 8 * c) & 0xFF);
        const int b = static_cast<int>(expected[i] >> (16 - 8 * c) & 0xFF);
        EXPECT_LE(std::abs(a - b), 256 >> bits[c]) << q.name << " pixel " << i << " channel " << c;
      }
    }
  }
  for (std::uint32_t p : PixelsOf(load("magick-mono.bmp"))) {
    EXPECT_TRUE(p == 0 || p == 0xFFFFFF) << std::hex << p;
  }
}

TEST(BmpDecodeTest, RefusesBrokenFiles) {
  const std::string good =
      Write({.width = 4,
             .height = 4,
             .data = Rows(24, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}})});
  auto patched_at = [](std::string b, std::size_t at, std::uint32_t value, int bytes = 4) {
    Put(b, at, value, bytes);
    return b;
  };
  auto patched = [&](std::size_t at, std::uint32_t value, int bytes = 4) {
    return patched_at(good, at, value, bytes);
  };
  std::string huge = patched(18, 16384);
  Put(huge, 22, 16384, 4);
  std::string over_64_mib = patched(18, 4097);
  Put(over_64_mib, 22, 4096, 4);
  // 8 bits a pixel, but a palette of two colours and pixels that use colour 200.
  const std::string beyond_palette = Write({.width = 2,
                                            .height = 1,
                                            .bits = 8,
                                            .colours = 2,
                                            .palette = Greys(2),
                                            .data = Rows(8, {{1, 200}})});
  const std::string bitfields = Write({.width = 1,
                                       .height = 1,
                                       .bits = 32,
                                       .compression = 3,
                                       .masks = {0xFF0000, 0xFF00, 0xFF},
                                       .data = Rows(32, {{0}})});
  const std::string paletted =
      Write({.width = 1, .height = 1, .bits = 8, .palette = Greys(256), .data = Rows(8, {{0}})});
  auto rle = [](std::string data, std::int32_t height = 3, std::uint16_t bits = 8,
                std::uint32_t compression = 1) {
    return Write({.width = 4,
                  .height = height,
                  .bits = bits,
                  .compression = compression,
                  .palette = Greys(4),
                  .data = std::move(data)});
  };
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
      {"decoded size over 64 MiB", over_64_mib, Result::Invalid},
      {"colour index beyond the palette", beyond_palette, Result::Invalid},
      {"4-bit index beyond the palette",
       Write({.width = 3,
              .height = 1,
              .bits = 4,
              .colours = 2,
              .palette = Greys(2),
              .data = Rows(4, {{0, 1, 2}})}),
       Result::Invalid},
      {"palette cut off", paletted.substr(0, 54 + 100), Result::Short},
      {"no room for a palette", patched_at(paletted, 10, 54), Result::Invalid},
      {"bit masks cut off", bitfields.substr(0, 60), Result::Short},
      {"bit fields with 24 bits", patched_at(bitfields, 28, 24, 2), Result::Invalid},
      {"OS/2 2.x Huffman compression",
       Write({.header = 64,
              .width = 1,
              .height = 1,
              .bits = 16,
              .compression = 3,
              .data = Rows(16, {{0}})}),
       Result::Invalid},
      {"RLE8 data cut off", rle(Bytes({4, 1, 0})), Result::Invalid},
      {"RLE8 without an end marker", rle(Bytes({4, 1, 0, 0})), Result::Invalid},

      {"RLE8 absolute run cut off", rle(Bytes({0, 4, 1, 1})), Result::Invalid},
      {"RLE8 delta past the top", rle(Bytes({0, 2, 0, 4, 0, 1})), Result::Invalid},

      {"RLE8 run above the last row", rle(Bytes({0, 0, 0, 0, 0, 0, 1, 1, 0, 1})), Result::Invalid},
      {"RLE8 colour beyond the palette", rle(Bytes({1, 9, 0, 1})), Result::Invalid},
      {"RLE4 colour beyond the palette", rle(Bytes({2, 0x05, 0, 1}), 3, 4, 2), Result::Invalid},
      {"RLE8 top-down", rle(Bytes({0, 1}), -3), Result::Invalid},
      {"RLE4 with 8 bits", rle(Bytes({0, 1}), 3, 8, 2), Result::Invalid},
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

#if defined(__SANITIZE_THREAD__)
#define GURIVO_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GURIVO_SHADOW_MEMORY 1
#endif
#endif

// Decodes the file at `path` in a child process; returns the child's result and its peak
// resident memory in KiB (which includes what the test process held when it forked).
std::pair<Result, long> DecodeInChild(const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {Result::Invalid, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    long report[2] = {-1, -1};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      vcl::bmp::FileSource source(fd, static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END)));
      Image image;
      report[0] = static_cast<long>(Decode(source, image));
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      report[1] = usage.ru_maxrss;
    }
    _exit(write(pipe_fds[1], report, sizeof report) == sizeof report ? 0 : 1);
  }
  close(pipe_fds[1]);
  long report[2] = {-1, -1};
  const bool got = read(pipe_fds[0], report, sizeof report) == sizeof report;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {Result::Invalid, -1};
  return {static_cast<Result>(report[0]), report[1]};
}

// Whatever a file declares, decoding it stays below 96 MiB resident: the pixels of the largest
// picture allowed (64 MiB) and a small read buffer, never the file beside them; and the pixels
// an RLE picture skips are never touched.
TEST(BmpDecodeTest, PeakMemoryStaysBoundedForAnyFile) {
#ifdef GURIVO_SHADOW_MEMORY
  GTEST_SKIP() << "the thread sanitizer's shadow memory grows with every byte written";
#endif
  char dir_template[] = "/tmp/vcl-bmp-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto file = [&](const std::string& name, const std::string& bytes, std::uint64_t length = 0) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    if (length != 0) std::filesystem::resize_file(path, length);
    return path;
  };
  const std::int32_t side = 4096;  // 4096 x 4096 x 4 bytes: exactly the cap
  const std::string rle_header_only =
      Write({.width = 16384, .height = 4096, .bits = 8, .compression = 1, .palette = Greys(2)});
  // Deltas of up to 255 rows climb to the top row; one pixel there, then the end.
  std::string climb;
  for (int row = 0; row + 255 < side; row += 255) climb += Bytes({0, 2, 0, 255});
  climb += Bytes({0, 2, 0, (side - 1) % 255, 1, 1, 0, 1});
  struct Case {
    const char* what;
    std::string path;
    Result result;
  };
  const Case cases[] = {
      {"a 70-byte RLE8 file declaring 16384 x 4096",
       file("declared.bmp", rle_header_only.substr(0, 70)), Result::Invalid},
      {"an RLE8 picture of 64 MiB that ends at once",
       file("empty-rle.bmp", Write({.width = side,
                                    .height = side,
                                    .bits = 8,
                                    .compression = 1,
                                    .palette = Greys(2),
                                    .data = Bytes({0, 1})})),
       Result::Ok},
      {"an RLE8 picture of 64 MiB with one pixel at the top",
       file("climb-rle.bmp", Write({.width = side,
                                    .height = side,
                                    .bits = 8,
                                    .compression = 1,
                                    .palette = Greys(2),
                                    .data = climb})),
       Result::Ok},
      {"a 32-bit picture of 64 MiB",
       file("full.bmp", Write({.width = side, .height = side, .bits = 32}),
            54 + std::uint64_t{side} * side * 4),
       Result::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [result, peak_kib] = DecodeInChild(c.path);
    EXPECT_EQ(result, c.result);
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 96 * 1024);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
