// What the panel looks like and where its parts are, as the end-to-end tests and benchmarks see it
// from outside: the rectangles copied from backpart.bmp onto back.bmp, and the frames they make.
#pragma once

#include <string>
#include <vector>

#include "testing/e2e/image.h"

namespace gurivo::e2e {

namespace panel {
inline constexpr int kWidth = 300, kHeight = 480;
inline constexpr std::uint32_t kButtonFace = 0xF0F0F0;
inline constexpr char kTitle[] = "Horvanti GURIVO COM1";

inline constexpr Rect kOpenButton{171, 348, 288, 380};
inline constexpr Rect kCloseButton{171, 383, 288, 415};
inline constexpr Rect kPortLamp{155, 86, 267, 103};
inline constexpr Rect kPortBadge{23, 440, 131, 470};
inline constexpr Rect kLeftArrow{80, 252, 130, 297};
inline constexpr Rect kUpArrow{130, 200, 173, 250};
inline constexpr Rect kRightArrow{172, 252, 222, 297};
inline constexpr Rect kDtrLamp{155, 135, 267, 155};
inline constexpr Rect kRtsLamp{155, 109, 267, 129};
inline constexpr Rect kRtsLampUp{154, 109, 267, 129};  // as the Up command lights it
inline constexpr Rect kErrorLamp{230, 304, 287, 318};

// Points well inside the click zones and arrows, and one on no element.
struct Point {
  int x, y;
};
inline constexpr Point kOnOpen{230, 364};
inline constexpr Point kOnClose{230, 399};
inline constexpr Point kOnLeft{105, 275};
inline constexpr Point kOnUp{151, 225};
inline constexpr Point kOnRight{197, 275};
inline constexpr Point kOnNothing{40, 40};
}  // namespace panel

// The two pictures the program reads, and the frames composed from them.
class PanelPictures {
 public:
  // Reads back.bmp and backpart.bmp from `folder`; throws std::runtime_error.
  explicit PanelPictures(const std::string& folder);

  // back.bmp with `lit` copied from backpart.bmp, in that order.
  Image Frame(const std::vector<Rect>& lit) const;

  // The frames of each state of the panel (without the error lamp).
  Image Closed() const { return Frame({panel::kOpenButton}); }
  // Open: the close button, port lamp and badge, then what the drive command lit.
  Image Open(const std::vector<Rect>& command = {}) const;
  Image OpenLeft() const { return Open({panel::kLeftArrow, panel::kDtrLamp}); }
  Image OpenUp() const { return Open({panel::kUpArrow, panel::kDtrLamp, panel::kRtsLampUp}); }
  Image OpenRight() const { return Open({panel::kRightArrow, panel::kRtsLamp}); }

  // Lights the error lamp on a frame.
  Image WithError(Image frame) const;

  const Image& back() const { return back_; }
  const Image& part() const { return part_; }

 private:
  Image back_, part_;
};

}  // namespace gurivo::e2e
