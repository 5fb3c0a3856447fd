// Bitmaps in 32-bit pixel memory, loading them from BMP files, and the canvas copy operations.
#include "platform/vcl/graphics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/vcl/bmp.h"

namespace vcl {

namespace {

struct Clip {
  std::int64_t x, y, w, h;  // in surface pixels
};

// The part of (x, y, w, h) that lies inside `bounds`; w or h <= 0 when nothing does.
Clip Intersect(Clip r, const TRect& bounds) {
  std::int64_t l = std::max<std::int64_t>(r.x, bounds.Left);
  std::int64_t t = std::max<std::int64_t>(r.y, bounds.Top);
  std::int64_t rr = std::min<std::int64_t>(r.x + r.w, bounds.Right);
  std::int64_t b = std::min<std::int64_t>(r.y + r.h, bounds.Bottom);
  return Clip{l, t, rr - l, b - t};
}

// Copies w x h pixels from (sx, sy) of `src` to (dx, dy) of `dst`, both in canvas coordinates,
// skipping what falls outside either canvas and rows that already hold the same pixels. Returns
// whether anything changed, and sets `*written` to the destination rows that did, in surface
// pixels.
bool CopyPixels(const TCanvas& dst, TPixels* ds, std::int64_t dx, std::int64_t dy,
                const TCanvas& src, TPixels* ss, std::int64_t sx, std::int64_t sy, std::int64_t w,
                std::int64_t h, TRect* written) {
  if (ds == nullptr || ss == nullptr || w <= 0 || h <= 0) return false;
  TRect db = dst.Bounds(), sb = src.Bounds();
  // To surface coordinates.
  dx += db.Left;
  dy += db.Top;
  sx += sb.Left;
  sy += sb.Top;
  Clip d = Intersect(Clip{dx, dy, w, h}, db);
  if (d.w <= 0 || d.h <= 0) return false;
  Clip s = Intersect(Clip{sx + (d.x - dx), sy + (d.y - dy), d.w, d.h}, sb);
  if (s.w <= 0 || s.h <= 0) return false;
  d.x += s.x - (sx + (d.x - dx));
  d.y += s.y - (sy + (d.y - dy));
  // memmove and the row order make a copy within one surface safe when the rectangles overlap.
  const size_t bytes = static_cast<size_t>(s.w) * 4;
  const bool bottom_up = ss == ds && d.y > s.y;
  std::int64_t first = -1, last = -1;
  for (std::int64_t i = 0; i < s.h; ++i) {
    const std::int64_t row = bottom_up ? s.h - 1 - i : i;
    const std::uint32_t* from = ss->Row(static_cast<std::int32_t>(s.y + row)) + s.x;
    std::uint32_t* to = ds->Row(static_cast<std::int32_t>(d.y + row)) + d.x;
    if (std::memcmp(to, from, bytes) == 0) continue;
    std::memmove(to, from, bytes);
    if (first < 0 || row < first) first = row;
    if (row > last) last = row;
  }
  if (first < 0) return false;
  *written = TRect{static_cast<std::int32_t>(d.x), static_cast<std::int32_t>(d.y + first),
                   static_cast<std::int32_t>(d.x + s.w), static_cast<std::int32_t>(d.y + last + 1)};
  return true;
}

// Pixel memory of a bitmap.
struct Buffer {
  bmp::PixelBuffer memory;
  TPixels pixels;
};

Buffer NewBuffer(std::int32_t w, std::int32_t h) {
  Buffer b;
  b.memory = bmp::AllocatePixels(static_cast<size_t>(w) * static_cast<size_t>(h));
  if (!b.memory) throw Exception("cannot create a bitmap: out of memory");
  b.pixels = TPixels{b.memory.get(), w, h, w};
  return b;
}

}  // namespace

TRect TCanvas::Bounds() const {
  TPixels* s = Surface();
  if (s == nullptr) return TRect{};
  return TRect{0, 0, s->width, s->height};
}

// What a canvas knows of its own recent changes, and of the last bitmap drawn whole on it.
struct TCanvas::History {
  // Recent writes, in surface pixels, each with the version it made. Writes older than the
  // last `kKept` are forgotten; asking for changes from before them gets "unknown".
  static constexpr size_t kKept = 64;
  std::uint64_t epoch = NewEpoch();  // a new value whenever the pixels are replaced wholesale
  std::uint64_t version = 0;
  std::uint64_t floor = 0;  // every write after this version is still in `writes`
  std::deque<std::pair<std::uint64_t, TRect>> writes;
  const TPixels* surface = nullptr;

  // The last Draw of a whole bitmap: where it went, and both canvases' versions right after it.
  struct Mirror {
    const TCanvas* source = nullptr;
    std::uint64_t source_epoch = 0, source_version = 0, epoch = 0, version = 0;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
  } mirror;

