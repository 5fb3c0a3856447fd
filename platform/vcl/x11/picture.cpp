// Pixmaps as pictures.
#include "platform/vcl/x11/picture.h"

#include <algorithm>
#include <cstring>

namespace vcl::screen::x11 {

namespace {

// `area` within a w x h picture; empty when nothing of it is.
TRect Clamped(const TRect& a, std::int32_t w, std::int32_t h) {
  // The far edges are clamped from the near ones, so the result never has a negative size: in a
  // picture 100 wide, Left 120 and Right 150 both become 100, and a Right below Left becomes Left.
  // The callers test for zero width or height only.
  const std::int32_t l = std::clamp(a.Left, 0, w), r = std::clamp(a.Right, l, w);
  const std::int32_t t = std::clamp(a.Top, 0, h), b = std::clamp(a.Bottom, t, h);
  return TRect{l, t, r, b};
}

// One channel of a server pixel, by its mask, widened to 8 bits.
std::uint32_t Channel(std::uint32_t pixel, std::uint32_t mask) {
  // A zero mask has to leave here: the count of trailing zeros is undefined for 0, and the
  // division below would be by zero.
  if (mask == 0) return 0;
  const int shift = __builtin_ctz(mask);
  const std::uint32_t max = mask >> shift;
  // Scaling by the channel's own maximum makes full intensity 255. With mask 0xF800 and pixel
  // 0x8000, shift is 11, max is 31 and the channel 16, giving 16 * 255 / 31 = 131.
  return ((pixel & mask) >> shift) * 255 / max;
}

}  // namespace

// Sizes are raised to at least 1 because X refuses a pixmap with a zero side.
XPicture::XPicture(Connection& connection, std::int32_t width, std::int32_t height)
    : connection_(connection), width_(std::max(1, width)), height_(std::max(1, height)) {
  xcb_connection_t* c = connection.c();
  id_ = xcb_generate_id(c);
  xcb_create_pixmap(c, connection.format().visual().depth, id_, connection.screen()->root,
                    static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_));
  gc_ = xcb_generate_id(c);
  // With graphics exposures left on, copies made with this context would add exposure or
  // no-exposure events to the queue.
  const std::uint32_t values[] = {0};
  xcb_create_gc(c, gc_, id_, XCB_GC_GRAPHICS_EXPOSURES, values);
}

XPicture::~XPicture() {
  // On a lost connection there is no server left to take the free requests.
  if (connection_.Lost()) return;
  xcb_free_gc(connection_.c(), gc_);
  xcb_free_pixmap(connection_.c(), id_);
}

// (`ox`, `oy`) is where the image's top-left pixel falls in the picture: with `ox` 10, column 30
// here is read from image column 20. Only the target is clamped, so the caller must see that the
// image covers the clamped area.
void XPicture::Put(const TRect& wanted, const TPixels& from, std::int64_t ox, std::int64_t oy) {
  const TRect a = Clamped(wanted, width_, height_);
  const std::int32_t w = a.Right - a.Left;
  if (w == 0 || a.Bottom == a.Top) return;
  xcb_connection_t* c = connection_.c();
  const PixelFormat& format = connection_.format();
  // Rows per request within the server's limit (the request header takes 24 bytes).
  const std::size_t max = connection_.max_request_bytes();
  const std::size_t limit = max > 64 ? max - 32 : 0;
  const std::size_t row_bytes = format.RowBytes(w);
  // At 2000 bytes a row and a `max` of 262140, limit is 262108 and 131 rows go per request. The
  // minimum of one keeps the loop advancing when a row exceeds the limit.
  const auto rows_per = static_cast<std::int32_t>(std::max<std::size_t>(1, limit / row_bytes));
  for (std::int32_t y = a.Top; y < a.Bottom; y += rows_per) {
    const std::int32_t n = std::min(rows_per, a.Bottom - y);
    const auto first = static_cast<std::int32_t>(y - oy);
    const std::int64_t left = a.Left - ox;
    const std::uint8_t* data;
    // Rows can be sent straight from the image only if they lie end to end in memory, so the area
    // must span its full width and the stride must add no gap.
    if (format.as_is() && left == 0 && w == from.width && from.stride == w) {
      data = reinterpret_cast<const std::uint8_t*>(from.Row(first));
    } else {
      staging_.resize(row_bytes * static_cast<std::size_t>(n));
      for (std::int32_t i = 0; i < n; ++i) {
        std::uint8_t* out = staging_.data() + row_bytes * static_cast<std::size_t>(i);
        const std::uint32_t* in = from.Row(first + i) + left;
        if (format.as_is()) {
          std::memcpy(out, in, static_cast<std::size_t>(w) * 4);
        } else {
          format.ConvertRow(in, w, out);
        }
      }
      data = staging_.data();
    }
    // xcb has copied or written the data by the time this returns, so the next band may reuse
    // `staging_`.
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id_, gc_, static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(n), static_cast<std::int16_t>(a.Left),
                  static_cast<std::int16_t>(y), 0, format.visual().depth,
                  static_cast<std::uint32_t>(row_bytes * static_cast<std::size_t>(n)), data);
  }
  // What is put may be large: it goes now, not with whatever is asked next.
  xcb_flush(c);
}

