// Bitmaps in 32-bit pixel memory, loading them from BMP files, and the canvas copy operations.
#include "platform/vcl/graphics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>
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

bool IsEmpty(const TRect& r) {
  return r.Right <= r.Left || r.Bottom <= r.Top;
}
bool Meet(const TRect& a, const TRect& b) {
  return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
}
bool Covers(const TRect& outer, const TRect& inner) {
  return outer.Left <= inner.Left && outer.Top <= inner.Top && inner.Right <= outer.Right &&
         inner.Bottom <= outer.Bottom;
}
TRect Shifted(const TRect& r, std::int64_t dx, std::int64_t dy) {
  return TRect{static_cast<std::int32_t>(r.Left + dx), static_cast<std::int32_t>(r.Top + dy),
               static_cast<std::int32_t>(r.Right + dx), static_cast<std::int32_t>(r.Bottom + dy)};
}
constexpr TRect kEverywhere{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};

// Where copying w x h pixels from (sx, sy) of `src` to (dx, dy) of `dst` (canvas coordinates)
// writes: `*area`, in destination surface pixels and inside both canvases, and the offset from
// source to destination surface pixels. False when the canvases do not overlap there.
bool Place(const TCanvas& dst, std::int64_t dx, std::int64_t dy, const TCanvas& src,
           std::int64_t sx, std::int64_t sy, std::int64_t w, std::int64_t h, TRect* area,
           std::int64_t* ox, std::int64_t* oy) {
  if (w <= 0 || h <= 0) return false;
  const TRect db = dst.Bounds(), sb = src.Bounds();
  dx += db.Left;
  dy += db.Top;
  sx += sb.Left;
  sy += sb.Top;
  const Clip d = Intersect(Clip{dx, dy, w, h}, db);
  if (d.w <= 0 || d.h <= 0) return false;
  const Clip s = Intersect(Clip{sx + (d.x - dx), sy + (d.y - dy), d.w, d.h}, sb);
  if (s.w <= 0 || s.h <= 0) return false;
  *ox = dx - sx;
  *oy = dy - sy;
  *area = Shifted(TRect{static_cast<std::int32_t>(s.x), static_cast<std::int32_t>(s.y),
                        static_cast<std::int32_t>(s.x + s.w), static_cast<std::int32_t>(s.y + s.h)},
                  *ox, *oy);
  return true;
}

