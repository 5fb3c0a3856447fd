/*
 * Composes the expected panel frames by pasting rectangles of the overlay picture onto a copy of
 * the base picture, which itself stays unchanged.
 */
#include "testing/e2e/panel.h"

namespace gurivo::e2e {

PanelPictures::PanelPictures(const std::string& folder)
    : back_(LoadBmp(folder + "/back.bmp")), part_(LoadBmp(folder + "/backpart.bmp")) {}

Image PanelPictures::Frame(const std::vector<Rect>& lit) const {
  Image frame = back_;
  for (const Rect& r : lit) frame.CopyRect(part_, r);
  return frame;
}

Image PanelPictures::Open(const std::vector<Rect>& command) const {
  std::vector<Rect> lit{panel::kCloseButton, panel::kPortLamp, panel::kPortBadge};
  // The command's rectangles come last, so they win where they overlap the fixed ones.
  lit.insert(lit.end(), command.begin(), command.end());
  return Frame(lit);
}

Image PanelPictures::WithError(Image frame) const {
  frame.CopyRect(part_, panel::kErrorLamp);
  return frame;
}

}  // namespace gurivo::e2e
