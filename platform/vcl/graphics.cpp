// Bitmaps on 32-bit SDL surfaces, the BMP loader, and the canvas copy operations.
#include "platform/vcl/graphics.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <utility>

namespace vcl {

namespace {

constexpr Uint32 kFormat = SDL_PIXELFORMAT_XRGB8888;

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
// skipping what falls outside either canvas. Returns whether anything was written, and sets
// `*written` to the destination area in surface pixels.
bool CopyPixels(const TCanvas& dst, SDL_Surface* ds, std::int64_t dx, std::int64_t dy,
                const TCanvas& src, SDL_Surface* ss, std::int64_t sx, std::int64_t sy,
                std::int64_t w, std::int64_t h, TRect* written) {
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
  SDL_Rect sr{static_cast<int>(s.x), static_cast<int>(s.y), static_cast<int>(s.w),
              static_cast<int>(s.h)};
  SDL_Rect dr{static_cast<int>(d.x), static_cast<int>(d.y), static_cast<int>(s.w),
              static_cast<int>(s.h)};
  *written = TRect{dr.x, dr.y, dr.x + dr.w, dr.y + dr.h};
  if (ss->format->format == ds->format->format && ss->format->BytesPerPixel == 4) {
    // The same 32-bit format: rows are copied as they are, several times faster than SDL's blit.
    // memmove and the row order make a copy within one surface safe when the rectangles overlap.
    const bool lock_s = SDL_MUSTLOCK(ss) && SDL_LockSurface(ss) == 0;
    const bool lock_d = ss != ds && SDL_MUSTLOCK(ds) && SDL_LockSurface(ds) == 0;
    const size_t bytes = static_cast<size_t>(sr.w) * 4;
    const bool bottom_up = ss == ds && dr.y > sr.y;
    for (int i = 0; i < sr.h; ++i) {
      const int row = bottom_up ? sr.h - 1 - i : i;
      const auto* from = static_cast<const Uint8*>(ss->pixels) +
                         static_cast<size_t>(sr.y + row) * static_cast<size_t>(ss->pitch) +
                         static_cast<size_t>(sr.x) * 4;
      auto* to = static_cast<Uint8*>(ds->pixels) +
                 static_cast<size_t>(dr.y + row) * static_cast<size_t>(ds->pitch) +
                 static_cast<size_t>(dr.x) * 4;
      std::memmove(to, from, bytes);
    }
    if (lock_d) SDL_UnlockSurface(ds);
    if (lock_s) SDL_UnlockSurface(ss);
    return true;
  }
  SDL_SetSurfaceBlendMode(ss, SDL_BLENDMODE_NONE);
  if (ss == ds) {
    // SDL's copy is not safe for overlapping rectangles of one surface.
    SDL_Surface* tmp = SDL_CreateRGBSurfaceWithFormat(0, sr.w, sr.h, 32, ss->format->format);
    if (tmp == nullptr) return false;
    SDL_SetSurfaceBlendMode(tmp, SDL_BLENDMODE_NONE);
    SDL_Rect tr{0, 0, sr.w, sr.h};
    SDL_LowerBlit(ss, &sr, tmp, &tr);
    SDL_LowerBlit(tmp, &tr, ds, &dr);
    SDL_FreeSurface(tmp);
  } else {
    SDL_LowerBlit(ss, &sr, ds, &dr);
  }
  return true;
}

std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

SDL_Surface* NewSurface(std::int32_t w, std::int32_t h) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, kFormat);
  if (s == nullptr) throw Exception(std::string("cannot create a bitmap: ") + SDL_GetError());
  SDL_SetSurfaceBlendMode(s, SDL_BLENDMODE_NONE);
  return s;
}

enum class Verdict { Ok, Invalid, Short };

// Checks the headers of a BMP file held in memory against what SDL decodes and the size cap,
// before SDL allocates anything.
Verdict CheckBmp(const std::string& data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  if (n >= 2 && (p[0] != 'B' || p[1] != 'M')) return Verdict::Invalid;
  if (n < 18) return Verdict::Short;
  std::uint32_t offset = Le32(p + 10);
  std::uint32_t header = Le32(p + 14);
  if (header != 12 && (header < 40 || header > 124)) return Verdict::Invalid;
  if (n < 14 + header) return Verdict::Short;
  std::int64_t width, height;
  unsigned bits;
  std::uint32_t compression = 0, colours = 0;
  if (header == 12) {
    width = Le16(p + 18);
    height = Le16(p + 20);
    bits = Le16(p + 24);
  } else {
    width = static_cast<std::int32_t>(Le32(p + 18));
    height = static_cast<std::int32_t>(Le32(p + 22));
    bits = Le16(p + 28);
    compression = Le32(p + 30);
    colours = Le32(p + 46);
  }
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0 || width > kMaxBitmapSide || height > kMaxBitmapSide ||
      width * height > kMaxBitmapPixels) {
    return Verdict::Invalid;
  }
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return Verdict::Invalid;
  }
  switch (compression) {
    case 0:  // BI_RGB
      break;
    case 1:  // BI_RLE8
      if (bits != 8) return Verdict::Invalid;
      break;
    case 2:  // BI_RLE4
      if (bits != 4) return Verdict::Invalid;
      break;
    case 3:  // BI_BITFIELDS
      if (bits != 16 && bits != 32) return Verdict::Invalid;
      break;
    default:
      return Verdict::Invalid;
  }
  if (bits <= 8 && colours > (1u << bits)) return Verdict::Invalid;
  if (bits > 8 && colours > 256) return Verdict::Invalid;
  if (offset != 0 && offset < 14 + header) return Verdict::Invalid;
  if (offset > n) return Verdict::Short;
  if (compression == 0 || compression == 3) {
    std::int64_t row = (width * bits + 31) / 32 * 4;
    std::int64_t start = offset != 0 ? offset : 14 + header;
    if (start + row * height > static_cast<std::int64_t>(n)) return Verdict::Short;
  }
  return Verdict::Ok;
}

}  // namespace

