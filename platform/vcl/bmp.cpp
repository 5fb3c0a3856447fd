// The BMP decoder: one pass over the headers that settles every size before anything is
// allocated, then the pixel data read through a small window of the source.
#include "platform/vcl/bmp.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vcl::bmp {

std::size_t MemorySource::ReadAt(std::uint64_t offset, void* out, std::size_t n) const {
  if (offset >= bytes_.size()) return 0;
  const std::size_t count = std::min<std::uint64_t>(n, bytes_.size() - offset);
  std::memcpy(out, bytes_.data() + offset, count);
  return count;
}

std::size_t FileSource::ReadAt(std::uint64_t offset, void* out, std::size_t n) const {
  std::size_t got = 0;
  while (got < n && offset + got < size_) {
    const std::size_t want = std::min<std::uint64_t>(n - got, size_ - (offset + got));
    const ssize_t r =
        ::pread(fd_, static_cast<char*>(out) + got, want, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

namespace {
std::atomic<std::size_t> g_pixel_bytes{0};
}  // namespace

void FreeDeleter::operator()(std::uint32_t* p) const {
  std::free(p);
  g_pixel_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

PixelBuffer AllocatePixels(std::size_t count) {
  auto* pixels = static_cast<std::uint32_t*>(std::calloc(count, sizeof(std::uint32_t)));
  if (pixels == nullptr) return PixelBuffer();
  const std::size_t bytes = count * sizeof(std::uint32_t);
  g_pixel_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return PixelBuffer(pixels, FreeDeleter{bytes});
}

std::size_t PixelBytesHeld() {
  return g_pixel_bytes.load(std::memory_order_relaxed);
}

namespace {

constexpr std::uint32_t kFileHeader = 14;
constexpr std::uint32_t kCoreHeader = 12;  // OS/2 1.x: 16-bit sides, 3-byte palette entries

// NOLINTNEXTLINE(performance-enum-size): the header's 32-bit field, compared whole
enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitfields = 3,
  kAlphaBitfields = 6,
};

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The info header sizes this decoder knows. 12 is OS/2 1.x; 40, 52, 56, 108 and 124 are the
// Windows headers; 16 and 64 are the two OS/2 2.x forms writers produce (the full header, and
// the short one that stops after the bit count). Other sizes are refused: without a known layout
// the fields after the bit count cannot be trusted.
bool KnownHeaderSize(std::uint32_t size) {
  switch (size) {
    case 12:
    case 16:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
      return true;
    default:
      return false;
  }
}

// One colour channel of a bit-field pixel: where it sits and how to widen it to 8 bits. A
// narrower channel repeats its bits downwards (5 bits abcde become abcdeabc), so its largest value
// becomes 255; a wider one keeps its top 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int width = 0;  // bits from the lowest set bit of the mask to its highest

  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (m != 0) {
      shift = std::countr_zero(m);
      width = static_cast<int>(std::bit_width(m >> shift));
    }
  }
  std::uint32_t Expand(std::uint32_t pixel) const {
    const std::uint32_t v = (pixel & mask) >> shift;
    if (width >= 8) return v >> (width - 8);
    if (width == 0) return 0;
    std::uint32_t out = v << (8 - width);
    for (int filled = width; filled < 8; filled += width) out |= out >> width;
    return out;
  }
};

struct Layout {
  std::int32_t width = 0, height = 0;
  bool top_down = false;
  unsigned bits = 0;
  std::uint32_t compression = kRgb;
  std::uint64_t pixels_at = 0;         // file offset of the pixel data
  std::vector<std::uint32_t> palette;  // 0x00RRGGBB
  Channel red, green, blue;
};

// Reads a source forward through a small buffer.
class Reader {
 public:
  Reader(const Source& source, std::uint64_t at) : source_(source), at_(at) {}

  // The next byte, or -1 at the end of the file.
  int Next() {
    if (pos_ == len_) {
      len_ = source_.ReadAt(at_, buffer_.data(), buffer_.size());
      at_ += len_;
      pos_ = 0;
      if (len_ == 0) return -1;
    }
    return buffer_[pos_++];
  }

 private:
  const Source& source_;
  std::uint64_t at_;
  std::array<std::uint8_t, std::size_t{16} * 1024> buffer_{};
  std::size_t pos_ = 0, len_ = 0;
};

Result ReadLayout(const Source& source, Layout& out) {
  const std::uint64_t size = source.Size();
  std::uint8_t head[kFileHeader + 124 + 16] = {};
  const std::size_t got = source.ReadAt(0, head, sizeof head);
  if (got >= 2 && (head[0] != 'B' || head[1] != 'M')) return Result::Invalid;
  if (got < kFileHeader + 4) return Result::Short;
  const std::uint32_t offset = Le32(head + 10);
  const std::uint32_t header = Le32(head + 14);
  if (!KnownHeaderSize(header)) return Result::Invalid;
  if (got < kFileHeader + header) return Result::Short;
  const std::uint8_t* info = head + kFileHeader;

  std::int64_t width, height;
  std::uint32_t colours = 0;
  if (header == kCoreHeader) {
    width = Le16(info + 4);
    height = Le16(info + 6);
    out.bits = Le16(info + 10);
  } else {
    width = static_cast<std::int32_t>(Le32(info + 4));
    height = static_cast<std::int32_t>(Le32(info + 8));
    out.bits = Le16(info + 14);
    if (header >= 20) out.compression = Le32(info + 16);
    if (header >= 36) colours = Le32(info + 32);
  }
  out.top_down = height < 0;
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0 || width > kMaxBitmapSide || height > kMaxBitmapSide ||
      width * height > kMaxBitmapPixels) {
    return Result::Invalid;
  }
  out.width = static_cast<std::int32_t>(width);
  out.height = static_cast<std::int32_t>(height);

  const unsigned bits = out.bits;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return Result::Invalid;
  }
  // OS/2 2.x numbers its compressions differently from 3 up (Huffman, RLE24): only the shared
  // ones are accepted there.
  const bool os2 = header == 16 || header == 64;
  std::uint32_t masks = 0;  // bytes of bit masks after the info header
  switch (out.compression) {
    case kRgb:
      break;
    case kRle8:
      if (bits != 8 || out.top_down) return Result::Invalid;
      break;
    case kRle4:
      if (bits != 4 || out.top_down) return Result::Invalid;
      break;
    case kBitfields:
    case kAlphaBitfields:
      if (os2 || (bits != 16 && bits != 32)) return Result::Invalid;
      if (header == 40) masks = out.compression == kBitfields ? 12 : 16;
      break;
    default:
      return Result::Invalid;
  }
  if (bits <= 8 && colours > (1u << bits)) return Result::Invalid;
  if (bits > 8 && colours > 256) return Result::Invalid;

  const std::uint64_t masks_at = kFileHeader + header;
  if (masks != 0 && got < masks_at + masks) return Result::Short;
  if (out.compression == kBitfields || out.compression == kAlphaBitfields) {
    const std::uint8_t* m = head + (header == 40 ? masks_at : kFileHeader + 40);
    out.red = Channel(Le32(m));
    out.green = Channel(Le32(m + 4));
    out.blue = Channel(Le32(m + 8));
  } else if (bits == 16) {
    out.red = Channel(0x7C00);
    out.green = Channel(0x03E0);
    out.blue = Channel(0x001F);
  } else if (bits == 32) {
    out.red = Channel(0xFF0000);
    out.green = Channel(0x00FF00);
    out.blue = Channel(0x0000FF);
  }

  const std::uint64_t palette_at = masks_at + masks;
  if (offset != 0 && offset < palette_at) return Result::Invalid;
  std::uint64_t entries = 0;
  const unsigned entry = header == kCoreHeader ? 3 : 4;
  if (bits <= 8) {
    entries = colours != 0 ? colours : 1u << bits;
    // A palette that the pixel data begins inside is only as long as what precedes the data.
    if (offset != 0) entries = std::min<std::uint64_t>(entries, (offset - palette_at) / entry);
    if (entries == 0) return Result::Invalid;
  }
  // Without an offset the pixels follow the palette, which pictures of more than 8 bits may
  // carry too.
  out.pixels_at = offset != 0 ? offset : palette_at + (bits <= 8 ? entries : colours) * entry;
  if (palette_at + entries * entry > size) return Result::Short;
  if (out.pixels_at > size) return Result::Short;
  if (entries != 0) {
    std::uint8_t raw[256 * 4];
    if (source.ReadAt(palette_at, raw, entries * entry) != entries * entry) return Result::Short;
    out.palette.resize(entries);
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::uint8_t* p = raw + i * entry;
      out.palette[i] = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
  }
  if (out.compression == kRgb || out.compression == kBitfields ||
      out.compression == kAlphaBitfields) {
    const std::uint64_t row = (static_cast<std::uint64_t>(out.width) * bits + 31) / 32 * 4;
    if (out.pixels_at + row * out.height > size) return Result::Short;
  }
  return Result::Ok;
}

