// Pixel formats of visuals.
#include "platform/vcl/x11/pixel_format.h"

#include <algorithm>
#include <bit>

namespace vcl::screen::x11 {

namespace {

// An 8-bit channel value at `mask`'s bits: the top bits when the mask is narrower, the value's
// bits repeated into the low ones when it is wider (so 0xFF is all ones at any width).
std::array<std::uint32_t, 256> Channel(std::uint32_t mask) {
  std::array<std::uint32_t, 256> table{};
  // A zero mask has no lowest bit: the shift below would be 32, which is undefined for a 32-bit
  // value.
  if (mask == 0) return table;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  for (std::uint32_t v = 0; v < 256; ++v) {
    std::uint32_t scaled;
    if (bits <= 8) {
      // For 0xF800 (5 bits, shift 11), 0xFF becomes 31 and lands as 0xF800.
      scaled = v >> (8 - bits);
    } else {
      scaled = 0;
      // Each pass places the 8 bits below the ones before. For 10 bits, 0x80 gives 0x80 << 2 |
      // 0x80 >> 6 = 0x202, and 0xFF gives 0x3FF.
      for (int filled = 0; filled < bits; filled += 8) {
        const int left = bits - filled - 8;
        scaled |= left >= 0 ? v << left : v >> -left;
      }
    }
    table[v] = (scaled << shift) & mask;
  }
  return table;
}

}  // namespace

// Builds the three tables once, so that Pixel is only three lookups and an OR for each pixel.
PixelFormat::PixelFormat(const VisualInfo& visual, bool msb_first)
    : visual_(visual), msb_first_(msb_first) {
  red_ = Channel(visual.red_mask);
  green_ = Channel(visual.green_mask);
  blue_ = Channel(visual.blue_mask);
  // Depth 32 is handled apart because shifting a 32-bit one by 32 is undefined.
  const std::uint32_t depth_bits =
      visual.depth >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << visual.depth) - 1;
  // A 32-deep visual with 8-bit channels gets 0xFF000000 here, which makes its pixels opaque; a
  // 24-deep one gets 0.
  rest_ = depth_bits & ~(visual.red_mask | visual.green_mask | visual.blue_mask);
  // `rest_` has to be 0 because the image's top byte is 0: sent unconverted to a visual with
  // alpha, it would be transparent.
  as_is_ = !msb_first && visual.bits_per_pixel == 32 && visual.red_mask == 0xFF0000 &&
           visual.green_mask == 0xFF00 && visual.blue_mask == 0xFF && rest_ == 0;
}

// Rounds the row's bits up to a whole number of pads: 5 pixels of 24 bits are 120 bits, padded to
// 128, so 16 bytes. A pad of 0 counts as 32 to avoid dividing by zero.
std::size_t PixelFormat::RowBytes(std::int32_t width) const {
  const std::size_t bits = static_cast<std::size_t>(width) * visual_.bits_per_pixel;
  const std::size_t pad = visual_.scanline_pad != 0 ? visual_.scanline_pad : 32;
  return (bits + pad - 1) / pad * pad / 8;
}

// Writes only the pixels' own bytes and leaves the row's padding alone: 15 of the 16 bytes for 5
// pixels of 24 bits. Bits per pixel must be a multiple of 8, which ChooseVisual ensures.
void PixelFormat::ConvertRow(const std::uint32_t* in, std::int32_t width, std::uint8_t* out) const {
  const int bytes = visual_.bits_per_pixel / 8;
  for (std::int32_t i = 0; i < width; ++i) {
    const std::uint32_t p = Pixel(in[i]);
    for (int b = 0; b < bytes; ++b) {
      // The 16-bit pixel 0xF81F goes out as F8 1F when the most significant byte is first, else as
      // 1F F8.
      const int byte = msb_first_ ? bytes - 1 - b : b;
      *out++ = static_cast<std::uint8_t>(p >> (8 * byte));
    }
  }
}

std::vector<VisualInfo> VisualsOf(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  std::vector<VisualInfo> out;
  // A depth without a pixmap format keeps 0 bits per pixel, which ChooseVisual then refuses.
  auto format_of = [&](std::uint8_t depth, VisualInfo& v) {
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
      if (f.data->depth == depth) {
        v.bits_per_pixel = f.data->bits_per_pixel;
        v.scanline_pad = f.data->scanline_pad;
      }
    }
  };
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto it = xcb_depth_visuals_iterator(d.data); it.rem > 0; xcb_visualtype_next(&it)) {
      VisualInfo v;
      v.id = it.data->visual_id;
      v.visual_class = it.data->_class;
      v.depth = d.data->depth;
      v.red_mask = it.data->red_mask;
      v.green_mask = it.data->green_mask;
      v.blue_mask = it.data->blue_mask;
      v.colormap_entries = it.data->colormap_entries;
      format_of(v.depth, v);
      out.push_back(v);
    }
  }
  return out;
}

