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
#include "platform/vcl/screen.h"

namespace vcl {

namespace {

thread_local TCanvasStatistics g_statistics;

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

TRect Shifted(const TRect& r, std::int64_t dx, std::int64_t dy) {
  return TRect{static_cast<std::int32_t>(r.Left + dx), static_cast<std::int32_t>(r.Top + dy),
               static_cast<std::int32_t>(r.Right + dx), static_cast<std::int32_t>(r.Bottom + dy)};
}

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
// that already hold the same pixels. Appends to `changed` each run of rows that changed, as wide as
// the pixels that changed in it.
void CopyArea(TPixels* ds, const TRect& area, const TPixels* ss, std::int64_t ox, std::int64_t oy,
              std::vector<TRect>& changed) {
  // memmove and the row order make a copy within one surface safe when the areas overlap.
  const std::int32_t w = area.Right - area.Left;
  const size_t bytes = static_cast<size_t>(w) * 4;
  const std::int32_t h = area.Bottom - area.Top;
  const bool bottom_up = ss->bits == ds->bits && oy > 0;
  // The run being gathered: rows [first, last], columns [left, right) of the area.
  std::int32_t first = -1, last = -1, left = 0, right = 0;
  auto flush = [&] {
    if (first < 0) return;
    changed.push_back(
        TRect{area.Left + left, area.Top + first, area.Left + right, area.Top + last + 1});
    first = -1;
  };
  for (std::int32_t i = 0; i < h; ++i) {
    const std::int32_t row = bottom_up ? h - 1 - i : i;
    const std::uint32_t* from =
        ss->Row(static_cast<std::int32_t>(area.Top + row - oy)) + (area.Left - ox);
    std::uint32_t* to = ds->Row(area.Top + row) + area.Left;
    g_statistics.pixels_compared += static_cast<std::uint64_t>(w);
    if (std::memcmp(to, from, bytes) == 0) {
      flush();
      continue;
    }
    std::int32_t l = 0, r = w;
    while (to[l] == from[l]) ++l;
    while (to[r - 1] == from[r - 1]) --r;
    std::memmove(to, from, bytes);
    g_statistics.pixels_written += static_cast<std::uint64_t>(w);
    if (first < 0) {
      first = last = row;
      left = l;
      right = r;
    } else {
      first = std::min(first, row);
      last = std::max(last, row);
      left = std::min(left, l);
      right = std::max(right, r);
    }
  }
  flush();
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

TRect Intersection(const TRect& a, const TRect& b) {
  TRect r{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
          std::min(a.Bottom, b.Bottom)};
  if (r.Right <= r.Left || r.Bottom <= r.Top) return TRect{};
  return r;
}

// A copy a canvas noted: `area` of its surface gets the pixels (ox, oy) up and to the left of it
// in the source's surface, as they were: the source's generation and change count name them.
struct NotedCopy {
  TRect area;
  const TCanvas* source = nullptr;
  std::uint64_t generation = 0, count = 0;
  std::int64_t ox = 0, oy = 0;
  friend bool operator==(const NotedCopy&, const NotedCopy&) = default;
};

// The canvases of this thread with noted copies not yet made.
std::vector<const TCanvas*>& Noting() {
  thread_local std::vector<const TCanvas*> noting;
  return noting;
}

}  // namespace

TCanvasStatistics& CanvasStatistics() {
  return g_statistics;
}

TRect TCanvas::Bounds() const {
  TPixels* s = Stored();
  if (s == nullptr) return TRect{};
  return TRect{0, 0, s->width, s->height};
}

// What a canvas knows of its recent changes, so that drawing the same bitmap at the same place
// again copies only the areas that either side changed since.
struct TCanvas::ChangeLog {
  // Only the last `kKept` changes are listed; asking for changes from before them gets "unknown".
  static constexpr std::size_t kKept = 64;
  // A new value whenever the pixels are replaced wholesale, and for every new canvas, so that a
  // canvas at the address of a freed one is never taken for it.
  std::uint64_t generation = NewGeneration();
  std::uint64_t count = 0;   // changes so far; change n is areas[n % kKept]
  std::uint64_t listed = 0;  // changes from this one on are listed
  std::array<TRect, kKept> areas{};
  const TPixels* surface = nullptr;  // the surface the changes were made on
  // The last Draw of a whole bitmap: where it went, and both canvases' logs right after it.
  struct LastDraw {
    const TCanvas* source = nullptr;
    std::uint64_t source_generation = 0, source_count = 0, generation = 0, count = 0;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
  } last_draw;
  std::vector<TRect> since, changed;  // kept between calls so that a frame allocates nothing

