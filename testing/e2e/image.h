// Pictures for end-to-end checks: a small 24/32-bit BMP reader, composing a frame from the base
// picture and rectangles of the overlay, and pixel-exact comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gurivo::e2e {

// A rectangle in panel pixels; Right and Bottom are exclusive.
struct Rect {
  int left, top, right, bottom;
};

// An RGB picture, pixels as 0xRRGGBB, rows top to bottom.
class Image {
 public:
  Image() = default;
  Image(int width, int height, std::uint32_t fill = 0);

  int width() const { return width_; }
  int height() const { return height_; }
  std::uint32_t at(int x, int y) const { return pixels_[index(x, y)]; }
  void set(int x, int y, std::uint32_t rgb) { pixels_[index(x, y)] = rgb; }

  // Copies `area` of `source` onto the same rectangle of this picture.
  void CopyRect(const Image& source, Rect area);

  bool operator==(const Image&) const = default;

 private:
  std::size_t index(int x, int y) const { return std::size_t(y) * std::size_t(width_) + x; }

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

// Reads an uncompressed 24- or 32-bit Windows bitmap; throws std::runtime_error on anything else.
Image LoadBmp(const std::string& path);
// Writes a 24-bit bitmap, for looking at a failed comparison.
void SaveBmp(const Image& image, const std::string& path);

// How two pictures of the same size differ; `count` is 0 when they are equal.
struct Difference {
  long count = 0;
  int first_x = -1, first_y = -1;
  std::uint32_t expected = 0, actual = 0;
  bool size_differs = false;
};
Difference Compare(const Image& expected, const Image& actual);
// Only inside `area` (a rectangle of both pictures).
Difference CompareIn(const Image& expected, const Image& actual, Rect area);
std::string Describe(const Difference& difference);

}  // namespace gurivo::e2e
