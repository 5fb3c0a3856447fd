// Pictures kept by the X server: pixmaps of the windows' depth, drawn with PutImage (pixels
// converted to the screen's format as they are sent), CopyArea and PolyFillRectangle.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "platform/vcl/screen.h"
#include "platform/vcl/x11/connection.h"

namespace vcl::screen::x11 {

class XPicture final : public Picture {
 public:
  // A pixmap of `width` x `height` at the depth of the connection's visual.
  XPicture(Connection& connection, std::int32_t width, std::int32_t height);
  ~XPicture() override;
  void Put(const TRect& area, const TPixels& from, std::int64_t ox, std::int64_t oy) override;
  void Copy(const TRect& area, const Picture& from, std::int64_t ox, std::int64_t oy) override;
  void Fill(const TRect& area, std::uint32_t rgb) override;
  bool Read(const TRect& area, std::uint32_t* into) const override;

  xcb_pixmap_t id() const { return id_; }
  xcb_gcontext_t gc() const { return gc_; }
  // Copies `area` to the same place of `window`.
  void CopyTo(xcb_window_t window, const TRect& area) const;

 private:
  Connection& connection_;
  xcb_pixmap_t id_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::int32_t width_ = 0, height_ = 0;
  std::vector<std::uint8_t> staging_;
};

}  // namespace vcl::screen::x11
