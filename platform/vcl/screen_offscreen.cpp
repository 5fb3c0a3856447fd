// The window room with no display: windows are images in memory and events come from Post.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/vcl/screen_backends.h"

namespace vcl::screen {

namespace {

// Stands in for a display by giving each window a pixel buffer and feeding the event loop from a
// queue. Post queues an event and signals an eventfd, Wait sleeps on that descriptor, and
// NextEvent takes events out in the order they were posted. When pictures are on, a window's
// picture draws straight into the window's own buffer, and puts, copies, fills and reads add to
// one process-wide set of counters.
constexpr std::int32_t kWidth = 1024, kHeight = 768;

// Shared by all pictures of all screens and not locked. Nothing here resets it, so a measurement
// is the difference between two readings.
PictureTraffic g_traffic;

// A picture "kept by the server" in memory: the pixels of a window's image, or its own.
class MemoryPicture final : public Picture {
 public:
  // `pixels_` points into `memory_`, so `memory_` must be declared first and never resized.
  MemoryPicture(std::int32_t w, std::int32_t h)
      : memory_(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0x00C0FFEE),
        pixels_{memory_.data(), w, h, w} {}
  // Borrows the pixels and leaves `memory_` empty; the owner of `shown` must outlive this picture.
  explicit MemoryPicture(TPixels shown) : pixels_(shown) {}
  // Target pixel (x, y) comes from source pixel (x - ox, y - oy). Only the target is clipped, so
  // the source must cover what remains: with Left = -5 and ox = -5, clipping moves Left to 0 and
  // reading starts at source column 5. A put clipped to nothing still counts as a request, with 0
  // pixels.
  void Put(const TRect& wanted, const TPixels& from, std::int64_t ox, std::int64_t oy) override {
    const TRect area = Inside(wanted);
    ++g_traffic.requests;
    g_traffic.pixels_put += static_cast<std::uint64_t>(Area(area));
    for (std::int32_t y = area.Top; y < area.Bottom; ++y) {
      const std::uint32_t* in = from.Row(static_cast<std::int32_t>(y - oy)) + (area.Left - ox);
      std::copy(in, in + (area.Right - area.Left), pixels_.Row(y) + area.Left);
    }
  }
  void Copy(const TRect& wanted, const Picture& from, std::int64_t ox, std::int64_t oy) override {
    const TRect area = Inside(wanted);
    ++g_traffic.requests;
    // The cast is unchecked: `from` must be a MemoryPicture.
    const TPixels& src = static_cast<const MemoryPicture&>(from).pixels_;
    const std::int32_t w = area.Right - area.Left;
    // Row order and memmove keep a copy within one picture right where the areas overlap.
    const bool bottom_up = src.bits == pixels_.bits && oy > 0;
    for (std::int32_t i = 0; i < area.Bottom - area.Top; ++i) {
      // With oy = 1 inside one picture, row 2 reads row 1; going top down, row 1 would already
      // have been overwritten with row 0.
      const std::int32_t y = bottom_up ? area.Bottom - 1 - i : area.Top + i;
      std::memmove(pixels_.Row(y) + area.Left,
                   src.Row(static_cast<std::int32_t>(y - oy)) + (area.Left - ox),
                   static_cast<std::size_t>(w) * 4);
    }
  }
  void Fill(const TRect& wanted, std::uint32_t rgb) override {
    const TRect area = Inside(wanted);
    ++g_traffic.requests;
    for (std::int32_t y = area.Top; y < area.Bottom; ++y) {
      std::fill(pixels_.Row(y) + area.Left, pixels_.Row(y) + area.Right, rgb & 0xFFFFFF);
    }
  }
  bool Read(const TRect& wanted, std::uint32_t* into) const override {
    const TRect area = Inside(wanted);
    ++g_traffic.reads;
    for (std::int32_t y = area.Top; y < area.Bottom; ++y) {
      // Rows are packed at the clipped width, without gaps, so `into` needs room for the clipped
      // area only.
      into = std::copy(pixels_.Row(y) + area.Left, pixels_.Row(y) + area.Right, into);
    }
    return true;
  }