  static std::uint64_t NewEpoch() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  void Forget() {
    epoch = NewEpoch();
    floor = version;
    writes.clear();
    mirror = Mirror{};
  }
  // Notices a surface that was replaced behind the canvas's back (a window resized).
  void Track(const TPixels* s) {
    if (s != surface) {
      Forget();
      surface = s;
    }
  }
  void Record(const TRect& r) {
    writes.emplace_back(++version, r);
    if (writes.size() > kKept) {
      floor = writes.front().first;
      writes.pop_front();
    }
  }
  // Appends the areas written after `since`; false when they are no longer known.
  bool WrittenSince(std::uint64_t since, std::vector<TRect>& out) const {
    if (since < floor) return false;
    for (const auto& [v, r] : writes) {
      if (v > since) out.push_back(r);
    }
    return true;
  }
};

TCanvas::TCanvas() : history_(std::make_unique<History>()) {}
TCanvas::~TCanvas() = default;

void TCanvas::Forget() {
  history_->Forget();
}

void TCanvas::Draw(std::int32_t x, std::int32_t y, const TBitmap* source) {
  if (source == nullptr || source->Empty()) return;
  const TCanvas* src = source->Canvas();
  TPixels* ds = Surface();
  TPixels* ss = src->Surface();
  if (ds == nullptr || ss == nullptr) return;
  History& mine = *history_;
  History& theirs = *src->history_;
  mine.Track(ds);
  theirs.Track(ss);

  // Drawing the same bitmap at the same place as last time: only what either side wrote since
  // can differ.
  const History::Mirror& m = mine.mirror;
  std::vector<TRect> stale;  // in surface pixels of the side that wrote them
  std::vector<TRect> ours;
  const bool again = src != this && m.source == src && m.source_epoch == theirs.epoch &&
                     m.epoch == mine.epoch && m.x == x && m.y == y && m.w == source->Width() &&
                     m.h == source->Height() && theirs.WrittenSince(m.source_version, stale) &&
                     mine.WrittenSince(m.version, ours);

  std::vector<TRect> written;
  TRect area;
  if (!again) {
    if (CopyPixels(*this, ds, x, y, *src, ss, 0, 0, source->Width(), source->Height(), &area)) {
      written.push_back(area);
    }
  } else {
    // Both lists become rectangles of the source bitmap (canvas coordinates).
    const TRect db = Bounds(), sb = src->Bounds();
    for (TRect& r : stale) {
      r = TRect{r.Left - sb.Left, r.Top - sb.Top, r.Right - sb.Left, r.Bottom - sb.Top};
    }
    for (const TRect& r : ours) {
      stale.push_back(TRect{r.Left - db.Left - x, r.Top - db.Top - y, r.Right - db.Left - x,
                            r.Bottom - db.Top - y});
    }
    std::sort(stale.begin(), stale.end(), [](const TRect& a, const TRect& b) {
      return std::tie(a.Top, a.Left, a.Bottom, a.Right) <
             std::tie(b.Top, b.Left, b.Bottom, b.Right);
    });
    stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
    for (const TRect& r : stale) {
      if (CopyPixels(*this, ds, std::int64_t{x} + r.Left, std::int64_t{y} + r.Top, *src, ss, r.Left,
                     r.Top, std::int64_t{r.Right} - r.Left, std::int64_t{r.Bottom} - r.Top,
                     &area)) {
        written.push_back(area);
      }
    }
  }
  for (const TRect& r : written) mine.Record(r);
  if (src != this) {
    mine.mirror =
        History::Mirror{src, theirs.epoch,    theirs.version,  mine.epoch, mine.version, x,
                        y,   source->Width(), source->Height()};
  }
  if (!written.empty()) Changed(written);
}

void TCanvas::CopyRect(const TRect& dest, const TCanvas* canvas, const TRect& src) {
  std::int64_t dw = std::int64_t{dest.Right} - dest.Left, dh = std::int64_t{dest.Bottom} - dest.Top;
  std::int64_t sw = std::int64_t{src.Right} - src.Left, sh = std::int64_t{src.Bottom} - src.Top;
  if (dw != sw || dh != sh) throw Exception("CopyRect cannot scale: the rectangles differ in size");
  if (canvas == nullptr) return;
  TPixels* ds = Surface();
  TPixels* ss = canvas->Surface();
  if (ds == nullptr || ss == nullptr) return;
  history_->Track(ds);
  canvas->history_->Track(ss);
  TRect area;
  if (CopyPixels(*this, ds, dest.Left, dest.Top, *canvas, ss, src.Left, src.Top, dw, dh, &area)) {
    history_->Record(area);
    Changed({area});
  }
}

TColor TCanvas::Pixel(std::int32_t x, std::int32_t y) const {
  TPixels* s = Surface();
  if (s == nullptr) return 0;
  TRect b = Bounds();
  std::int64_t sx = std::int64_t{x} + b.Left, sy = std::int64_t{y} + b.Top;
  if (sx < b.Left || sx >= b.Right || sy < b.Top || sy >= b.Bottom) return 0;
  const std::uint32_t v = s->Row(static_cast<std::int32_t>(sy))[sx];
  return (v >> 16 & 0xFF) | (v & 0xFF00) | (v & 0xFF) << 16;
}

class TBitmap::BitmapCanvas : public TCanvas {
 public:
  TPixels* Surface() const override {
    return buffer.memory ? const_cast<TPixels*>(&buffer.pixels) : nullptr;
  }
  Buffer buffer;
  std::int32_t width = 0, height = 0;
};

TBitmap::TBitmap() : canvas_(std::make_unique<BitmapCanvas>()) {}
TBitmap::~TBitmap() = default;

TCanvas* TBitmap::Canvas() {
  return canvas_.get();
}
const TCanvas* TBitmap::Canvas() const {
  return canvas_.get();
}

std::int32_t TBitmap::Width() const {
  return canvas_->width;
}
std::int32_t TBitmap::Height() const {
  return canvas_->height;
}

namespace {
void Resize(std::int32_t& width_out, std::int32_t& height_out, Buffer& buffer, std::int32_t w,
            std::int32_t h) {
  if (w < 0 || h < 0 || w > kMaxBitmapSide || h > kMaxBitmapSide ||
      std::int64_t{w} * h > kMaxBitmapPixels) {
    throw Exception("bitmap size " + std::to_string(w) + " x " + std::to_string(h) +
                    " out of range");
  }
  Buffer next;
  if (w > 0 && h > 0) {
    next = NewBuffer(w, h);
    const std::int32_t keep_w = buffer.memory ? std::min(w, buffer.pixels.width) : 0;
    const std::int32_t keep_h = buffer.memory ? std::min(h, buffer.pixels.height) : 0;
    for (std::int32_t y = 0; y < h; ++y) {
      std::uint32_t* row = next.pixels.Row(y);
      std::int32_t x = 0;
      if (y < keep_h) {
        std::memcpy(row, buffer.pixels.Row(y), static_cast<size_t>(keep_w) * 4);
        x = keep_w;
      }
      std::fill(row + x, row + w, 0x00FFFFFFu);
    }
  }
  buffer = std::move(next);
  width_out = w;
  height_out = h;
}
}  // namespace

void TBitmap::SetWidth(std::int32_t width) {
  if (width == canvas_->width) return;
  Resize(canvas_->width, canvas_->height, canvas_->buffer, width, canvas_->height);
  static_cast<TCanvas*>(canvas_.get())->Forget();
}

void TBitmap::SetHeight(std::int32_t height) {
  if (height == canvas_->height) return;
  Resize(canvas_->width, canvas_->height, canvas_->buffer, canvas_->width, height);
  static_cast<TCanvas*>(canvas_.get())->Forget();
}

void TBitmap::LoadFromFile(const std::string& file_name) {
  auto open_error = [&](const std::string& reason) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(file_name, ec);
    std::string shown = ec ? file_name : abs.lexically_normal().string();
    return EFOpenError("Cannot open file \"" + shown + "\": " + reason);
  };
  int fd = ::open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw open_error(std::generic_category().message(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw open_error(std::generic_category().message(errno));
  if (S_ISDIR(st.st_mode)) throw open_error(std::generic_category().message(EISDIR));
  if (!S_ISREG(st.st_mode)) throw open_error("not a regular file");

  const std::string quoted = "\"" + file_name + "\"";
  if (st.st_size > kMaxBitmapFileBytes) {
    throw EInvalidGraphic(quoted + " is not a valid bitmap");
  }
  if (st.st_size == 0) {
    Resize(canvas_->width, canvas_->height, canvas_->buffer, 0, 0);
    static_cast<TCanvas*>(canvas_.get())->Forget();
    return;
  }
  bmp::Image image;
  switch (bmp::Decode(bmp::FileSource(fd, static_cast<std::uint64_t>(st.st_size)), image)) {
    case bmp::Result::Invalid:
      throw EInvalidGraphic(quoted + " is not a valid bitmap");
    case bmp::Result::Short:
      throw EReadError(quoted + " is too short to be a bitmap");
    case bmp::Result::Ok:
      break;
  }
  canvas_->buffer.memory = std::move(image.pixels);
  canvas_->buffer.pixels =
      TPixels{canvas_->buffer.memory.get(), image.width, image.height, image.width};
  canvas_->width = image.width;
  canvas_->height = image.height;
  static_cast<TCanvas*>(canvas_.get())->Forget();
}

}  // namespace vcl
