// A top-level window of the program: its hints to the window manager, where it is placed, and
// presenting its image. The image is kept in memory and in a pixmap of the server's, the window's
// own copy: presenting sends the areas asked for to the pixmap (converted to the screen's pixel
// format, with PutImage) and copies them from there to the window; an exposure is answered from
// the pixmap with a CopyArea, whatever the link costs. Nothing is sent before the window is first
// exposed: that exposure sends the whole image, once.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/vcl/screen.h"
#include "platform/vcl/x11/connection.h"

namespace vcl::screen::x11 {

class XWindow final : public Window {
 public:
  // A centred window is centred on `area` (in root pixels), or else on the monitor CentringArea
  // chooses.
  XWindow(Connection& connection, const WindowSpec& wanted,
          std::optional<TRect> area = std::nullopt);
  ~XWindow() override;
  std::uint32_t Id() const override { return id_; }
  TPixels& Image() override { return pixels_; }
  void SetTitle(const std::string& utf8) override;
  void Show() override;
  void Hide() override;
  void Present(std::span<const TRect> areas) override;
  void Exposed(const TRect& area) override;
  TRect Placement() const override { return placement_; }

  // Looks at an event before it is translated: the window manager saying what a window's frame
  // adds, which places a centred window so that its frame is centred.
  static void Notice(const Connection& connection, const xcb_generic_event_t& e);

 private:
  Connection& connection_;
  xcb_window_t id_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_pixmap_t picture_ = 0;  // the server's copy of the image
  std::vector<std::uint32_t> memory_;
  TPixels pixels_;
  TRect placement_;
  std::vector<std::uint8_t> staging_;
  bool uploaded_ = false;  // the pixmap holds the image; until then Present sends nothing
  bool placed_ = false, fixed_ = false;  // its size hints
  TRect on_;                             // the monitor area it was centred on
  std::optional<TRect> centre_on_;       // until its frame has been centred there
  bool managed_ = false;                 // a window manager ran when it was made

  // Sends `areas` of the image to the pixmap; false when none held a pixel.
  bool Upload(std::span<const TRect> areas);
  // Copies `areas` from the pixmap to the window.
  void CopyToWindow(std::span<const TRect> areas);
  bool installed_ = false;  // its colormap, when it has its own, looked after
  void InstallColormapWithoutManager();
  void CentreFrame(const xcb_get_property_reply_t& extents);
  void FrameExtentsChanged();
  static std::vector<XWindow*>& All();  // the windows that exist, to find one by id
};

}  // namespace vcl::screen::x11
