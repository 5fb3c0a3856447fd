/*
 * Loads BMP files as 0xRRGGBB pixels, pastes rectangles from one picture onto another, finds where
 * two pictures differ and writes a picture out as a 24-bit BMP. Loading turns both row orders a
 * file can have into top row first, so a coordinate means the same place when copying and
 * comparing. Rectangles are not clipped: they must lie inside both pictures.
 */
#include "testing/e2e/image.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace gurivo::e2e {
namespace {

// Works from the highest byte down: the bytes 18 01 (hex) give 0x01, then 0x0118. The caller makes
// sure that `at + bytes` stays within `b`.
std::uint32_t Le(const std::vector<unsigned char>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

void PutLe(std::string& out, std::uint32_t v, int bytes) {
  // Lowest byte first, so a 0xRRGGBB pixel written as three bytes comes out blue, green, red, the
  // order LoadBmp reads.
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

Image::Image(int width, int height, std::uint32_t fill)
    : width_(width), height_(height), pixels_(std::size_t(width) * std::size_t(height), fill) {}

void Image::CopyRect(const Image& source, Rect area) {
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x) set(x, y, source.at(x, y));
}

Image LoadBmp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
  auto fail = [&](const char* why) { throw std::runtime_error(path + ": " + why); };
  // The header fields read below reach up to byte 33, so the size has to be checked before them.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') fail("not a bitmap");
  const std::uint32_t offset = Le(b, 10, 4);
  const std::int32_t width = std::int32_t(Le(b, 18, 4));
  const std::int32_t raw_height = std::int32_t(Le(b, 22, 4));
  const std::uint32_t bits = Le(b, 28, 2);
  const std::uint32_t compression = Le(b, 30, 4);
  if ((bits != 24 && bits != 32) || compression != 0) fail("only uncompressed 24/32-bit pictures");
  const bool bottom_up = raw_height > 0;
  const int height = bottom_up ? raw_height : -raw_height;
  if (width <= 0 || height <= 0 || width > 10000 || height > 10000) fail("bad size");
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes, so the stride
  // is 16.
  const std::size_t stride = (std::size_t(width) * bits / 8 + 3) & ~std::size_t(3);
  if (offset + stride * std::size_t(height) > b.size()) fail("truncated");
  Image image(width, height);
  for (int row = 0; row < height; ++row) {
    const std::size_t base = offset + stride * std::size_t(row);
    // In a bottom-up file of height 4, file row 0 lands on y 3 and file row 3 on y 0.
    const int y = bottom_up ? height - 1 - row : row;
    for (int x = 0; x < width; ++x) {
      const std::size_t p = base + std::size_t(x) * bits / 8;
      // The fourth byte of a 32-bit pixel is ignored.
      image.set(x, y, (std::uint32_t(b[p + 2]) << 16) | (std::uint32_t(b[p + 1]) << 8) | b[p]);
    }
  }
  return image;
}

void SaveBmp(const Image& image, const std::string& path) {
  const std::size_t stride = (std::size_t(image.width()) * 3 + 3) & ~std::size_t(3);
  const std::uint32_t data = std::uint32_t(stride * std::size_t(image.height()));
  std::string out = "BM";
  PutLe(out, 54 + data, 4);
  PutLe(out, 0, 4);
  PutLe(out, 54, 4);
  PutLe(out, 40, 4);
  PutLe(out, std::uint32_t(image.width()), 4);
  PutLe(out, std::uint32_t(-image.height()), 4);  // top-down rows
  PutLe(out, 1, 2);
  PutLe(out, 24, 2);
  PutLe(out, 0, 4);
  PutLe(out, data, 4);
  for (int i = 0; i < 4; ++i) PutLe(out, 0, 4);
  for (int y = 0; y < image.height(); ++y) {
    std::size_t written = 0;
    for (int x = 0; x < image.width(); ++x, written += 3) PutLe(out, image.at(x, y), 3);
    for (; written < stride; ++written) out.push_back('\0');
  }
  std::ofstream(path, std::ios::binary) << out;
}

Difference CompareIn(const Image& expected, const Image& actual, Rect area) {
  Difference d;
  if (expected.width() != actual.width() || expected.height() != actual.height()) {
    d.size_differs = true;
    // A nonzero count keeps a size mismatch from passing as equal where only `count` is looked at.
    d.count = 1;
    return d;
  }
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x) {
      if (expected.at(x, y) == actual.at(x, y)) continue;
      // The scan runs row by row, so the pixel kept is the leftmost one in the topmost differing
      // row.
      if (d.count++ == 0) {
        d.first_x = x;
        d.first_y = y;
        d.expected = expected.at(x, y);
        d.actual = actual.at(x, y);
      }
    }
  return d;
}

Difference Compare(const Image& expected, const Image& actual) {
  return CompareIn(expected, actual, {0, 0, expected.width(), expected.height()});
}

std::string Describe(const Difference& d) {
  if (d.size_differs) return "the pictures differ in size";
  if (d.count == 0) return "equal";
  char text[160];
  std::snprintf(text, sizeof text, "%ld pixels differ, first at (%d,%d): expected #%06X, got #%06X",
                d.count, d.first_x, d.first_y, unsigned(d.expected), unsigned(d.actual));
  return text;
}

}  // namespace gurivo::e2e