// Copies `area` of `ds` from the pixels (ox, oy) up and to the left of it in `ss`, skipping rows
// that already hold the same pixels. Returns the rows that changed (empty when none did).
TRect CopyArea(TPixels* ds, const TRect& area, const TPixels* ss, std::int64_t ox,
               std::int64_t oy) {
  // memmove and the row order make a copy within one surface safe when the areas overlap.
  const size_t bytes = static_cast<size_t>(area.Right - area.Left) * 4;
  const std::int32_t h = area.Bottom - area.Top;
  const bool bottom_up = ss->bits == ds->bits && oy > 0;
  std::int32_t first = -1, last = -1;
  for (std::int32_t i = 0; i < h; ++i) {
    const std::int32_t row = bottom_up ? h - 1 - i : i;
    const std::uint32_t* from =
        ss->Row(static_cast<std::int32_t>(area.Top + row - oy)) + (area.Left - ox);
    std::uint32_t* to = ds->Row(area.Top + row) + area.Left;
    if (std::memcmp(to, from, bytes) == 0) continue;
    std::memmove(to, from, bytes);
    if (first < 0 || row < first) first = row;
    if (row > last) last = row;
  }
  if (first < 0) return TRect{};
  return TRect{area.Left, area.Top + first, area.Right, area.Top + last + 1};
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

// What a canvas knows of its recent writes, and of the last bitmap drawn whole on it.
//
// Every write is kept with the version it made and where its pixels came from. A write is Done
// (the pixels are there), Pending (a copy from a bitmap noted but not made yet; only on a
// bitmap's canvas) or Dropped (a pending copy that a later write covered before anything read
// it). Pending writes never overlap each other nor any later write: a write first drops the
// pending writes it covers and makes real those it only partly covers, so the order of the list
// is also the order in which pixels were really put. A bitmap's canvas keeps the canvases with
// pending copies from it (`readers`); before its own pixels change, they make their copies real.
// Everything here runs on the thread that draws, like the rest of the canvas.
struct TCanvas::History {
  // Where the pixels of a write came from: destination surface pixel p holds pixel p - (dx, dy)
  // of the canvas whose history was at `epoch`, `version` then. Equal origins mean equal pixels;
  // epoch 0 is a write whose pixels equal no other's (a copy within one canvas).
  struct Origin {
    std::uint64_t epoch = 0, version = 0;
    std::int64_t dx = 0, dy = 0;
    friend bool operator==(const Origin&, const Origin&) = default;
  };
  enum class State : std::uint8_t { Done, Pending, Dropped };
  struct Write {
    std::uint64_t version = 0;
    TRect area;     // surface pixels written
    TRect changed;  // of those, the rows whose pixels really changed; empty while pending
    Origin origin;
    const TCanvas* source = nullptr;  // while pending: the canvas to copy from
    State state = State::Done;
  };

  // Writes older than the last `kKept` are forgotten; asking for changes from before them gets
  // "unknown".
  static constexpr size_t kKept = 64;
  std::uint64_t epoch = NewEpoch();  // a new value whenever the pixels are replaced wholesale
  std::uint64_t version = 0;
  std::uint64_t floor = 0;  // every write after this version is still in `ring`
  std::array<Write, kKept> ring{};
  size_t oldest = 0, count = 0;
  size_t pending = 0;
  const TPixels* surface = nullptr;
  std::vector<const TCanvas*> readers;
  std::vector<TRect> stale, ours, out;  // kept between calls so that a frame allocates nothing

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
  Write& At(size_t i) { return ring[(oldest + i) % kKept]; }
  const Write& At(size_t i) const { return ring[(oldest + i) % kKept]; }

  // Appends the areas written after `since`; false when they are no longer known. `logical`:
  // every area written, even where the pixels stayed as they were; otherwise only the pixels
  // that really changed (the canvas's pending copies must have been made real first).
  bool WrittenSince(std::uint64_t since, std::vector<TRect>& into, bool logical) const {
    if (since < floor) return false;
    for (size_t i = count; i-- > 0;) {
      const Write& w = At(i);
      if (w.version <= since) break;
      if (w.state == State::Dropped) continue;
      if (logical || w.state == State::Pending) {
        into.push_back(w.area);
      } else if (!IsEmpty(w.changed)) {
        into.push_back(w.changed);
      }
    }
    return true;
  }

  // Whether `area` holds the pixels `origin` describes: the last write really put there that
  // touches it covers it and came from there.
  bool Holds(const TRect& area, const Origin& origin) const {
    if (origin.epoch == 0) return false;
    for (size_t i = count; i-- > 0;) {
      const Write& w = At(i);
      if (w.state != State::Done || !Meet(w.area, area)) continue;
      return w.origin == origin && Covers(w.area, area);
    }
    return false;
  }

  bool PendingFrom(const TCanvas* source) const {
    if (pending == 0) return false;
    for (size_t i = 0; i < count; ++i) {
      if (At(i).state == State::Pending && At(i).source == source) return true;
    }
    return false;
  }
  // `reader` has no pending copy from `source` any more: take it off the source's list.
  static void Unlist(const TCanvas& reader, const TCanvas* source) {
    if (reader.history_->PendingFrom(source)) return;
    auto& list = source->history_->readers;
    list.erase(std::remove(list.begin(), list.end(), &reader), list.end());
  }

  // Makes a pending write of `canvas` real.
  static void Realize(const TCanvas& canvas, Write& w) {
    const TCanvas* source = w.source;
    Resolve(*source, Shifted(w.area, -w.origin.dx, -w.origin.dy));
    TPixels* ds = canvas.Surface();
    const TPixels* ss = source->Surface();
    w.changed = ds != nullptr && ss != nullptr ? CopyArea(ds, w.area, ss, w.origin.dx, w.origin.dy)
                                               : TRect{};
    w.state = State::Done;
    w.source = nullptr;
    --canvas.history_->pending;
    Unlist(canvas, source);
  }
  static void Drop(const TCanvas& canvas, Write& w) {
    const TCanvas* source = w.source;
    w.state = State::Dropped;
    w.changed = TRect{};
    w.source = nullptr;
    --canvas.history_->pending;
    Unlist(canvas, source);
  }

  // Makes the pending writes of `canvas` that touch `area` real: it is about to be read there.
  static void Resolve(const TCanvas& canvas, const TRect& area) {
    History& h = *canvas.history_;
    for (size_t i = h.count, left = h.pending; left > 0 && i-- > 0;) {
      Write& w = h.At(i);
      if (w.state != State::Pending) continue;
      --left;
      if (Meet(w.area, area)) Realize(canvas, w);
    }
  }

  // Before the pixels of `canvas` change: every canvas with a pending copy from it copies now.
  static void ReleaseReaders(const TCanvas& canvas) {
    auto& list = canvas.history_->readers;
    while (!list.empty()) {
      const TCanvas* reader = list.back();
      list.pop_back();
      History& r = *reader->history_;
      for (size_t i = 0; r.pending > 0 && i < r.count; ++i) {
        Write& w = r.At(i);
        if (w.state == State::Pending && w.source == &canvas) Realize(*reader, w);
      }
    }
  }

  void Record(const TCanvas& canvas, const Write& w) {
    if (count == kKept) {
      Write& old = At(0);
      if (old.state == State::Pending) Realize(canvas, old);
      floor = old.version;
      oldest = (oldest + 1) % kKept;
      --count;
    }
    Write& slot = At(count++);
    slot = w;
    slot.version = ++version;
  }

  // Makes `area` of `canvas` (surface pixels) hold the pixels of `source` (ox, oy) up and to the
  // left of it, whose origin is `origin`; `lazily`: only note the copy, if it must be made at
  // all. Appends the area that really changed to `changed`.
  static void Put(TCanvas& canvas, const TRect& area, const TCanvas* source, std::int64_t ox,
                  std::int64_t oy, const Origin& origin, bool lazily, std::vector<TRect>& changed) {
    History& h = *canvas.history_;
    ReleaseReaders(canvas);
    for (size_t i = h.count, left = h.pending; left > 0 && i-- > 0;) {
      Write& w = h.At(i);
      if (w.state != State::Pending) continue;
      --left;
      if (!Meet(w.area, area)) continue;
      if (Covers(area, w.area)) {
        Drop(canvas, w);
      } else {
        Realize(canvas, w);
      }
    }
    Write w;
    w.area = area;
    w.origin = origin;
    if (h.Holds(area, origin)) {
      h.Record(canvas, w);
    } else if (lazily) {
      w.state = State::Pending;
      w.source = source;
      h.Record(canvas, w);
      ++h.pending;
      auto& list = source->history_->readers;
      if (std::find(list.begin(), list.end(), &canvas) == list.end()) list.push_back(&canvas);
    } else {
      w.changed = CopyArea(canvas.Surface(), area, source->Surface(), ox, oy);
      h.Record(canvas, w);
      if (!IsEmpty(w.changed)) changed.push_back(w.changed);
    }
  }

  // The pixels were replaced: pending copies onto them are void, and nothing written is known.
  static void Forget(const TCanvas& canvas) {
    History& h = *canvas.history_;
    for (size_t i = 0; h.pending > 0 && i < h.count; ++i) {
      if (h.At(i).state == State::Pending) Drop(canvas, h.At(i));
    }
    h.epoch = NewEpoch();
    h.floor = h.version;
    h.count = 0;
    h.mirror = Mirror{};
  }
  // Notices a surface that was replaced behind the canvas's back (a window resized).
  static void Track(const TCanvas& canvas, const TPixels* s) {
    if (s != canvas.history_->surface) {
      Forget(canvas);
      canvas.history_->surface = s;
    }
  }
};

TCanvas::TCanvas() : history_(std::make_unique<History>()) {}
TCanvas::~TCanvas() = default;

void TCanvas::Forget() {
  History::Forget(*this);
}
void TCanvas::Replacing() {
  History::ReleaseReaders(*this);
}
void TCanvas::Resolve() const {
  History::Resolve(*this, kEverywhere);
}

void TCanvas::Draw(std::int32_t x, std::int32_t y, const TBitmap* source) {
  if (source == nullptr || source->Empty()) return;
  const TCanvas* src = source->Canvas();
  TPixels* ds = Surface();
  TPixels* ss = src->Surface();
  if (ds == nullptr || ss == nullptr) return;
  History& mine = *history_;
  History& theirs = *src->history_;
  History::Track(*this, ds);
  History::Track(*src, ss);
  History::Resolve(*src, kEverywhere);

  // Drawing the same bitmap at the same place as last time: only what either side wrote since
  // can differ. What the source changed is where its pixels differ now; what this canvas wrote
  // is every area it wrote, even with pixels it already held, since those areas may hold
  // something other than the bitmap.
  const History::Mirror& m = mine.mirror;
  std::vector<TRect>& stale = mine.stale;  // in surface pixels of the side that wrote them
  std::vector<TRect>& ours = mine.ours;
  std::vector<TRect>& changed = mine.out;
  stale.clear();
  ours.clear();
  changed.clear();
  const bool again = src != this && m.source == src && m.source_epoch == theirs.epoch &&
                     m.epoch == mine.epoch && m.x == x && m.y == y && m.w == source->Width() &&
                     m.h == source->Height() &&
                     theirs.WrittenSince(m.source_version, stale, false) &&
                     mine.WrittenSince(m.version, ours, true);

  auto copy = [&](std::int64_t sx, std::int64_t sy, std::int64_t w, std::int64_t h, bool lazily) {
    TRect area;
    std::int64_t ox = 0, oy = 0;
    if (!Place(*this, std::int64_t{x} + sx, std::int64_t{y} + sy, *src, sx, sy, w, h, &area, &ox,
               &oy)) {
      return;
    }
    const History::Origin origin =
        src == this ? History::Origin{} : History::Origin{theirs.epoch, theirs.version, ox, oy};
    History::Put(*this, area, src, ox, oy, origin, lazily, changed);
  };
  if (!again) {
    copy(0, 0, source->Width(), source->Height(), false);
  } else if (!stale.empty() || !ours.empty()) {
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
    const bool lazily = defers_ && src->defers_;
    for (const TRect& r : stale) {
      copy(r.Left, r.Top, std::int64_t{r.Right} - r.Left, std::int64_t{r.Bottom} - r.Top, lazily);
    }
  }
  if (src != this) {
    mine.mirror =
        History::Mirror{src, theirs.epoch,    theirs.version,  mine.epoch, mine.version, x,
                        y,   source->Width(), source->Height()};
  }
  if (!changed.empty()) Changed(changed);
}

void TCanvas::CopyRect(const TRect& dest, const TCanvas* canvas, const TRect& src) {
  std::int64_t dw = std::int64_t{dest.Right} - dest.Left, dh = std::int64_t{dest.Bottom} - dest.Top;
  std::int64_t sw = std::int64_t{src.Right} - src.Left, sh = std::int64_t{src.Bottom} - src.Top;
  if (dw != sw || dh != sh) throw Exception("CopyRect cannot scale: the rectangles differ in size");
  if (canvas == nullptr) return;
  TPixels* ds = Surface();
  TPixels* ss = canvas->Surface();
  if (ds == nullptr || ss == nullptr) return;
  History::Track(*this, ds);
  History::Track(*canvas, ss);
  TRect area;
  std::int64_t ox = 0, oy = 0;
  if (!Place(*this, dest.Left, dest.Top, *canvas, src.Left, src.Top, dw, dh, &area, &ox, &oy)) {
    return;
  }
  History::Resolve(*canvas, Shifted(area, -ox, -oy));
  const History& theirs = *canvas->history_;
  const History::Origin origin =
      canvas == this ? History::Origin{} : History::Origin{theirs.epoch, theirs.version, ox, oy};
  std::vector<TRect>& changed = history_->out;
  changed.clear();
  History::Put(*this, area, canvas, ox, oy, origin, false, changed);
  if (!changed.empty()) Changed(changed);
}

TColor TCanvas::Pixel(std::int32_t x, std::int32_t y) const {
  TPixels* s = Surface();
  if (s == nullptr) return 0;
  TRect b = Bounds();
  std::int64_t sx = std::int64_t{x} + b.Left, sy = std::int64_t{y} + b.Top;
  if (sx < b.Left || sx >= b.Right || sy < b.Top || sy >= b.Bottom) return 0;
  const auto px = static_cast<std::int32_t>(sx), py = static_cast<std::int32_t>(sy);
  History::Resolve(*this, TRect{px, py, px + 1, py + 1});
  const std::uint32_t v = s->Row(py)[px];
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

TBitmap::TBitmap() : canvas_(std::make_unique<BitmapCanvas>()) {
  static_cast<TCanvas*>(canvas_.get())->defers_ = true;
}
TBitmap::~TBitmap() {
  TCanvas* canvas = canvas_.get();
  canvas->Replacing();
  canvas->Forget();
}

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
  static_cast<TCanvas*>(canvas_.get())->Resolve();
  static_cast<TCanvas*>(canvas_.get())->Replacing();
  Resize(canvas_->width, canvas_->height, canvas_->buffer, width, canvas_->height);
  static_cast<TCanvas*>(canvas_.get())->Forget();
}

void TBitmap::SetHeight(std::int32_t height) {
  if (height == canvas_->height) return;
  static_cast<TCanvas*>(canvas_.get())->Resolve();
  static_cast<TCanvas*>(canvas_.get())->Replacing();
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
    static_cast<TCanvas*>(canvas_.get())->Replacing();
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
  static_cast<TCanvas*>(canvas_.get())->Replacing();
  canvas_->buffer.memory = std::move(image.pixels);
  canvas_->buffer.pixels =
      TPixels{canvas_->buffer.memory.get(), image.width, image.height, image.width};
  canvas_->width = image.width;
  canvas_->height = image.height;
  static_cast<TCanvas*>(canvas_.get())->Forget();
}

}  // namespace vcl
