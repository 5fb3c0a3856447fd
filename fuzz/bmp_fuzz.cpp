// Feeds arbitrary bytes to the BMP decoder: it must refuse them or return a picture of exactly
// width x height pixels, each with a zero top byte, and leave the image alone when it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/vcl/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vcl::bmp::MemorySource source({data, size});
  vcl::bmp::Image image;
  const vcl::bmp::Result result = vcl::bmp::Decode(source, image);
  if (result != vcl::bmp::Result::Ok) {
    if (image.width != 0 || image.height != 0 || image.pixels != nullptr) std::abort();
    return 0;
  }
  if (image.width <= 0 || image.height <= 0 || image.width > vcl::kMaxBitmapSide ||
      image.height > vcl::kMaxBitmapSide || image.pixels == nullptr ||
      std::int64_t{image.width} * image.height > vcl::kMaxBitmapPixels) {
    std::abort();
  }
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::uint32_t high = 0;
  for (std::size_t i = 0; i < count; ++i) high |= image.pixels[i];
  if ((high >> 24) != 0) std::abort();
  return 0;
}