 private:
  // The part of `r` inside the picture, as a server clips a request.
  TRect Inside(const TRect& r) const {
    const std::int32_t l = std::clamp(r.Left, 0, pixels_.width);
    const std::int32_t t = std::clamp(r.Top, 0, pixels_.height);
    // Using l and t as lower bounds keeps the result from being inverted: in a picture 100 wide,
    // Left 120 and Right 150 both become 100, an empty area.
    return TRect{l, t, std::clamp(r.Right, l, pixels_.width),
                 std::clamp(r.Bottom, t, pixels_.height)};
  }
  static std::int64_t Area(const TRect& r) {
    return std::int64_t{r.Right - r.Left} * (r.Bottom - r.Top);
  }
  std::vector<std::uint32_t> memory_;
  TPixels pixels_;
};

class MemoryWindow final : public Window {
 public:
  MemoryWindow(std::uint32_t id, const WindowSpec& wanted, bool kept_by_server) : id_(id) {
    const std::int32_t w = std::max(1, wanted.width), h = std::max(1, wanted.height);
    std::int32_t x = wanted.x, y = wanted.y;
    if (wanted.centred) {
      // A 200 x 100 window lands at (412, 334); one wider than the screen gets a negative x.
      x = (kWidth - w) / 2;
      y = (kHeight - h) / 2;
    }
    placement_ = TRect{x, y, x + w, y + h};
    memory_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h),
                   wanted.background & 0xFFFFFF);
    pixels_ = TPixels{memory_.data(), w, h, w};
    // Shares the window's pixels rather than copying them, so drawing on the picture shows in
    // Image() at once.
    if (kept_by_server) contents_ = std::make_unique<MemoryPicture>(pixels_);
  }
  Picture* Contents() override { return contents_.get(); }
  std::uint32_t Id() const override { return id_; }
  TPixels& Image() override { return pixels_; }
  void SetTitle(const std::string&) override {}
  void Show() override {}
  void Hide() override {}
  void Present(std::span<const TRect>) override {}
  TRect Placement() const override { return placement_; }

 private:
  std::uint32_t id_;
  std::vector<std::uint32_t> memory_;
  TPixels pixels_;
  TRect placement_;
  std::unique_ptr<MemoryPicture> contents_;  // drawn on in place of the image, which shows it
};

// Post may come from any thread (a test ending a loop from outside); it wakes Wait.
class MemoryScreen final : public Screen {
 public:
  explicit MemoryScreen(bool pictures)
      : pictures_(pictures), posted_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~MemoryScreen() override { ::close(posted_); }
  std::unique_ptr<Window> CreateWindow(const WindowSpec& wanted) override {
    return std::make_unique<MemoryWindow>(++last_id_, wanted, pictures_);
  }
  std::unique_ptr<Picture> CreatePicture(std::int32_t width, std::int32_t height) override {
    if (!pictures_) return nullptr;
    return std::make_unique<MemoryPicture>(std::max(1, width), std::max(1, height));
  }
  bool NextEvent(Event& out) override {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return false;
    out = events_.front();
    events_.pop_front();
    return true;
  }
  // Posted events always end the wait: tests post them from other threads.
  void Wait(int timeout_ms, int wake_fd, bool /*for_events*/) override {
    {
      // The lock is released before polling, or Post could not get in. An event posted in between
      // leaves the eventfd readable, so the poll returns at once.
      std::lock_guard lock(mutex_);
      if (!events_.empty()) return;
    }
    pollfd p[2] = {{posted_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
    // One read clears the count of all posts so far, and being non-blocking it returns even after
    // a timeout. A count left from events already taken can end a later wait early, with the queue
    // empty. `wake_fd` is left unread for the caller.
    std::uint64_t count;
    (void)!::read(posted_, &count, sizeof count);
  }
  bool Lost() const override { return false; }
  void ExpectAnswers(bool) override {}
  bool Silent() const override { return false; }
  void Post(const Event& event) override {
    {
      // Queued before the write below, so that a woken thread finds the event.
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    const std::uint64_t one = 1;
    (void)!::write(posted_, &one, sizeof one);
  }
  std::int32_t Width() const override { return kWidth; }
  std::int32_t Height() const override { return kHeight; }
  bool MessageBox(const std::string&, const std::string&, int) override { return false; }

 private:
  bool pictures_;
  int posted_;
  std::uint32_t last_id_ = 0;
  std::mutex mutex_;
  std::deque<Event> events_;
};

}  // namespace

std::unique_ptr<Screen> OpenOffscreen(bool pictures) {
  return std::make_unique<MemoryScreen>(pictures);
}

PictureTraffic& OffscreenTraffic() {
  return g_traffic;
}

}  // namespace vcl::screen
