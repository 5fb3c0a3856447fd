// The Windows and OS/2 BMP decoder under TBitmap::LoadFromFile: headers, palettes, every pixel
// layout a BMP file may use, into 32-bit pixels. It knows nothing of files or windows: it reads its
// input through a Source, so a picture is decoded from a file row by row without holding the file
// in memory beside the decoded pixels.
//
// Accepted: BITMAPCOREHEADER (OS/2 1.x, 12 bytes), the OS/2 2.x header in its short and full
// forms (16 and 64 bytes; only BI_RGB, RLE8 and RLE4 there, as OS/2 numbers the others
// differently), BITMAPINFOHEADER and its V2-V5 successors (40, 52, 56, 108, 124 bytes); 1, 2, 4,
// 8, 16, 24 and 32 bits per pixel; BI_RGB, BI_RLE8 (8 bits), BI_RLE4 (4 bits), BI_BITFIELDS and
// BI_ALPHABITFIELDS (16 and 32 bits); bottom-up and top-down rows (top-down only uncompressed).
// Bit-field channels narrower than 8 bits are widened by repeating their bits (31 of 5 bits is
// 255). Alpha is dropped: a window has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/vcl/pixels.h"

namespace vcl::bmp {

// Where the decoder reads the file from: random access by offset.
class Source {
 public:
  virtual ~Source() = default;
  // The file's length in bytes.
  virtual std::uint64_t Size() const = 0;
  // Copies up to `n` bytes at `offset` into `out`; returns how many were copied, fewer only at
  // the end of the file. Throws nothing; an I/O failure reads as the end of the file.
  virtual std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

// A file held in memory (tests, the fuzz target).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t n) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// An open regular file, read with pread(); the descriptor stays the caller's.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t n) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

// Zero-filled pixel memory from calloc: pages that nothing writes (the skipped runs of an RLE
// picture) are never touched, so a small file that declares a large picture stays small in
// memory.
struct FreeDeleter {
  std::size_t bytes = 0;  // what AllocatePixels counted for the buffer
  void operator()(std::uint32_t* p) const;
};
using PixelBuffer = std::unique_ptr<std::uint32_t[], FreeDeleter>;
// `count` zeroed pixels, or nullptr when that much memory is not to be had.
PixelBuffer AllocatePixels(std::size_t count);
// Bytes of pixel memory from AllocatePixels that the process holds now, in all threads: the
// pictures and bitmaps it keeps in its own memory rather than in the display server.
std::size_t PixelBytesHeld();

// A decoded picture: `width` x `height` pixels, rows top to bottom, each pixel 0x00RRGGBB (the
// blue byte first in memory, as a 24-bit-deep X image of 32 bits per pixel stores it).
struct Image {
  std::int32_t width = 0, height = 0;
  PixelBuffer pixels;
};

enum class Result : std::uint8_t {
  Ok,
  Invalid,  // not a bitmap: signature, header, sizes over the cap, palette or pixel data wrong
  Short,    // the file ends before its headers, palette or pixel rows do
};

// Decodes the file in `source` into `out`. On anything but Ok, `out` is left as it was. Pixels
// that an RLE picture skips (delta and end-of-line codes) are 0 (black); RLE runs that reach past
// the right edge are cut there (writers fill rows out to their padding so), but data that goes
// above the top row, or ends without the end-of-bitmap code, is Invalid. An index beyond the
// palette is Invalid. Everything the file declares is checked before the pixels are allocated.
Result Decode(const Source& source, Image& out);

}  // namespace vcl::bmp