// Uncompressed rows, read a few at a time.
Result DecodeRows(const Source& source, const Layout& l, std::uint32_t* pixels) {
  // Copies the compiler need not reload after every pixel written.
  const std::int32_t width = l.width, height = l.height;
  const unsigned bits = l.bits;
  const Channel red = l.red, green = l.green, blue = l.blue;
  const std::size_t row = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
  const std::size_t per_read = std::max<std::size_t>(1, std::size_t{64} * 1024 / row);
  std::vector<std::uint8_t> buffer(row * std::min<std::size_t>(per_read, height));
  const std::size_t colours = l.palette.size();
  // Every index a byte can hold looks up something; those past the palette are refused after
  // the row.
  std::array<std::uint32_t, 256> table{};
  std::copy(l.palette.begin(), l.palette.end(), table.begin());
  for (std::int32_t first = 0; first < height; first += static_cast<std::int32_t>(per_read)) {
    const std::size_t rows = std::min<std::size_t>(per_read, height - first);
    const std::uint64_t at = l.pixels_at + static_cast<std::uint64_t>(first) * row;
    if (source.ReadAt(at, buffer.data(), rows * row) != rows * row) return Result::Short;
    for (std::size_t i = 0; i < rows; ++i) {
      const std::int64_t file_row = first + static_cast<std::int64_t>(i);
      const std::int64_t y = l.top_down ? file_row : height - 1 - file_row;
      const std::uint8_t* p = buffer.data() + i * row;
      std::uint32_t* q = pixels + y * width;
      switch (bits) {
        case 1:
        case 2:
        case 4: {
          // Indices packed from the high bits of each byte.
          const unsigned per_byte = 8 / bits;
          const unsigned mask = (1u << bits) - 1;
          unsigned highest = 0;
          for (std::int32_t x = 0; x < width; x += static_cast<std::int32_t>(per_byte)) {
            const unsigned byte = p[x / per_byte];
            const std::int32_t n = std::min(static_cast<std::int32_t>(per_byte), width - x);
            for (std::int32_t k = 0; k < n; ++k) {
              const unsigned index = (byte >> (8 - bits * (k + 1))) & mask;
              highest = std::max(highest, index);
              q[x + k] = table[index];
            }
          }
          if (highest >= colours) return Result::Invalid;
          break;
        }
        case 8: {
          unsigned highest = 0;
          for (std::int32_t x = 0; x < width; ++x) {
            highest = std::max<unsigned>(highest, p[x]);
            q[x] = table[p[x]];
          }
          if (highest >= colours) return Result::Invalid;
          break;
        }
        case 16:
          for (std::ptrdiff_t x = 0; x < width; ++x) {
            const std::uint32_t v = Le16(p + 2 * x);
            q[x] = red.Expand(v) << 16 | green.Expand(v) << 8 | blue.Expand(v);
          }
          break;
        case 24: {
          // Four bytes read at each pixel, the fourth dropped; the last pixel of a row, whose
          // fourth byte may lie past the buffer, three.
          for (std::ptrdiff_t x = 0; x + 1 < width; ++x) q[x] = Le32(p + 3 * x) & 0xFFFFFF;
          const std::uint8_t* s = p + 3 * std::ptrdiff_t{width - 1};
          q[width - 1] = std::uint32_t{s[2]} << 16 | std::uint32_t{s[1]} << 8 | s[0];
          break;
        }
        case 32:
          if (red.mask == 0xFF0000 && green.mask == 0xFF00 && blue.mask == 0xFF) {
            for (std::ptrdiff_t x = 0; x < width; ++x) q[x] = Le32(p + 4 * x) & 0xFFFFFF;
          } else {
            for (std::ptrdiff_t x = 0; x < width; ++x) {
              const std::uint32_t v = Le32(p + 4 * x);
              q[x] = red.Expand(v) << 16 | green.Expand(v) << 8 | blue.Expand(v);
            }
          }
          break;
        default:  // no other depth passes the header's checks
          return Result::Invalid;
      }
    }
  }
  return Result::Ok;
}

