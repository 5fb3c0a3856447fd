// The panel end to end on a real serial driver: the built gurivo under Xvfb in the rig's guest,
// on the guest's COM1 (a 16550A on the Linux 8250 driver), driven through X and watched on the
// wire from the host (testing/uart). Here the program runs outside the sandbox on purpose: its
// COM1 is the guest's emulated UART, and the guest's console is on ttyS1.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/serial.h"
#include "testing/e2e/panel.h"
#include "testing/e2e/process.h"
#include "testing/e2e/x_client.h"
#include "testing/e2e/x_server.h"
#include "testing/uart/wire.h"

namespace {

namespace e2e = gurivo::e2e;
namespace panel = gurivo::e2e::panel;
using gurivo::uart::Wire;
using namespace std::chrono_literals;

constexpr auto kLevels = 5s;  // lines are re-sent every frame (~100 ms); this only catches a hang

struct Point {
  int x, y;
};
Point Centre(const e2e::Rect& r) {
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wire_.Available());
    std::string why;
    x_ = e2e::XServer::Start(&why);
    ASSERT_TRUE(x_) << why;
    client_ = std::make_unique<e2e::XClient>(x_->display_name());
    const std::string binary = GURIVO_BINARY;
    const std::string folder = binary.substr(0, binary.rfind('/'));
    pictures_ = std::make_unique<e2e::PanelPictures>(folder);
    // The program reads its pictures from its current folder: start it beside them.
    ASSERT_EQ(chdir(folder.c_str()), 0);
    e2e::SpawnOptions options;
    options.argv = {binary};
    options.env = {"DISPLAY=" + x_->display_name(), "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin",
                   "HOME=/root"};
    options.stderr_path = "/tmp/gurivo.stderr";
    pid_ = e2e::Spawn(options);
    // Under emulation the window takes tens of seconds to appear.
    ASSERT_TRUE(Wire::WaitFor(
        [&] {
          const auto found = client_->WindowsTitled(panel::kTitle);
          if (!found.empty()) window_ = found.front();
          return !found.empty();
        },
        90s))
        << "no window titled " << panel::kTitle;
    Move({150, 20});
  }
  void TearDown() override {
    if (pid_ > 0) e2e::Stop(pid_, 5s);
  }
  void Move(Point p) { client_->MovePointer(window_, p.x, p.y); }
  void ClickAt(Point p) {
    Move(p);
    client_->Click();
  }
  static bool PortFree() {
    const HANDLE h =
        CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }
  // What the program said on stderr so far.
  static std::string ErrorOutput() {
    std::ifstream in("/tmp/gurivo.stderr");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Once the window shows the port closed, clicks OPEN and waits until it shows the port open,
  // then checks that the program holds it with both lines low. The port is not looked at
  // before: a look in the middle of the program's open (the open has raised the lines on the
  // wire, the lock is not yet taken) can take the lock first, and the program's open then fails
  // as held by another program.
  void Open() {
    ASSERT_TRUE(Shows(pictures_->Closed())) << "the window does not show the port closed";
    ClickAt(Centre(panel::kOpenButton));
    ASSERT_TRUE(Shows(pictures_->Open()))
        << "the window does not show COM1 open; the program said: " << ErrorOutput();
    EXPECT_FALSE(PortFree()) << "the open port must be held";
    EXPECT_TRUE(wire_.WaitLevels(false, false, kLevels));
  }
  bool Shows(const e2e::Image& frame, std::chrono::milliseconds timeout = 20s) {
    return Wire::WaitFor([&] { return client_->Capture(window_) == frame; }, timeout);
  }

  Wire wire_;
  std::unique_ptr<e2e::XServer> x_;
  std::unique_ptr<e2e::XClient> client_;
  std::unique_ptr<e2e::PanelPictures> pictures_;
  e2e::WindowId window_ = 0;
  pid_t pid_ = -1;
};

TEST_F(Panel, ArrowsDriveTheLinesAndCloseDropsThemAndFreesThePort) {
  ASSERT_TRUE(PortFree()) << "nothing holds COM1 before OPEN";
  Open();
  const struct {
    const char* name;
    Point at;
    bool dtr, rts;
  } steps[] = {{"Up", Centre(panel::kUpArrow), true, true},
               {"Left", Centre(panel::kLeftArrow), true, false},
               {"Right", Centre(panel::kRightArrow), false, true},
               {"off the arrows", {40, 60}, false, false},
               {"Up again", Centre(panel::kUpArrow), true, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Move(s.at);
    EXPECT_TRUE(wire_.WaitLevels(s.dtr, s.rts, kLevels));
  }
  ClickAt(Centre(panel::kCloseButton));
  EXPECT_TRUE(wire_.WaitLevels(false, false, kLevels));
  EXPECT_TRUE(Wire::WaitFor(&PortFree, 10s)) << "the port is free after CLOSE";
}

TEST_F(Panel, ClosingTheWindowWhileDrivingDropsTheLines) {
  Open();
  Move(Centre(panel::kUpArrow));
  ASSERT_TRUE(wire_.WaitLevels(true, true, kLevels));
  client_->RequestClose(window_);
  const auto status = e2e::WaitForExit(pid_, 20s);
  if (!status) FAIL() << "the program did not end";
  pid_ = -1;
  EXPECT_EQ(*status, 0) << e2e::Describe(*status);
  EXPECT_TRUE(wire_.WaitLevels(false, false, kLevels));
  EXPECT_TRUE(PortFree());
}

}  // namespace