  // Noting copies (bitmaps): those not yet made, and those the pixels came from.
  static constexpr std::size_t kMostNoted = 64;
  bool notes = false;
  bool noting = false;      // listed in Noting()
  bool from_whole = false;  // `noted` starts with a copy that covers the whole surface
  bool made_known = false;  // the pixels are what `made` gives, starting from a whole cover
  std::vector<NotedCopy> noted, made, scratch;
  std::vector<TRect> redo;

  static std::uint64_t NewGeneration() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  void Add(const TRect& area) {
    areas[count % kKept] = area;
    ++count;
    listed = std::max(listed, count > kKept ? count - kKept : 0);
  }
  // Appends the areas changed after change `from`; false when they are no longer listed.
  bool ChangedSince(std::uint64_t from, std::vector<TRect>& into) const {
    if (from < listed || from > count) return false;
    for (std::uint64_t n = from; n < count; ++n) into.push_back(areas[n % kKept]);
    return true;
  }
  // The pixels were replaced: nothing before now is known.
  void Forget() {
    generation = NewGeneration();
    listed = count;
    last_draw = LastDraw{};
    made_known = false;
  }
  // Notices a surface that was replaced behind the canvas's back (a window resized).
  void Track(const TPixels* s) {
    if (s == surface) return;
    Forget();
    surface = s;
  }
};

TCanvas::TCanvas() : log_(std::make_unique<ChangeLog>()) {}

TCanvas::~TCanvas() {
  // A canvas that notes copies has made them, and those of others from it, in its own destructor
  // (see Detach), while its pixels still existed. Whatever is left can no longer be read.
  std::vector<const TCanvas*>& noting = Noting();
  std::erase(noting, this);
  for (const TCanvas* c : noting) {
    std::erase_if(c->log_->noted, [this](const NotedCopy& n) { return n.source == this; });
  }
}

void TCanvas::NoteCopies() {
  log_->notes = true;
}

void TCanvas::Settle() const {
  if (!log_->noted.empty()) MakeNoted();
}

void TCanvas::Detach() {
  SettleReaders();
  Settle();
}

void TCanvas::SettleReaders() const {
  std::vector<const TCanvas*>& noting = Noting();
  for (std::size_t i = 0; i < noting.size();) {
    const TCanvas* c = noting[i];
    const bool reads =
        c != this && std::any_of(c->log_->noted.begin(), c->log_->noted.end(),
                                 [this](const NotedCopy& n) { return n.source == this; });
    if (!reads) {
      ++i;
      continue;
    }
    c->MakeNoted();  // leaves the list, which may change further: look again from the start
    i = 0;
  }
}

void TCanvas::MakeNoted() const {
  ChangeLog& n = *log_;
  if (n.noting) {
    std::erase(Noting(), this);
    n.noting = false;
  }
  if (n.noted.empty()) return;
  std::vector<NotedCopy>& copies = n.scratch;
  copies.swap(n.noted);
  n.noted.clear();
  TPixels* ds = Stored();
  if (ds == nullptr) {
    n.made_known = false;
    copies.clear();
    return;
  }
  // The pixels of the whole canvas that differ: all of them, or where the lists part.
  std::vector<TRect>& redo = n.redo;
  redo.clear();
  bool all = true;
  if (n.from_whole && n.made_known) {
    std::size_t k = 0;
    while (k < copies.size() && k < n.made.size() && copies[k] == n.made[k]) ++k;
    if (k == copies.size() && k == n.made.size()) {
      copies.clear();
      return;  // composed as last time from the same pixels: nothing to do
    }
    if (k > 0) {
      all = false;
      for (std::size_t i = k; i < n.made.size(); ++i) redo.push_back(n.made[i].area);
      for (std::size_t i = k; i < copies.size(); ++i) redo.push_back(copies[i].area);
    }
  }
  const TRect whole{0, 0, ds->width, ds->height};
  if (all) redo.assign(1, whole);
  SettleReaders();
  // The first copy covers everything: what the pixels were matters nowhere.
  if (all && copies.front().area == whole) const_cast<TCanvas*>(this)->WriteTarget(true);
  n.changed.clear();
  for (const TRect& r : redo) {
    for (const NotedCopy& c : copies) {
      const TRect area = Intersection(c.area, r);
      if (area.Right == area.Left) continue;
      const_cast<TCanvas*>(this)->Transfer(area, *c.source, c.ox, c.oy, n.changed);
    }
  }
  for (const TRect& r : n.changed) n.Add(r);
  if (n.from_whole) {
    n.made.swap(copies);
    n.made_known = true;
  } else if (n.made_known) {
    n.made.insert(n.made.end(), copies.begin(), copies.end());
    if (n.made.size() > ChangeLog::kMostNoted) n.made_known = false;
  }
  copies.clear();
  if (!n.changed.empty()) const_cast<TCanvas*>(this)->Changed(n.changed);
}

void TCanvas::CopyOrNote(std::int64_t dx, std::int64_t dy, const TCanvas& source, std::int64_t sx,
                         std::int64_t sy, std::int64_t w, std::int64_t h) {
  source.Settle();
  ChangeLog& n = *log_;
  if (!n.notes || &source == this) {
    Settle();
    n.changed.clear();
    Copy(dx, dy, source, sx, sy, w, h);
    if (!n.changed.empty()) Changed(n.changed);
    return;
  }
  TPixels* ds = Stored();
  const TPixels* ss = source.Stored();
  if (ds == nullptr || ss == nullptr) return;
  n.Track(ds);
  source.log_->Track(ss);
  TRect area;
  std::int64_t ox = 0, oy = 0;
  if (!Place(*this, dx, dy, source, sx, sy, w, h, &area, &ox, &oy)) return;
  const NotedCopy copy{area, &source, source.log_->generation, source.log_->count, ox, oy};
  if (area == TRect{0, 0, ds->width, ds->height}) {
    n.noted.clear();  // all covered: what was noted before shows nowhere
    n.from_whole = true;
  } else if (n.noted.empty()) {
    n.from_whole = false;
  }
  n.noted.push_back(copy);
  if (!n.noting) {
    Noting().push_back(this);
    n.noting = true;
  }
  if (n.noted.size() > ChangeLog::kMostNoted) MakeNoted();
}

void TCanvas::Transfer(const TRect& area, const TCanvas& source, std::int64_t ox, std::int64_t oy,
                       std::vector<TRect>& changed) {
  const TRect from = Shifted(area, -ox, -oy);
  if (screen::Picture* target = WriteTarget(false)) {
    if (const screen::Picture* held = source.ReadSource(from)) {
      target->Copy(area, *held, ox, oy);
    } else {
      target->Put(area, *source.Stored(), ox, oy);
    }
    g_statistics.pixels_written += static_cast<std::uint64_t>(area.Right - area.Left) *
                                   static_cast<std::uint64_t>(area.Bottom - area.Top);
    changed.push_back(area);
    return;
  }
  TPixels* ds = Stored();
  const TPixels* ss = source.Stored();
  if (ds == nullptr || ds->bits == nullptr || ss == nullptr) return;
  if (ss->bits != nullptr) {
    CopyArea(ds, area, ss, ox, oy, changed);
    return;
  }
  // Pixels the server alone keeps, read back.
  const screen::Picture* held = source.ReadSource(from);
  const std::int32_t w = area.Right - area.Left, h = area.Bottom - area.Top;
  std::vector<std::uint32_t> read(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  if (held == nullptr || !held->Read(from, read.data())) return;
  const TPixels got{read.data(), w, h, w};
  CopyArea(ds, area, &got, area.Left, area.Top, changed);
}

void TCanvas::PixelsReplaced() {
  log_->Forget();
}

bool TCanvas::Copy(std::int64_t dx, std::int64_t dy, const TCanvas& source, std::int64_t sx,
                   std::int64_t sy, std::int64_t w, std::int64_t h) {
  TPixels* ds = Stored();
  const TPixels* ss = source.Stored();
  if (ds == nullptr || ss == nullptr) return false;
  SettleReaders();
  log_->Track(ds);
  source.log_->Track(ss);
  TRect area;
  std::int64_t ox = 0, oy = 0;
  if (!Place(*this, dx, dy, source, sx, sy, w, h, &area, &ox, &oy)) return true;
  std::vector<TRect>& changed = log_->changed;
  const std::size_t before = changed.size();
  Transfer(area, source, ox, oy, changed);
  for (std::size_t i = before; i < changed.size(); ++i) log_->Add(changed[i]);
  return true;
}

void TCanvas::Draw(std::int32_t x, std::int32_t y, const TBitmap* source) {
  if (source == nullptr || source->Empty()) return;
  const TCanvas* src = source->Canvas();
  if (log_->notes && src != this) {
    CopyOrNote(x, y, *src, 0, 0, source->Width(), source->Height());
    return;
  }
  src->Settle();
  Settle();
  ChangeLog& mine = *log_;
  const ChangeLog& theirs = *src->log_;
  mine.changed.clear();
  // Drawing the same bitmap at the same place as last time: only the areas either side changed
  // since can differ. Both lists are in surface pixels of the side that changed them.
  const ChangeLog::LastDraw& last = mine.last_draw;
  std::vector<TRect>& since = mine.since;
  since.clear();
  bool again = src != this && last.source == src && last.x == x && last.y == y &&
               last.w == source->Width() && last.h == source->Height() &&
               last.source_generation == theirs.generation && last.generation == mine.generation &&
               src->Stored() == theirs.surface && Stored() == mine.surface &&
               theirs.ChangedSince(last.source_count, since);
  const std::size_t theirs_count = since.size();
  again = again && mine.ChangedSince(last.count, since);
  if (!again) {
    if (!Copy(x, y, *src, 0, 0, source->Width(), source->Height())) return;
  } else {
    // Both lists become rectangles of the source bitmap (canvas coordinates).
    const TRect db = Bounds(), sb = src->Bounds();
    for (std::size_t i = 0; i < since.size(); ++i) {
      TRect& r = since[i];
      r = i < theirs_count ? Shifted(r, -sb.Left, -sb.Top)
                           : Shifted(r, -std::int64_t{db.Left} - x, -std::int64_t{db.Top} - y);
    }
    std::sort(since.begin(), since.end(), [](const TRect& a, const TRect& b) {
      return std::tie(a.Top, a.Left, a.Bottom, a.Right) <
             std::tie(b.Top, b.Left, b.Bottom, b.Right);
    });
    since.erase(std::unique(since.begin(), since.end()), since.end());
    for (const TRect& r : since) {
      Copy(std::int64_t{x} + r.Left, std::int64_t{y} + r.Top, *src, r.Left, r.Top,
           std::int64_t{r.Right} - r.Left, std::int64_t{r.Bottom} - r.Top);
    }
  }
  if (src != this) {
    mine.last_draw =
        ChangeLog::LastDraw{src, theirs.generation, theirs.count,    mine.generation, mine.count, x,
                            y,   source->Width(),   source->Height()};
  }
  if (!mine.changed.empty()) Changed(mine.changed);
}

void TCanvas::CopyRect(const TRect& dest, const TCanvas* canvas, const TRect& src) {
  std::int64_t dw = std::int64_t{dest.Right} - dest.Left, dh = std::int64_t{dest.Bottom} - dest.Top;
  std::int64_t sw = std::int64_t{src.Right} - src.Left, sh = std::int64_t{src.Bottom} - src.Top;
  if (dw != sw || dh != sh) throw Exception("CopyRect cannot scale: the rectangles differ in size");
  if (canvas == nullptr) return;
  CopyOrNote(dest.Left, dest.Top, *canvas, src.Left, src.Top, dw, dh);
}

TColor TCanvas::Pixel(std::int32_t x, std::int32_t y) const {
  Settle();
  TPixels* s = Stored();
  if (s == nullptr) return 0;
  TRect b = Bounds();
  std::int64_t sx = std::int64_t{x} + b.Left, sy = std::int64_t{y} + b.Top;
  if (sx < b.Left || sx >= b.Right || sy < b.Top || sy >= b.Bottom) return 0;
  std::uint32_t v = 0;
  if (s->bits != nullptr) {
    v = s->Row(static_cast<std::int32_t>(sy))[sx];
  } else if (!KnownPixel(sx, sy, &v)) {
    const TRect one{static_cast<std::int32_t>(sx), static_cast<std::int32_t>(sy),
                    static_cast<std::int32_t>(sx + 1), static_cast<std::int32_t>(sy + 1)};
    const screen::Picture* held = ReadSource(one);
    if (held == nullptr || !held->Read(one, &v)) return 0;
  }
  return (v >> 16 & 0xFF) | (v & 0xFF00) | (v & 0xFF) << 16;
}

// A bitmap's pixels live in one of three ways:
//   in memory alone: no server pictures (no display, or the off-screen screen);
//   in memory and in a picture of the server's, sent there by rows as copies need them (a loaded
//     file); once every row has gone the memory goes;
//   in the picture alone (a made bitmap, and any bitmap drawn on): the server's copy is the only
//     one.
// A loaded file that differs from another loaded one of its size in a few rows only (an overlay
// drawn in register with its base) keeps, instead, the spans of the rows where it differs, and
// its picture starts as a copy of the other's in the server.
class TBitmap::BitmapCanvas : public TCanvas {
 public:
  BitmapCanvas() { NoteCopies(); }
  ~BitmapCanvas() override {
    Detach();
    BeforeChange();
    std::erase(Loaded(), this);
  }
  BitmapCanvas(const BitmapCanvas&) = delete;
  BitmapCanvas& operator=(const BitmapCanvas&) = delete;
  TPixels* Surface() const override {
    Settle();
    const_cast<BitmapCanvas*>(this)->InMemory();
    return Stored();
  }
  TPixels* Stored() const override {
    if (buffer.memory) return &buffer.pixels;
    if (picture) return &shape;
    return nullptr;
  }
  screen::Picture* WriteTarget(bool all) override {
    if (!picture) return nullptr;
    BeforeChange();
    if (all) {
      InServerAlone();
    } else {
      SendAll();
    }
    return picture.get();
  }
  bool KnownPixel(std::int64_t x, std::int64_t y, std::uint32_t* rgb) const override {
    if (base_ == nullptr || !base_->buffer.memory) return false;
    const Differing& d = differing_[static_cast<std::size_t>(y)];
    *rgb = x >= d.left && x < d.right ? spans_[d.at + static_cast<std::size_t>(x - d.left)]
                                      : base_->buffer.pixels.Row(static_cast<std::int32_t>(y))[x];
    return true;
  }
  const screen::Picture* ReadSource(const TRect& area) const override {
    if (!picture) return nullptr;
    const_cast<BitmapCanvas*>(this)->Send(area);
    return picture.get();
  }
  using TCanvas::Detach;

  // Makes the bitmap w x h: what fits is kept, the rest white.
  void Resize(std::int32_t w, std::int32_t h);
  // Takes decoded pixels.
  void Take(bmp::PixelBuffer pixels, std::int32_t w, std::int32_t h);

  mutable Buffer buffer;  // in memory: all the pixels, or those not yet sent
  std::unique_ptr<screen::Picture> picture;
  mutable TPixels shape;  // the size, with no pixels: Stored() of a bitmap in the server alone
  std::int32_t width = 0, height = 0;

 private:
  struct Sent {
    std::int32_t left = 0, right = 0;  // the columns of a row the picture holds
  };
  struct Differing {
    std::int32_t left = 0, right = 0;  // the columns where the row differs from the base's
    std::size_t at = 0;                // where its pixels start in `spans`
    bool sent = false;
  };
  std::vector<Sent> sent_;  // rows sent so far, while `buffer` holds pixels not yet sent
  const BitmapCanvas* base_ = nullptr;  // kept as this one's pixels and `differing_`
  bool based_ = false;                  // the picture holds a copy of the base's
  std::vector<Differing> differing_;
  std::vector<std::uint32_t> spans_;
  std::size_t left_to_send_ = 0;  // rows or spans not yet sent
  bool loaded_ = false;           // from a file: may be the base of another loaded one

  // The memory copy is all the pixels again, and every row is to be sent anew.
  void InMemory();
  // Memory is the truth and nothing of it has been sent yet.
  void NoneSent();

  // Loaded bitmaps with their pixels in memory, and those kept as the spans over another.
  static std::vector<const BitmapCanvas*>& Loaded() {
    thread_local std::vector<const BitmapCanvas*> loaded;
    return loaded;
  }
  static std::unique_ptr<screen::Picture> NewPicture(std::int32_t w, std::int32_t h) {
    screen::Screen* s = screen::Current();
    if (s == nullptr || w <= 0 || h <= 0) return nullptr;
    return s->CreatePicture(w, h);
  }
  // Sends the rows of `area` the picture lacks.
  void Send(const TRect& area);
  void SendAll() { Send(TRect{0, 0, width, height}); }
  // Bitmaps kept as spans over this one get their own pixels first: this one's are to change.
  void BeforeChange();
  // The memory copy is no longer needed: the picture holds every pixel.
  void InServerAlone();
  // Keeps the pixels of `decoded` as spans over `base` when few rows differ; false otherwise.
  bool KeepAsSpans(const TPixels& decoded, const BitmapCanvas& base);
};

void TBitmap::BitmapCanvas::NoneSent() {
  sent_.assign(static_cast<std::size_t>(height), Sent{});
  left_to_send_ = static_cast<std::size_t>(height);
  if (std::find(Loaded().begin(), Loaded().end(), this) == Loaded().end()) Loaded().push_back(this);
}

void TBitmap::BitmapCanvas::InMemory() {
  if (!picture) return;
  BeforeChange();
  if (buffer.memory && base_ == nullptr) {
    NoneSent();  // the caller may write any row
    return;
  }
  Buffer memory = NewBuffer(width, height);
  if (base_ != nullptr && base_->buffer.memory) {
    for (std::int32_t y = 0; y < height; ++y) {
      std::uint32_t* row = memory.pixels.Row(y);
      std::memcpy(row, base_->buffer.pixels.Row(y), static_cast<std::size_t>(width) * 4);
      const Differing& d = differing_[static_cast<std::size_t>(y)];
      std::copy(spans_.data() + d.at, spans_.data() + d.at + (d.right - d.left), row + d.left);
    }
  } else {
    SendAll();
    if (!picture->Read(TRect{0, 0, width, height}, memory.pixels.bits)) {
      std::fill(
          memory.pixels.bits,
          memory.pixels.bits + static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
          0x00FFFFFFu);
    }
  }
  InServerAlone();
  buffer = std::move(memory);
  NoneSent();
}

void TBitmap::BitmapCanvas::InServerAlone() {
  buffer = Buffer{};
  sent_.clear();
  sent_.shrink_to_fit();
  differing_.clear();
  differing_.shrink_to_fit();
  spans_.clear();
  spans_.shrink_to_fit();
  base_ = nullptr;
  based_ = false;
  left_to_send_ = 0;
  std::erase(Loaded(), this);
}

void TBitmap::BitmapCanvas::BeforeChange() {
  for (std::size_t i = 0; i < Loaded().size();) {
    auto* other = const_cast<BitmapCanvas*>(Loaded()[i]);
    if (other->base_ != this || other == this) {
      ++i;
      continue;
    }
    other->SendAll();  // leaves the list
    i = 0;
  }
}

void TBitmap::BitmapCanvas::Send(const TRect& wanted) {
  if (!picture || left_to_send_ == 0) return;
  const TRect a = Intersection(wanted, TRect{0, 0, width, height});
  if (a.Right == a.Left) return;
  if (base_ != nullptr) {
    if (!based_) {
      const_cast<BitmapCanvas*>(base_)->SendAll();
      picture->Copy(TRect{0, 0, width, height}, *base_->picture, 0, 0);
      based_ = true;
    }
    for (std::int32_t y = a.Top; y < a.Bottom; ++y) {
      Differing& d = differing_[static_cast<std::size_t>(y)];
      if (d.sent) continue;
      d.sent = true;
      --left_to_send_;
      if (d.right == d.left) continue;
      const TPixels row{spans_.data() + d.at, d.right - d.left, 1, d.right - d.left};
      picture->Put(TRect{d.left, y, d.right, y + 1}, row, d.left, y);
    }
  } else {
    // Each row's part still to send, gathered into rectangles of rows that need the same.
    std::int32_t run_top = -1, run_left = 0, run_right = 0;
    auto flush = [&](std::int32_t bottom) {
      if (run_top >= 0) {
        picture->Put(TRect{run_left, run_top, run_right, bottom}, buffer.pixels, 0, 0);
      }
      run_top = -1;
    };
    for (std::int32_t y = a.Top; y < a.Bottom; ++y) {
      Sent& row = sent_[static_cast<std::size_t>(y)];
      std::int32_t l = a.Left, r = a.Right;  // to send
      if (row.right > row.left) {
        // One span a row: what joins the one sent to the area, both sides.
        l = std::min(l, row.left);
        r = std::max(r, row.right);
        if (l == row.left && r == row.right) {
          flush(y);
          continue;
        }
        // Only one side is new when the area reaches into the span already sent.
        // One side new: only that side goes; both sides new: the whole row around the span.
        if (l == row.left) {
          l = row.right;
        } else if (r == row.right) {
          r = row.left;
        }
      }
      if (run_top >= 0 && (l != run_left || r != run_right)) flush(y);
      if (run_top < 0) {
        run_top = y;
        run_left = l;
        run_right = r;
      }
      const bool was_whole = row.left == 0 && row.right == width;
      row.left = row.right > row.left ? std::min(row.left, l) : l;
      row.right = std::max(row.right, r);
      if (!was_whole && row.left == 0 && row.right == width) --left_to_send_;
    }
    flush(a.Bottom);
  }
  if (left_to_send_ == 0) InServerAlone();
}

bool TBitmap::BitmapCanvas::KeepAsSpans(const TPixels& decoded, const BitmapCanvas& base) {
  std::vector<Differing> differing(static_cast<std::size_t>(height));
  std::size_t total = 0;
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint32_t* mine = decoded.Row(y);
    const std::uint32_t* theirs = base.buffer.pixels.Row(y);
    std::int32_t l = 0, r = width;
    while (l < r && mine[l] == theirs[l]) ++l;
    while (r > l && mine[r - 1] == theirs[r - 1]) --r;
    differing[static_cast<std::size_t>(y)] = Differing{l, r, total, false};
    total += static_cast<std::size_t>(r - l);
  }
  // Worth it while the spans take at most a quarter of the picture.
  if (total > static_cast<std::size_t>(width) * static_cast<std::size_t>(height) / 4) return false;
  spans_.resize(total);
  for (std::int32_t y = 0; y < height; ++y) {
    const Differing& d = differing[static_cast<std::size_t>(y)];
    std::copy(decoded.Row(y) + d.left, decoded.Row(y) + d.right, spans_.data() + d.at);
  }
  differing_ = std::move(differing);
  base_ = &base;
  based_ = false;
  left_to_send_ = static_cast<std::size_t>(height);
  return true;
}

void TBitmap::BitmapCanvas::Take(bmp::PixelBuffer pixels, std::int32_t w, std::int32_t h) {
  BeforeChange();
  InServerAlone();
  picture = NewPicture(w, h);
  loaded_ = true;
  width = w;
  height = h;
  shape = TPixels{nullptr, w, h, w};
  const TPixels decoded{pixels.get(), w, h, w};
  if (picture) {
    for (const BitmapCanvas* other : Loaded()) {
      if (other->loaded_ && other->base_ == nullptr && other->buffer.memory && other->width == w &&
          other->height == h && KeepAsSpans(decoded, *other)) {
        Loaded().push_back(this);
        return;  // the decoded pixels go
      }
    }
    buffer.memory = std::move(pixels);
    buffer.pixels = decoded;
    NoneSent();
    return;
  }
  buffer.memory = std::move(pixels);
  buffer.pixels = decoded;
}

void TBitmap::BitmapCanvas::Resize(std::int32_t w, std::int32_t h) {
  if (w < 0 || h < 0 || w > kMaxBitmapSide || h > kMaxBitmapSide ||
      std::int64_t{w} * h > kMaxBitmapPixels) {
    throw Exception("bitmap size " + std::to_string(w) + " x " + std::to_string(h) +
                    " out of range");
  }
  // Made in memory; sent to the server, if there is one, as copies need it.
  InMemory();
  Buffer next;
  if (w > 0 && h > 0) {
    next = NewBuffer(w, h);
    const bool kept = buffer.memory != nullptr;
    const std::int32_t keep_w = kept ? std::min(w, buffer.pixels.width) : 0;
    const std::int32_t keep_h = kept ? std::min(h, buffer.pixels.height) : 0;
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
  InServerAlone();
  loaded_ = false;
  buffer = std::move(next);
  width = w;
  height = h;
  shape = TPixels{nullptr, w, h, w};
  picture = NewPicture(w, h);
  if (picture) NoneSent();
}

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

void TBitmap::SetWidth(std::int32_t width) {
  if (width == canvas_->width) return;
  canvas_->Detach();
  canvas_->Resize(width, canvas_->height);
  canvas_->PixelsReplaced();
}

void TBitmap::SetHeight(std::int32_t height) {
  if (height == canvas_->height) return;
  canvas_->Detach();
  canvas_->Resize(canvas_->width, height);
  canvas_->PixelsReplaced();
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
    canvas_->Detach();
    canvas_->Resize(0, 0);
    canvas_->PixelsReplaced();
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
  canvas_->Detach();
  canvas_->Take(std::move(image.pixels), image.width, image.height);
  canvas_->PixelsReplaced();
}

}  // namespace vcl
