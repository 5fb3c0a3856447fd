// Pictures and canvases: 32-bit bitmaps loaded from BMP files, and the two copy operations the
// panel composes with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/classes.h"
#include "platform/vcl/pixels.h"

namespace vcl {

// 0x00BBGGRR, as Windows colours are stored.
using TColor = std::uint32_t;
inline constexpr TColor clWhite = 0x00FFFFFF;
inline constexpr TColor clBlack = 0x00000000;
inline constexpr TColor clBtnFace = 0x00F0F0F0;  // the button-face colour, #F0F0F0

// A file larger than a BMP file of the largest bitmap (pixels.h) can be is not loaded.
inline constexpr std::int64_t kMaxBitmapFileBytes = kMaxBitmapPixels * 4 + (1 << 16);

// Raster operation of a copy. Only plain source copy is supported.
inline constexpr std::int32_t cmSrcCopy = 0x00CC0020;

class TBitmap;

// A drawing surface: a bitmap's pixels, or a control's window area.
class TCanvas {
 public:
  TCanvas();
  virtual ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;
  std::int32_t CopyMode = cmSrcCopy;

  // Copies `source` whole with its top-left corner at (x, y); only where source and this canvas
  // overlap is anything written. A canvas remembers the last bitmap drawn on it this way: drawing
  // the same bitmap at the same place again copies only the areas that changed since, on either
  // side, which makes redrawing a mostly unchanged frame cheap.
  //
  // A bitmap's canvas also remembers where the pixels of each recent copy came from (which
  // canvas, as it was then, and from where). Areas that drawing a bitmap again puts back on a
  // bitmap are only noted, and copied when something reads them; a copy that would bring pixels
  // the area already holds from the same source copies nothing. So a frame that puts the
  // background back and then lights the same areas again from the same picture moves and
  // compares no pixels. Reading a canvas (Pixel, or Draw and CopyRect from it) and changing or
  // freeing a bitmap that a noted area comes from first make the pixels real.
  void Draw(std::int32_t x, std::int32_t y, const TBitmap* source);
  // Copies the `src` rectangle of `canvas` onto the `dest` rectangle of this canvas. Both have the
  // same size here (no scaling is supported: a different size throws Exception); pixels outside
  // either canvas are skipped.
  void CopyRect(const TRect& dest, const TCanvas* canvas, const TRect& src);
  // The colour of one pixel; 0 outside the canvas.
  TColor Pixel(std::int32_t x, std::int32_t y) const;

  // The pixels drawn on; nullptr while the canvas has none (an empty bitmap, a window not yet
  // created). On a bitmap, areas whose copy was deferred still hold their earlier pixels here;
  // Pixel and the copies read through the canvas and see them made.
  virtual TPixels* Surface() const = 0;
  // The part of Surface() this canvas covers, in surface pixels; canvas point (0, 0) is its
  // top-left corner. The whole surface unless a control's canvas says otherwise.
  virtual TRect Bounds() const;

 protected:
  // Called after every change of the pixels with the areas written, in surface pixels; a window
  // canvas presents them here. A Draw that found nothing changed writes nothing and calls nothing.
  // A copy a bitmap's canvas deferred is not reported when it is made (nothing presents a bitmap).
  virtual void Changed(const std::vector<TRect>& areas) { (void)areas; }

 private:
  friend class TBitmap;
  struct History;
  // The surface was replaced or rewritten outside the canvas's own copies: forget what it knew.
  void Forget();
  // The pixels are about to be replaced or freed: canvases still to copy from them copy now.
  void Replacing();
  // Makes every deferred copy onto this canvas real.
  void Resolve() const;
  std::unique_ptr<History> history_;
  bool defers_ = false;  // a bitmap's canvas: nobody sees its pixels until they are read
};

class TBitmap : public TObject {
 public:
  TBitmap();
  ~TBitmap() override;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  std::int32_t Width() const;
  std::int32_t Height() const;
  // Resizing keeps the pixels that fit and fills new ones with white. A zero side is empty; a
  // negative side or a size over the cap above throws Exception.
  void SetWidth(std::int32_t width);
  void SetHeight(std::int32_t height);
  bool Empty() const { return Width() == 0 || Height() == 0; }

  // Loads a Windows BMP file (path relative to the current directory). On failure the bitmap is
  // left as it was and one of these is thrown, each naming the file:
  //   EFOpenError      Cannot open file "<absolute path>": <reason>   (also a directory or FIFO)
  //   EInvalidGraphic  "<name>" is not a valid bitmap                 (no "BM" signature, a
  //                                                                    header, palette or pixel
  //                                                                    data the decoder refuses,
  //                                                                    or sizes over the cap)
  //   EReadError       "<name>" is too short to be a bitmap
  // A zero-length file loads as an empty picture.
  void LoadFromFile(const std::string& file_name);

  TCanvas* Canvas();
  const TCanvas* Canvas() const;

 private:
  class BitmapCanvas;
  std::unique_ptr<BitmapCanvas> canvas_;
};

}  // namespace vcl
