// Rectangles and 32-bit pixel memory: what pictures, canvases and windows share.
#pragma once

#include <cstdint>

namespace vcl {

struct TRect {
  std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;  // Right and Bottom exclusive
  friend constexpr bool operator==(const TRect&, const TRect&) = default;
};
inline constexpr TRect Rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  return TRect{l, t, r, b};
}

// The largest picture a bitmap holds, made or decoded from a file: each side, and pixels in all
// (64 MiB at four bytes a pixel). A file that declares more is not a valid bitmap.
inline constexpr std::int32_t kMaxBitmapSide = 16384;
inline constexpr std::int64_t kMaxBitmapPixels = std::int64_t{1} << 24;

// Rows of 0x00RRGGBB pixels, top to bottom, `stride` pixels apart; owned elsewhere.
struct TPixels {
  std::uint32_t* bits = nullptr;
  std::int32_t width = 0, height = 0, stride = 0;
  std::uint32_t* Row(std::int32_t y) const { return bits + std::int64_t{y} * stride; }
};

}  // namespace vcl
