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
namespace screen {
class Picture;
}

// What the canvases of this thread have done to pixels so far: each pixel a copy compared with
// the one it would overwrite, and each one it wrote. Benchmarks and tests read it to see what a
// frame costs.
struct TCanvasStatistics {
  std::uint64_t pixels_compared = 0;
  std::uint64_t pixels_written = 0;
};
TCanvasStatistics& CanvasStatistics();

// A drawing surface: a bitmap's pixels, or a control's window area.
class TCanvas {
 public:
  TCanvas();
  virtual ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;
  std::int32_t CopyMode = cmSrcCopy;

  // Copies `source` whole with its top-left corner at (x, y); only where source and this canvas
  // overlap is anything written. Rows that already hold the pixels they would get are left alone.
  // A canvas remembers the last bitmap drawn on it this way: drawing the same bitmap at the same
  // place again copies only the areas that changed since, on either side, so redrawing a mostly
  // unchanged frame is cheap.
  //
  // A bitmap's canvas notes its copies and makes them when its pixels are next needed (read, copied
  // from, or about to change under another canvas's noted copy). Copies that start again from a
  // picture covering the whole bitmap are compared, as a list, with those its pixels came from
  // last time: a frame composed the same way from the same unchanged pictures copies nothing, and
  // one that differs redoes only the rectangles where the two lists part.
  void Draw(std::int32_t x, std::int32_t y, const TBitmap* source);
  // Copies the `src` rectangle of `canvas` onto the `dest` rectangle of this canvas. Both have the
  // same size here (no scaling is supported: a different size throws Exception); pixels outside
  // either canvas are skipped.
  void CopyRect(const TRect& dest, const TCanvas* canvas, const TRect& src);
  // The colour of one pixel; 0 outside the canvas.
  TColor Pixel(std::int32_t x, std::int32_t y) const;

  // The pixels drawn on, with every copy noted so far made; nullptr while the canvas has none (an
  // empty bitmap, a window not yet created). A bitmap's are in memory, to be read and written
  // (brought back from the server if need be, and sent there again as copies need them); a
  // window's whose contents the server keeps has its size here and no `bits`.
  virtual TPixels* Surface() const = 0;
  // The part of Surface() this canvas covers, in surface pixels; canvas point (0, 0) is its
  // top-left corner. The whole surface unless a control's canvas says otherwise.
  virtual TRect Bounds() const;

 protected:
  // The pixels as they stand, noted copies not yet made; Surface() unless the canvas notes its
  // copies. Where the pixels are kept by the display server only, `bits` is null and the size is
  // the canvas's.
  virtual TPixels* Stored() const { return Surface(); }
  // Where the display server keeps this canvas's pixels, to be written: null when they are kept in
  // memory (Stored()). `all`: every pixel is about to be written, so none needs keeping.
  virtual screen::Picture* WriteTarget(bool all) {
    (void)all;
    return nullptr;
  }
  // One pixel of a canvas whose pixels are not in memory, when it can tell without asking the
  // server.
  virtual bool KnownPixel(std::int64_t x, std::int64_t y, std::uint32_t* rgb) const {
    (void)x;
    (void)y;
    (void)rgb;
    return false;
  }
  // A picture of the server's holding this canvas's pixels within `area` (sent there first if
  // need be), for a copy into another picture, or for reading pixels that are kept nowhere else;
  // null when the pixels are in memory only.
  virtual const screen::Picture* ReadSource(const TRect& area) const {
    (void)area;
    return nullptr;
  }
  // From now on copies onto this canvas are noted and made when needed (see Draw).
  void NoteCopies();
  // Makes the noted copies of this canvas.
  void Settle() const;
  // Called before the pixels go or are replaced wholesale: makes every other canvas's noted copy
  // from this one, and this one's own.
  void Detach();
  // Called after every copy that changed pixels, with the areas that changed, in surface pixels:
  // each run of changed rows, as wide as the pixels that changed in it. A window canvas presents
  // them here. A copy that changed nothing calls nothing.
  virtual void Changed(const std::vector<TRect>& areas) { (void)areas; }

 private:
  friend class TBitmap;
  struct ChangeLog;
  // Makes, before this canvas's pixels change, the noted copies of other canvases that read them.
  void SettleReaders() const;
  // Makes the noted copies (the body of Settle).
  void MakeNoted() const;
  // Copies `area` of this canvas's surface from `source`'s, (ox, oy) up and to the left: in memory
  // (rows compared first), or as requests to the server where this canvas's pixels are kept there.
  void Transfer(const TRect& area, const TCanvas& source, std::int64_t ox, std::int64_t oy,
                std::vector<TRect>& changed);
  // Notes or makes a copy onto this canvas, as Copy below.
  void CopyOrNote(std::int64_t dx, std::int64_t dy, const TCanvas& source, std::int64_t sx,
                  std::int64_t sy, std::int64_t w, std::int64_t h);
  // The pixels were replaced wholesale (a bitmap loaded or resized): what changed before is void.
  void PixelsReplaced();
  // Copies w x h pixels from (sx, sy) of `source` to (dx, dy) of this canvas (canvas
  // coordinates), adding the areas that changed to the log's list of changes. False when either
  // canvas has no pixels.
  bool Copy(std::int64_t dx, std::int64_t dy, const TCanvas& source, std::int64_t sx,
            std::int64_t sy, std::int64_t w, std::int64_t h);
  std::unique_ptr<ChangeLog> log_;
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
