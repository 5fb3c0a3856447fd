// Feeds arbitrary bytes to the BMP loader: it must throw one of its three errors or load a
// picture, and never crash, leak or allocate past its cap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vcl/graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("bitmap-fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return 0;
  }
  vcl::TBitmap bitmap;
  try {
    bitmap.LoadFromFile(path);
  } catch (const vcl::EInvalidGraphic&) {
  } catch (const vcl::EReadError&) {
  }
  if (!bitmap.Empty()) {
    vcl::TBitmap frame;
    frame.SetWidth(300);
    frame.SetHeight(480);
    frame.Canvas()->Draw(0, 0, &bitmap);
    (void)frame.Canvas()->Pixel(bitmap.Width() - 1, bitmap.Height() - 1);
  }
  return 0;
}
