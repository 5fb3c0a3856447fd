// Decode time of the panel's pictures: back.bmp (300 x 480, 24 bits) read from its file, and the
// same picture reduced to a 3-3-2 palette, stored as 8 bits a pixel and as RLE8, decoded from
// memory. Also back.bmp through TBitmap::LoadFromFile, the program's own path.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/vcl/bmp.h"
#include "platform/vcl/graphics.h"

namespace {

const std::string kBack = std::string(GURIVO_ART_DIR) + "/back.bmp";

// Writes the low `bytes` bytes of `v` in little-endian order, growing `b` with zeros if needed:
// Put(b, 10, 1078, 4) stores 36 04 00 00 in hex.
void Put(std::string& b, std::size_t at, std::uint32_t v, int bytes) {
  if (b.size() < at + bytes) b.resize(at + bytes, '\0');
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Open or decode failures end the process, so callers need no check of their own.
vcl::bmp::Image DecodeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  vcl::bmp::FileSource source(fd, static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END)));
  vcl::bmp::Image image;
  const vcl::bmp::Result r = vcl::bmp::Decode(source, image);
  close(fd);
  if (r != vcl::bmp::Result::Ok) {
    std::fprintf(stderr, "%s does not decode\n", path.c_str());
    std::exit(1);
  }
  return image;
}

// back.bmp as palette indices, bottom row first: 3 bits of red, 3 of green, 2 of blue.
struct Indexed {
  int width, height;
  std::vector<std::vector<std::uint8_t>> rows;
};
Indexed Reduce(const vcl::bmp::Image& image) {
  Indexed out{image.width, image.height, {}};
  // Walks from the last row up, because a BMP with positive height stores its bottom row first.
  for (int y = image.height - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(image.width);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t p = image.pixels[static_cast<std::size_t>(y) * image.width + x];
      // Keeps the top bits of each channel: 0xFF8040 gives 0xE0 for red, 0x10 for green and 0x01
      // for blue, so index 0xF1.
      row[x] = static_cast<std::uint8_t>((p >> 16 & 0xE0) | (p >> 11 & 0x1C) | (p >> 6 & 0x03));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string Header(const Indexed& picture, std::uint32_t compression, const std::string& data) {
  std::string b(54, '\0');
  b[0] = 'B';
  b[1] = 'M';
  // Pixel data starts after the 14-byte file header, the 40-byte info header and 256 palette
  // entries of 4 bytes.
  Put(b, 10, 54 + 1024, 4);
  Put(b, 14, 40, 4);
  Put(b, 18, static_cast<std::uint32_t>(picture.width), 4);
  Put(b, 22, static_cast<std::uint32_t>(picture.height), 4);
  Put(b, 26, 1, 2);
  Put(b, 28, 8, 2);
  Put(b, 30, compression, 4);
  Put(b, 34, static_cast<std::uint32_t>(data.size()), 4);
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Undoes the packing of Reduce, stretching each channel to 0..255: index 0xF1 has parts 7, 4
    // and 1, which become 255, 145 and 85.
    const std::uint32_t r = (i >> 5) * 255 / 7, g = (i >> 2 & 7) * 255 / 7, bl = (i & 3) * 85;
    Put(b, 54 + 4 * i, r << 16 | g << 8 | bl, 4);
  }
  return b + data;
}

std::string Uncompressed(const Indexed& picture) {
  std::string data;
  // BMP rows are padded to a multiple of 4 bytes: a width of 300 stays 300, while 301 would take
  // 304.
  const std::size_t stride = (static_cast<std::size_t>(picture.width) + 3) / 4 * 4;
  for (const auto& row : picture.rows) {
    std::string r(stride, '\0');
    std::copy(row.begin(), row.end(), r.begin());
    data += r;
  }
  return Header(picture, 0, data);
}

// Runs of two or more equal pixels as encoded runs, the rest as absolute runs (or single-pixel
// runs where an absolute run would be under three pixels).
std::string Rle8(const Indexed& picture) {
  std::string data;
  for (const auto& row : picture.rows) {
    std::size_t x = 0;
    const std::size_t w = row.size();
    while (x < w) {
      std::size_t run = 1;
      while (x + run < w && run < 255 && row[x + run] == row[x]) ++run;
      // An encoded run is a count byte and a value byte, which is why the scan above stops at 255.
      if (run >= 2) {
        data += static_cast<char>(run);
        data += static_cast<char>(row[x]);
        x += run;
        continue;
      }
      std::size_t end = x + 1;
      while (end < w && end - x < 255 && (end + 1 >= w || row[end + 1] != row[end])) ++end;
      const std::size_t n = end - x;
      // After a zero byte, the values 0, 1 and 2 are escape codes in RLE8, so an absolute run
      // cannot be shorter than three.
      if (n < 3) {
        for (std::size_t i = x; i < end; ++i) {
          data += '\x01';
          data += static_cast<char>(row[i]);
        }
      } else {
        data += '\0';
        data += static_cast<char>(n);
        data.append(row.begin() + static_cast<std::ptrdiff_t>(x),
                    row.begin() + static_cast<std::ptrdiff_t>(end));
        // Absolute runs are padded to an even number of bytes; the pad is not counted in `n`.
        if (n % 2 != 0) data += '\0';
      }
      x = end;
    }
    // Zero, zero ends a row. The explicit length is needed because a plain C string would stop at
    // the first zero.
    data += std::string("\0\0", 2);
  }
  data += std::string("\0\1", 2);
  return Header(picture, 1, data);
}

void DecodeMemory(benchmark::State& state, const std::string& file) {
  const vcl::bmp::MemorySource source(
      {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
  for (auto _ : state) {
    // Created and destroyed within the loop, so each iteration also pays for the image's storage.
    vcl::bmp::Image image;
    if (vcl::bmp::Decode(source, image) != vcl::bmp::Result::Ok) {
      state.SkipWithError("does not decode");
      break;
    }
    benchmark::DoNotOptimize(image.pixels.get());
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

void BM_DecodeBackBmpFromFile(benchmark::State& state) {
  for (auto _ : state) {
    // Opening, sizing and closing the file are timed along with the decode.
    vcl::bmp::Image image = DecodeFile(kBack);
    benchmark::DoNotOptimize(image.pixels.get());
  }
}
BENCHMARK(BM_DecodeBackBmpFromFile)->Unit(benchmark::kMicrosecond);

void BM_Decode8Bit(benchmark::State& state) {
  // The file is built once, before the timed loop in DecodeMemory; the temporary string lives
  // until that call returns.
  DecodeMemory(state, Uncompressed(Reduce(DecodeFile(kBack))));
}
BENCHMARK(BM_Decode8Bit)->Unit(benchmark::kMicrosecond);

void BM_DecodeRle8(benchmark::State& state) {
  DecodeMemory(state, Rle8(Reduce(DecodeFile(kBack))));
}
BENCHMARK(BM_DecodeRle8)->Unit(benchmark::kMicrosecond);

void BM_LoadBackBmpThroughTBitmap(benchmark::State& state) {
  for (auto _ : state) {
    vcl::TBitmap bitmap;
    bitmap.LoadFromFile(kBack);
    benchmark::DoNotOptimize(bitmap.Width());
  }
}
BENCHMARK(BM_LoadBackBmpThroughTBitmap)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
