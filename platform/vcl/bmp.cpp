// BMP decoding: uncompressed pictures of 1, 4, 8, 24 and 32 bits per pixel with Windows headers.
#include "platform/vcl/bmp.h"

#include <unistd.h>

#include <cstring>
#include <vector>

namespace vcl::bmp {

std::size_t MemorySource::ReadAt(std::uint64_t offset, void* out, std::size_t n) const {
  if (offset >= bytes_.size()) return 0;
  const std::size_t k = std::min<std::uint64_t>(n, bytes_.size() - offset);
  std::memcpy(out, bytes_.data() + offset, k);
  return k;
}

std::size_t FileSource::ReadAt(std::uint64_t offset, void* out, std::size_t n) const {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r =
        ::pread(fd_, static_cast<char*>(out) + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

PixelBuffer AllocatePixels(std::size_t count) {
  return PixelBuffer(static_cast<std::uint32_t*>(std::calloc(count ? count : 1, 4)));
}

namespace {
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
}  // namespace

Result Decode(const Source& source, Image& out) {
  std::uint8_t h[54] = {};
  const std::size_t got = source.ReadAt(0, h, sizeof h);
  if (got >= 2 && (h[0] != 'B' || h[1] != 'M')) return Result::Invalid;
  if (got < 18) return Result::Short;
  const std::uint32_t offset = Le32(h + 10);
  const std::uint32_t header = Le32(h + 14);
  if (header < 40 || header > 124) return Result::Invalid;
  if (source.Size() < 14 + header || got < 54) return Result::Short;
  const std::int64_t width = static_cast<std::int32_t>(Le32(h + 18));
  std::int64_t height = static_cast<std::int32_t>(Le32(h + 22));
  const unsigned bits = Le16(h + 28);
  const std::uint32_t compression = Le32(h + 30);
  std::uint32_t colours = Le32(h + 46);
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 ||
      width * height * 4 > kMaxDecodedBytes) {
    return Result::Invalid;
  }
  if (compression != 0) return Result::Invalid;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return Result::Invalid;
  if (bits <= 8 && colours == 0) colours = 1u << bits;
  if (bits <= 8 && colours > (1u << bits)) return Result::Invalid;
  if (bits > 8 && colours > 256) return Result::Invalid;
  std::vector<std::uint32_t> palette;
  if (bits <= 8) {
    std::vector<std::uint8_t> raw(colours * 4);
    if (source.ReadAt(14 + header, raw.data(), raw.size()) != raw.size()) return Result::Short;
    for (std::uint32_t i = 0; i < colours; ++i) palette.push_back(Le32(&raw[i * 4]) & 0xFFFFFF);
  }
  if (offset < 14 + header + palette.size() * 4) return Result::Invalid;
  const std::int64_t row = (width * bits + 31) / 32 * 4;
  if (offset + row * height > static_cast<std::int64_t>(source.Size())) return Result::Short;
  PixelBuffer pixels = AllocatePixels(static_cast<std::size_t>(width * height));
  if (!pixels) return Result::Invalid;
  std::vector<std::uint8_t> line(static_cast<std::size_t>(row));
  for (std::int64_t y = 0; y < height; ++y) {
    if (source.ReadAt(offset + y * row, line.data(), line.size()) != line.size()) {
      return Result::Short;
    }
    std::uint32_t* to = pixels.get() + (top_down ? y : height - 1 - y) * width;
    for (std::int64_t x = 0; x < width; ++x) {
      const std::uint8_t* p = line.data();
      std::uint32_t index = 0;
      switch (bits) {
        case 1:
          index = (p[x / 8] >> (7 - x % 8)) & 1;
          break;
        case 4:
          index = (p[x / 2] >> (x % 2 ? 0 : 4)) & 15;
          break;
        case 8:
          index = p[x];
          break;
        case 24:
          to[x] = p[x * 3] | p[x * 3 + 1] << 8 | p[x * 3 + 2] << 16;
          continue;
        default:
          to[x] = Le32(p + x * 4) & 0xFFFFFF;
          continue;
      }
      if (index >= palette.size()) return Result::Invalid;
      to[x] = palette[index];
    }
  }
  out.width = static_cast<std::int32_t>(width);
  out.height = static_cast<std::int32_t>(height);
  out.pixels = std::move(pixels);
  return Result::Ok;
}

}  // namespace vcl::bmp
