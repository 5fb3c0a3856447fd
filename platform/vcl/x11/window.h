// A top-level window of the program: its hints to the window manager, where it is placed, and
// presenting its image (kept in memory, sent with PutImage, only the areas asked for).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/vcl/screen.h"
#include "platform/vcl/x11/connection.h"

namespace vcl::screen::x11 {

class XWindow final : public Window {
 public:
  XWindow(Connection& connection, const WindowSpec& wanted);
  ~XWindow() override;
  std::uint32_t Id() const override { return id_; }
  TPixels& Image() override { return pixels_; }
  void SetTitle(const std::string& utf8) override;
  void Show() override;
  void Hide() override;
  void Present(std::span<const TRect> areas) override;
  TRect Placement() const override { return placement_; }

 private:
  Connection& connection_;
  xcb_window_t id_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::vector<std::uint32_t> memory_;
  TPixels pixels_;
  TRect placement_;
  std::vector<std::uint8_t> staging_;
};

}  // namespace vcl::screen::x11
