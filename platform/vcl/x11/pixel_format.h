// How the server stores a pixel of the visual windows are drawn on, and turning the 0x00RRGGBB
// pixels of a window's image into that, once, as they are sent. Any TrueColor or DirectColor
// visual does: any depth, channel masks in any order, 8, 16, 24 or 32 bits a pixel, either byte
// order.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vcl::screen::x11 {

// A visual as the connection setup describes it, with the pixmap format of its depth.
struct VisualInfo {
  xcb_visualid_t id = 0;
  std::uint8_t visual_class = 0;  // XCB_VISUAL_CLASS_*
  std::uint8_t depth = 0;
  std::uint8_t bits_per_pixel = 0, scanline_pad = 0;
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
  std::uint16_t colormap_entries = 0;
};

class PixelFormat {
 public:
  PixelFormat() = default;
  PixelFormat(const VisualInfo& visual, bool msb_first);

  const VisualInfo& visual() const { return visual_; }
  bool direct_color() const { return visual_.visual_class == XCB_VISUAL_CLASS_DIRECT_COLOR; }
  // 0x00RRGGBB in 32-bit little-endian pixels: the image's rows go as they are.
  bool as_is() const { return as_is_; }

  std::uint32_t Pixel(std::uint32_t rgb) const {
    return red_[rgb >> 16 & 0xFF] | green_[rgb >> 8 & 0xFF] | blue_[rgb & 0xFF] | rest_;
  }
  // Bytes of one row of `width` pixels, padded as the server wants rows.
  std::size_t RowBytes(std::int32_t width) const;
  // Writes `width` pixels of `in` into `out` (RowBytes(width) long).
  void ConvertRow(const std::uint32_t* in, std::int32_t width, std::uint8_t* out) const;

 private:
  VisualInfo visual_;
  bool msb_first_ = false;
  bool as_is_ = false;
  std::uint32_t rest_ = 0;  // bits outside the channels (a 32-bit visual's alpha): all set
  std::array<std::uint32_t, 256> red_{}, green_{}, blue_{};
};

// The visual windows go on: the root's when it is TrueColor; else the screen's deepest TrueColor
// visual (one without alpha first), else its deepest DirectColor one; the last two need a colormap
// of their own. Nothing, with the reason, when the screen has neither.
std::optional<VisualInfo> ChooseVisual(const std::vector<VisualInfo>& visuals,
                                       xcb_visualid_t root_visual, std::string* why_not);

// The visuals a setup lists for `screen`, with the pixmap format of each one's depth.
std::vector<VisualInfo> VisualsOf(const xcb_setup_t* setup, const xcb_screen_t* screen);

// A colormap for windows of `visual` when it is not the root's: an empty one of TrueColor, or for
// DirectColor one filled with an even ramp, so that pixels mean the colours they say. 0 (the
// parent's) for the root's visual.
xcb_colormap_t MakeColormap(xcb_connection_t* c, const xcb_screen_t* screen,
                            const VisualInfo& visual);

}  // namespace vcl::screen::x11
