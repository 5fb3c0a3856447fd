// The window room with no display: windows are images in memory and events come from Post.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/vcl/screen_backends.h"

namespace vcl::screen {

namespace {

constexpr std::int32_t kWidth = 1024, kHeight = 768;

class MemoryWindow final : public Window {
 public:
  MemoryWindow(std::uint32_t id, const WindowSpec& wanted) : id_(id) {
    const std::int32_t w = std::max(1, wanted.width), h = std::max(1, wanted.height);
    std::int32_t x = wanted.x, y = wanted.y;
    if (wanted.centred) {
      x = (kWidth - w) / 2;
      y = (kHeight - h) / 2;
    }
    placement_ = TRect{x, y, x + w, y + h};
    memory_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h),
                   wanted.background & 0xFFFFFF);
    pixels_ = TPixels{memory_.data(), w, h, w};
  }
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
};

// Post may come from any thread (a test ending a loop from outside); it wakes Wait.
class MemoryScreen final : public Screen {
 public:
  MemoryScreen() : posted_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~MemoryScreen() override { ::close(posted_); }
  std::unique_ptr<Window> CreateWindow(const WindowSpec& wanted) override {
    return std::make_unique<MemoryWindow>(++last_id_, wanted);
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
      std::lock_guard lock(mutex_);
      if (!events_.empty()) return;
    }
    pollfd p[2] = {{posted_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
    std::uint64_t count;
    (void)!::read(posted_, &count, sizeof count);
  }
  bool Lost() const override { return false; }
  void ExpectAnswers(bool) override {}
  bool Silent() const override { return false; }
  void Post(const Event& event) override {
    {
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
  int posted_;
  std::uint32_t last_id_ = 0;
  std::mutex mutex_;
  std::deque<Event> events_;
};

}  // namespace

std::unique_ptr<Screen> OpenOffscreen() {
  return std::make_unique<MemoryScreen>();
}

}  // namespace vcl::screen
