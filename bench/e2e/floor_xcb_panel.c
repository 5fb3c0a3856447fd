/* The least a plain xcb program does to show the panel, three ways, for the floor the panel's
 * memory and CPU are measured against:
 *
 *   floor_xcb_panel still PICTURE.bmp        keeps the picture in memory and puts the exposed
 *                                            areas from there (a still window holding its picture)
 *   floor_xcb_panel pixmap PICTURE.bmp       sends the picture once to a pixmap of the server's,
 *                                            frees its own copy, and answers exposures with a
 *                                            CopyArea (a window whose picture lives in the server)
 *   floor_xcb_panel waker PICTURE.bmp PORT   as pixmap, and wakes every 100 ms to raise DTR and RTS
 *                                            on PORT, two ioctls, as a panel driving Up must
 *
 * PICTURE is a 24-bit uncompressed bitmap; DISPLAY names the server. The server's visual must be
 * the usual 24-bit TrueColor one (a test server's).
 */
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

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

/* Puts rows [top, bottom) of the picture, in requests within the server's limit. */
static void put_rows(xcb_connection_t* c, xcb_drawable_t to, xcb_gcontext_t gc, uint8_t depth,
                     const uint32_t* pixels, int w, int top, int bottom) {
  const uint32_t max = xcb_get_maximum_request_length(c) * 4;
  int per = (int)((max - 64) / ((uint32_t)w * 4));
  if (per < 1) per = 1;
  for (int y = top; y < bottom; y += per) {
    const int n = bottom - y < per ? bottom - y : per;
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, to, gc, (uint16_t)w, (uint16_t)n, 0, (int16_t)y, 0,
                  depth, (uint32_t)w * (uint32_t)n * 4,
                  (const uint8_t*)(pixels + (ptrdiff_t)y * w));
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor_xcb_panel still|pixmap|waker PICTURE.bmp [PORT]\n");
    return 2;
  }
  const int still = strcmp(argv[1], "still") == 0, waker = strcmp(argv[1], "waker") == 0;
  int port = -1;
  if (waker) {
    if (argc >= 4) port = open(argv[3], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0) {
      fprintf(stderr, "floor_xcb_panel: cannot open the port\n");
      return 1;
    }
  }
  int w = 0, h = 0;
  uint32_t* pixels = load_bmp(argv[2], &w, &h);
  if (!pixels) {
    fprintf(stderr, "floor_xcb_panel: cannot read %s\n", argv[2]);
    return 1;
  }
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const uint32_t values[] = {s->white_pixel, XCB_EVENT_MASK_EXPOSURE};
  /* At the top left, beside a centred panel rather than over it. */
  xcb_create_window(c, s->root_depth, win, s->root, 0, 0, (uint16_t)w, (uint16_t)h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 5,
                      "floor");
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const uint32_t no_exposures[] = {0};
  xcb_create_gc(c, gc, win, XCB_GC_GRAPHICS_EXPOSURES, no_exposures);
  xcb_pixmap_t picture = 0;
  if (!still) {
    picture = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, picture, win, (uint16_t)w, (uint16_t)h);
    put_rows(c, picture, gc, s->root_depth, pixels, w, 0, h);
    free(pixels);
    pixels = NULL;
    malloc_trim(0);
  }
  xcb_map_window(c, win);
  xcb_flush(c);

  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    int timeout = -1;
    if (waker) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      /* Rounded up: a wait cut short would spin until the tick. */
      const long long ns = (next.tv_sec - now.tv_sec) * 1000000000LL + (next.tv_nsec - now.tv_nsec);
      timeout = ns > 0 ? (int)((ns + 999999) / 1000000) : 0;
    }
    struct pollfd p = {xcb_get_file_descriptor(c), POLLIN, 0};
    if (timeout != 0) poll(&p, 1, timeout);
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(c)) != NULL) {
      if ((e->response_type & 0x7F) == XCB_EXPOSE) {
        const xcb_expose_event_t* x = (const xcb_expose_event_t*)e;
        if (still) {
          put_rows(c, win, gc, s->root_depth, pixels, w, x->y, x->y + x->height);
        } else {
          xcb_copy_area(c, picture, win, gc, (int16_t)x->x, (int16_t)x->y, (int16_t)x->x,
                        (int16_t)x->y, x->width, x->height);
        }
      }
      free(e);
    }
    if (xcb_connection_has_error(c)) return 1;
    xcb_flush(c);
    if (waker) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec)) {
        const int dtr = TIOCM_DTR, rts = TIOCM_RTS;
        ioctl(port, TIOCMBIS, &dtr);
        ioctl(port, TIOCMBIS, &rts);
        next.tv_nsec += 100000000;
        if (next.tv_nsec >= 1000000000) {
          next.tv_nsec -= 1000000000;
          ++next.tv_sec;
        }
      }
    }
  }
}