std::optional<VisualInfo> ChooseVisual(const std::vector<VisualInfo>& visuals,
                                       xcb_visualid_t root_visual, std::string* why_not) {
  auto drawable = [](const VisualInfo& v, std::uint8_t visual_class) {
    const int bpp = v.bits_per_pixel;
    return v.visual_class == visual_class && (bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32) &&
           v.depth <= bpp && v.red_mask != 0 && v.green_mask != 0 && v.blue_mask != 0;
  };
  // The root's visual comes before deeper ones because its windows can share the root's colormap.
  for (const VisualInfo& v : visuals) {
    if (v.id == root_visual && drawable(v, XCB_VISUAL_CLASS_TRUE_COLOR)) return v;
  }
  // The classes are tried in turn, so a TrueColor visual wins over a DirectColor one of higher
  // rank.
  for (std::uint8_t visual_class : {XCB_VISUAL_CLASS_TRUE_COLOR, XCB_VISUAL_CLASS_DIRECT_COLOR}) {
    // The deepest whose channels fill its depth; one with bits beside them (alpha, meant for
    // compositing) only when there is no other.
    auto rank = [](const VisualInfo& v) {
      const int channels = std::popcount(v.red_mask | v.green_mask | v.blue_mask);
      // 256 outweighs every depth accepted here: 24 bits filled by channels rank 280, 32 bits with
      // 24 of channels only 32. On a tie the first listed stays.
      return (channels == v.depth ? 256 : 0) + v.depth;
    };
    const VisualInfo* best = nullptr;
    for (const VisualInfo& v : visuals) {
      if (drawable(v, visual_class) && (best == nullptr || rank(v) > rank(*best))) best = &v;
    }
    if (best != nullptr) return *best;
  }
  *why_not = "has no TrueColor or DirectColor visual to draw on";
  return std::nullopt;
}

xcb_colormap_t MakeColormap(xcb_connection_t* c, const xcb_screen_t* screen,
                            const VisualInfo& visual) {
  if (visual.id == screen->root_visual) return 0;
  const xcb_colormap_t map = xcb_generate_id(c);
  const bool direct = visual.visual_class == XCB_VISUAL_CLASS_DIRECT_COLOR;
  // DirectColor entries can be stored only if the client allocates them all; a TrueColor map is
  // read-only and must be created with none.
  xcb_create_colormap(c, direct ? XCB_COLORMAP_ALLOC_ALL : XCB_COLORMAP_ALLOC_NONE, map,
                      screen->root, visual.id);
  if (direct) {
    // Entry i of each channel holds that channel's i-th step of an even ramp.
    const std::uint32_t masks[3] = {visual.red_mask, visual.green_mask, visual.blue_mask};
    std::vector<xcb_coloritem_t> items(visual.colormap_entries);
    for (std::size_t i = 0; i < items.size(); ++i) {
      xcb_coloritem_t& item = items[i];
      item.pixel = 0;
      std::uint16_t* values[3] = {&item.red, &item.green, &item.blue};
      for (int k = 0; k < 3; ++k) {
        // The channel's highest step, 31 for 5 bits and 63 for 6.
        const std::uint32_t steps = masks[k] >> std::countr_zero(masks[k]);
        // Channels may differ in width, so a narrower one stays at its last step. With 5-6-5
        // masks, entry 40 writes red step 31 again with the same 0xFFFF, while green gets step 40,
        // value 40 * 65535 / 63 = 41609.
        const std::uint32_t step = std::min<std::uint32_t>(static_cast<std::uint32_t>(i), steps);
        item.pixel |= step << std::countr_zero(masks[k]);
        *values[k] = static_cast<std::uint16_t>(steps == 0 ? 0 : step * 0xFFFFu / steps);
      }
      item.flags = XCB_COLOR_FLAG_RED | XCB_COLOR_FLAG_GREEN | XCB_COLOR_FLAG_BLUE;
    }
    xcb_store_colors(c, map, static_cast<std::uint32_t>(items.size()), items.data());
  }
  return map;
}

}  // namespace vcl::screen::x11