// `from` must be an XPicture, as the cast is unchecked. The request is only queued here, as in
// Fill; a later flush or a wait for a reply sends it.
void XPicture::Copy(const TRect& wanted, const Picture& from, std::int64_t ox, std::int64_t oy) {
  const TRect a = Clamped(wanted, width_, height_);
  if (a.Right == a.Left || a.Bottom == a.Top) return;
  const auto& source = static_cast<const XPicture&>(from);
  xcb_copy_area(connection_.c(), source.id_, id_, gc_, static_cast<std::int16_t>(a.Left - ox),
                static_cast<std::int16_t>(a.Top - oy), static_cast<std::int16_t>(a.Left),
                static_cast<std::int16_t>(a.Top), static_cast<std::uint16_t>(a.Right - a.Left),
                static_cast<std::uint16_t>(a.Bottom - a.Top));
}

void XPicture::Fill(const TRect& wanted, std::uint32_t rgb) {
  const TRect a = Clamped(wanted, width_, height_);
  if (a.Right == a.Left || a.Bottom == a.Top) return;
  xcb_connection_t* c = connection_.c();
  const std::uint32_t pixel[] = {connection_.format().Pixel(rgb & 0xFFFFFF)};
  // The colour stays set in the shared context, which does no harm: Put and the copies don't use
  // the foreground.
  xcb_change_gc(c, gc_, XCB_GC_FOREGROUND, pixel);
  const xcb_rectangle_t r{static_cast<std::int16_t>(a.Left), static_cast<std::int16_t>(a.Top),
                          static_cast<std::uint16_t>(a.Right - a.Left),
                          static_cast<std::uint16_t>(a.Bottom - a.Top)};
  xcb_poly_fill_rectangle(c, id_, gc_, 1, &r);
}

// Waits for a server round trip, which also carries out the drawing queued before it. Rows are
// packed at the clamped width: if 4 of 10 wanted columns lie outside, they are 6 pixels apart in
// `into`. An empty area succeeds and writes nothing.
bool XPicture::Read(const TRect& wanted, std::uint32_t* into) const {
  const TRect a = Clamped(wanted, width_, height_);
  const std::int32_t w = a.Right - a.Left, h = a.Bottom - a.Top;
  if (w == 0 || h == 0) return true;
  xcb_connection_t* c = connection_.c();
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id_, static_cast<std::int16_t>(a.Left),
                    static_cast<std::int16_t>(a.Top), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), ~0u),
      nullptr));
  if (!image) return false;
  const VisualInfo& v = connection_.format().visual();
  const std::uint8_t* data = xcb_get_image_data(image.get());
  const std::size_t row_bytes = connection_.format().RowBytes(w);
  // The reply must hold all the rows at their padded length before the loops index into it.
  if (static_cast<std::size_t>(xcb_get_image_data_length(image.get())) <
      row_bytes * static_cast<std::size_t>(h)) {
    return false;
  }
  const bool msb = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  const int bytes = v.bits_per_pixel / 8;
  if (bytes < 1 || bytes > 4) return false;
  for (std::int32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = data + row_bytes * static_cast<std::size_t>(y);
    for (std::int32_t x = 0; x < w; ++x) {
      std::uint32_t p = 0;
      for (int i = 0; i < bytes; ++i) {
        const std::uint32_t byte = row[x * bytes + i];
        // Bytes 0x34, 0x12 make 0x1234 when the least significant comes first, 0x3412 otherwise.
        p |= msb ? byte << (8 * (bytes - 1 - i)) : byte << (8 * i);
      }
      into[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
           static_cast<std::size_t>(x)] =
          Channel(p, v.red_mask) << 16 | Channel(p, v.green_mask) << 8 | Channel(p, v.blue_mask);
    }
  }
  return true;
}

// CopyArea needs equal depths, which holds for windows created with the connection's visual.
// Flushing is left to the caller, so that several areas can go out together.
void XPicture::CopyTo(xcb_window_t window, const TRect& wanted) const {
  const TRect a = Clamped(wanted, width_, height_);
  if (a.Right == a.Left || a.Bottom == a.Top) return;
  xcb_copy_area(connection_.c(), id_, window, gc_, static_cast<std::int16_t>(a.Left),
                static_cast<std::int16_t>(a.Top), static_cast<std::int16_t>(a.Left),
                static_cast<std::int16_t>(a.Top), static_cast<std::uint16_t>(a.Right - a.Left),
                static_cast<std::uint16_t>(a.Bottom - a.Top));
}

}  // namespace vcl::screen::x11