// RLE8 and RLE4 data, bottom-up. Runs must stay within the picture's rows and the data must end
// with the end-of-bitmap code; pixels no run reaches stay 0. A run may reach past the right edge
// (writers fill a row out to its 4-byte padding that way): what lies beyond is dropped.
Result DecodeRle(const Source& source, const Layout& l, std::uint32_t* pixels) {
  Reader in(source, l.pixels_at);
  const bool four = l.compression == kRle4;
  const std::int64_t width = l.width, height = l.height;
  const std::uint32_t* palette = l.palette.data();
  const std::size_t colours = l.palette.size();
  std::int64_t x = 0, row = 0;  // row counts from the bottom
  auto line = [&] { return pixels + (height - 1 - row) * width; };
  for (;;) {
    const int count = in.Next();
    const int value = in.Next();
    if (value < 0) return Result::Invalid;
    if (count > 0) {  // `count` pixels of one index (RLE4: of two, alternating)
      if (row >= height) return Result::Invalid;
      const unsigned first = four ? value >> 4 : value;
      const unsigned second = four && count > 1 ? value & 0xF : first;
      if (first >= colours || second >= colours) return Result::Invalid;
      std::uint32_t* q = line();
      const std::int64_t end = std::min<std::int64_t>(x + count, width);
      if (first == second) {
        if (x < end) std::fill(q + x, q + end, palette[first]);
      } else {
        for (std::int64_t i = x; i < end; ++i) {
          q[i] = palette[(i - x) % 2 == 0 ? first : second];
        }
      }
      x += count;
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        if (++row > height) return Result::Invalid;
        break;
      case 1:  // end of bitmap
        return Result::Ok;
      case 2: {  // delta: right and up
        const int dx = in.Next();
        const int dy = in.Next();
        if (dx < 0 || dy < 0) return Result::Invalid;
        x += dx;
        row += dy;
        if (row > height) return Result::Invalid;
        break;
      }
      default: {  // an absolute run of `value` pixels, padded to an even number of bytes
        if (row >= height) return Result::Invalid;
        const int bytes = four ? (value + 1) / 2 : value;
        std::uint32_t* q = line();
        int byte = 0;
        for (int i = 0; i < value; ++i, ++x) {
          if (!four || i % 2 == 0) {
            byte = in.Next();
            if (byte < 0) return Result::Invalid;
          }
          const unsigned index = four ? (i % 2 == 0 ? byte >> 4 : byte & 0xF) : byte;
          if (index >= colours) return Result::Invalid;
          if (x < width) q[x] = palette[index];
        }
        if (bytes % 2 != 0 && in.Next() < 0) return Result::Invalid;
        break;
      }
    }
  }
}

}  // namespace

Result Decode(const Source& source, Image& out) {
  Layout layout;
  if (const Result r = ReadLayout(source, layout); r != Result::Ok) return r;
  const std::size_t count = static_cast<std::size_t>(layout.width) * layout.height;
  PixelBuffer pixels = AllocatePixels(count);
  if (pixels == nullptr) return Result::Invalid;
  const Result r = layout.compression == kRle8 || layout.compression == kRle4
                       ? DecodeRle(source, layout, pixels.get())
                       : DecodeRows(source, layout, pixels.get());
  if (r != Result::Ok) return r;
  out.width = layout.width;
  out.height = layout.height;
  out.pixels = std::move(pixels);
  return Result::Ok;
}

}  // namespace vcl::bmp