TRect TCanvas::Bounds() const {
  SDL_Surface* s = Surface();
  if (s == nullptr) return TRect{};
  return TRect{0, 0, s->w, s->h};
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
  const SDL_Surface* surface = nullptr;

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
  void Track(const SDL_Surface* s) {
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
  SDL_Surface* ds = Surface();
  SDL_Surface* ss = src->Surface();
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
  SDL_Surface* ds = Surface();
  SDL_Surface* ss = canvas->Surface();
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
  SDL_Surface* s = Surface();
  if (s == nullptr) return 0;
  TRect b = Bounds();
  std::int64_t sx = std::int64_t{x} + b.Left, sy = std::int64_t{y} + b.Top;
  if (sx < b.Left || sx >= b.Right || sy < b.Top || sy >= b.Bottom) return 0;
  bool locked = SDL_MUSTLOCK(s) && SDL_LockSurface(s) == 0;
  const auto* row = static_cast<const Uint8*>(s->pixels) + sy * s->pitch;
  Uint32 value = 0;
  std::memcpy(&value, row + sx * s->format->BytesPerPixel,
              std::min<size_t>(sizeof value, s->format->BytesPerPixel));
  if (locked) SDL_UnlockSurface(s);
  Uint8 r, g, b8;
  SDL_GetRGB(value, s->format, &r, &g, &b8);
  return TColor{r} | TColor{g} << 8 | TColor{b8} << 16;
}

class TBitmap::BitmapCanvas : public TCanvas {
 public:
  ~BitmapCanvas() override { SDL_FreeSurface(surface); }
  SDL_Surface* Surface() const override { return surface; }
  SDL_Surface* surface = nullptr;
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
void Resize(std::int32_t& width_out, std::int32_t& height_out, SDL_Surface*& surface,
            std::int32_t w, std::int32_t h) {
  if (w < 0 || h < 0 || w > kMaxBitmapSide || h > kMaxBitmapSide ||
      std::int64_t{w} * h > kMaxBitmapPixels) {
    throw Exception("bitmap size " + std::to_string(w) + " x " + std::to_string(h) +
                    " out of range");
  }
  SDL_Surface* next = nullptr;
  if (w > 0 && h > 0) {
    next = NewSurface(w, h);
    SDL_FillRect(next, nullptr, SDL_MapRGB(next->format, 255, 255, 255));
    if (surface != nullptr) {
      SDL_Rect r{0, 0, std::min(w, surface->w), std::min(h, surface->h)};
      SDL_SetSurfaceBlendMode(surface, SDL_BLENDMODE_NONE);
      SDL_LowerBlit(surface, &r, next, &r);
    }
  } else if (surface != nullptr && (w > 0 || h > 0)) {
    // Keep nothing: an empty bitmap has no pixels.
  }
  SDL_FreeSurface(surface);
  surface = next;
  width_out = w;
  height_out = h;
}
}  // namespace

void TBitmap::SetWidth(std::int32_t width) {
  if (width == canvas_->width) return;
  Resize(canvas_->width, canvas_->height, canvas_->surface, width, canvas_->height);
  static_cast<TCanvas*>(canvas_.get())->Forget();
}

void TBitmap::SetHeight(std::int32_t height) {
  if (height == canvas_->height) return;
  Resize(canvas_->width, canvas_->height, canvas_->surface, canvas_->width, height);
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
  if (fd < 0) throw open_error(std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw open_error(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw open_error(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) throw open_error("not a regular file");

  const std::string quoted = "\"" + file_name + "\"";
  if (st.st_size > kMaxBitmapFileBytes) {
    throw EInvalidGraphic(quoted + " is not a valid bitmap");
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw EReadError(quoted + " cannot be read: " + std::strerror(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);
  if (data.empty()) {
    Resize(canvas_->width, canvas_->height, canvas_->surface, 0, 0);
    static_cast<TCanvas*>(canvas_.get())->Forget();
    return;
  }
  switch (CheckBmp(data)) {
    case Verdict::Invalid:
      throw EInvalidGraphic(quoted + " is not a valid bitmap");
    case Verdict::Short:
      throw EReadError(quoted + " is too short to be a bitmap");
    case Verdict::Ok:
      break;
  }
  SDL_RWops* rw = SDL_RWFromConstMem(data.data(), static_cast<int>(data.size()));
  SDL_Surface* decoded = rw != nullptr ? SDL_LoadBMP_RW(rw, 1) : nullptr;
  if (decoded == nullptr) throw EInvalidGraphic(quoted + " is not a valid bitmap");
  SDL_SetSurfaceBlendMode(decoded, SDL_BLENDMODE_NONE);
  SDL_Surface* converted = SDL_ConvertSurfaceFormat(decoded, kFormat, 0);
  SDL_FreeSurface(decoded);
  if (converted == nullptr) throw EInvalidGraphic(quoted + " is not a valid bitmap");
  SDL_SetSurfaceBlendMode(converted, SDL_BLENDMODE_NONE);
  SDL_FreeSurface(canvas_->surface);
  canvas_->surface = converted;
  static_cast<TCanvas*>(canvas_.get())->Forget();
  canvas_->width = converted->w;
  canvas_->height = converted->h;
}

}  // namespace vcl
