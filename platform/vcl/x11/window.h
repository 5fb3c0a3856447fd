// A top-level window of the program: its hints to the window manager, where it is placed, and
// presenting its contents, which the server keeps in a pixmap of its own (Contents()): presenting
// copies the areas asked for from there to the window, and an exposure is answered the same way,
// with a CopyArea, whatever the link costs. A window drawn in memory instead (Image(), made when
// first asked for) sends what it presents to the pixmap first (converted to the screen's pixel
// format, with PutImage), and nothing before it is first exposed: that exposure sends the whole
// image, once.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/vcl/screen.h"
#include "platform/vcl/x11/connection.h"

namespace vcl::screen::x11 {

class XPicture;

class XWindow final : public Window {
 public:
  // A centred window is centred on `area` (in root pixels), or else on the monitor CentringArea
  // chooses.
  XWindow(Connection& connection, const WindowSpec& wanted,
          std::optional<TRect> area = std::nullopt);
  ~XWindow() override;
  std::uint32_t Id() const override { return id_; }
  TPixels& Image() override;
  Picture* Contents() override;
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
  std::unique_ptr<XPicture> picture_;  // the server's copy of the contents
  std::uint32_t background_ = 0;
  std::vector<std::uint32_t> memory_;  // the image, once asked for
  TPixels pixels_;                     // its size, and its pixels once made
  TRect placement_;
  bool uploaded_ = false;  // the pixmap holds the image; until then Present sends nothing
  bool placed_ = false, fixed_ = false;  // its size hints
  TRect on_;                             // the monitor area it was centred on
  std::optional<TRect> centre_on_;       // until its frame has been centred there
  bool managed_ = false;                 // a window manager ran when it was made

  bool installed_ = false;  // its colormap, when it has its own, looked after
  void InstallColormapWithoutManager();
  void CentreFrame(const xcb_get_property_reply_t& extents);
  void FrameExtentsChanged();
  static std::vector<XWindow*>& All();  // the windows that exist, to find one by id
};

}  // namespace vcl::screen::x11
