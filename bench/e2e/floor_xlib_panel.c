/* The least a plain Xlib program does to show the panel: back.bmp in a fixed 300 x 480 window,
 * centred, with one 60 x 40 patch of it put again ten times a second, as a lamp that blinks would
 * be. The floor the panel's start time and memory are measured against.
 *
 *   floor_xlib_panel PICTURE.bmp     (a 24-bit uncompressed bitmap; DISPLAY names the server)
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static unsigned u16(const unsigned char* p) {
  return p[0] | (unsigned)p[1] << 8;
}
static uint32_t u32(const unsigned char* p) {
  return u16(p) | (uint32_t)u16(p + 2) << 16;
}

/* Pixels as 0x00RRGGBB, rows top to bottom; NULL unless a 24-bit BI_RGB file. */
static uint32_t* load_bmp(const char* path, int* width, int* height) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned char header[54];
  if (fread(header, 1, sizeof header, f) != sizeof header || memcmp(header, "BM", 2) != 0 ||
      u16(header + 28) != 24 || u32(header + 30) != 0) {
    fclose(f);
    return NULL;
  }
  const int w = (int)u32(header + 18), h = (int)u32(header + 22);
  const int rows = h < 0 ? -h : h, stride = (w * 3 + 3) & ~3;
  unsigned char* row = malloc((size_t)stride);
  uint32_t* pixels = malloc((size_t)w * (size_t)rows * 4);
  fseek(f, (long)u32(header + 10), SEEK_SET);
  for (int i = 0; i < rows && pixels; ++i) {
    if (fread(row, 1, (size_t)stride, f) != (size_t)stride) {
      free(pixels);
      pixels = NULL;
      break;
    }
    uint32_t* out = pixels + (size_t)(h < 0 ? i : rows - 1 - i) * (size_t)w;
    for (ptrdiff_t x = 0; x < w; ++x)
      out[x] =
          (uint32_t)row[3 * x] | (uint32_t)row[3 * x + 1] << 8 | (uint32_t)row[3 * x + 2] << 16;
  }
  free(row);
  *width = w;
  *height = rows;
  fclose(f);
  return pixels;
}

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  int w = 0, h = 0;
  uint32_t* pixels = argc == 2 ? load_bmp(argv[1], &w, &h) : NULL;
  if (!pixels) {
    fprintf(stderr, "usage: floor_xlib_panel PICTURE.bmp (24-bit, uncompressed)\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "floor_xlib_panel: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window window = XCreateSimpleWindow(
      d, RootWindow(d, screen), (DisplayWidth(d, screen) - w) / 2,
      (DisplayHeight(d, screen) - h) / 2, (unsigned)w, (unsigned)h, 0, 0, 0xF0F0F0);
  XSizeHints hints = {0};
  hints.flags = PMinSize | PMaxSize;
  hints.min_width = hints.max_width = w;
  hints.min_height = hints.max_height = h;
  XSetWMNormalHints(d, window, &hints);
  XStoreName(d, window, "floor");
  const unsigned long pid = (unsigned long)getpid();
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  (const unsigned char*)&pid, 1);
  XSelectInput(d, window, ExposureMask);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, (char*)pixels,
                               (unsigned)w, (unsigned)h, 32, 0);
  const GC gc = XCreateGC(d, window, 0, NULL);
  XMapWindow(d, window);
  XFlush(d);

  long long next = now_ms() + 100;
  for (;;) {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == Expose && event.xexpose.count == 0)
        XPutImage(d, window, gc, image, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
    }
    const long long left = next - now_ms();
    if (left > 0) {
      struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, (int)left);
      continue;
    }
    XPutImage(d, window, gc, image, 155, 86, 155, 86, 60, 40);
    XFlush(d);
    next += 100;
  }
}
