// The panel end to end on a USB serial adapter: gurivo started for /dev/ttyUSB0 under Xvfb in the
// rig's ftdi guest, on QEMU's usb-serial (an FT232B) with the ftdi_sio driver, driven through X,
// watched on the wire and in its window, the adapter pulled and plugged back through QEMU's
// monitor (testing/uart). The program runs outside the sandbox on purpose: its port is the
// guest's emulated adapter, and the guest's console is on ttyS1.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/vcl/graphics.h"
#include "platform/win32/serial.h"
#include "src/port_label.h"
#include "testing/e2e/panel.h"
#include "testing/e2e/process.h"
#include "testing/e2e/x_client.h"
#include "testing/e2e/x_server.h"
#include "testing/uart/wire.h"

namespace {

namespace e2e = gurivo::e2e;
namespace panel = gurivo::e2e::panel;
using gurivo::uart::kGuestFtdi;
using gurivo::uart::Wire;
using namespace std::chrono_literals;

constexpr auto kLevels = 5s;   // lines are re-sent every frame (~100 ms); this only catches a hang
constexpr auto kReplug = 60s;  // the guest's USB enumeration under emulation, on a loaded host
constexpr char kTitle[] = "Horvanti GURIVO /dev/ttyUSB0";

struct Point {
  int x, y;
};
Point Centre(const e2e::Rect& r) {
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

bool Present() {
  return access(kGuestFtdi, F_OK) == 0;
}

// CPU time (user + system) of process `pid` so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The build's pictures with the adapter's name drawn where the panel shows the port, as the
// program draws it; written to a folder of their own, which is returned.
std::string NamedPictures(const std::string& folder) {
  vcl::TBitmap back, part;
  back.LoadFromFile(folder + "/back.bmp");
  part.LoadFromFile(folder + "/backpart.bmp");
  EXPECT_TRUE(Unit1::DrawPortName(back, part, Unit1::PanelPortName(kGuestFtdi)));
  std::string out = "/tmp/gurivo-named-pictures";
  std::filesystem::create_directories(out);
  for (auto [bitmap, name] : {std::pair{&back, "/back.bmp"}, std::pair{&part, "/backpart.bmp"}}) {
    e2e::Image image(bitmap->Width(), bitmap->Height());
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const vcl::TColor c = bitmap->Canvas()->Pixel(x, y);  // 0x00BBGGRR
        image.set(x, y, ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF));
      }
    }
    e2e::SaveBmp(image, out + name);
  }
  return out;
}

class AdapterPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wire_.Available());
    ASSERT_TRUE(gurivo::uart::WaitForPath(kGuestFtdi, kReplug)) << "no adapter";
    std::string why;
    x_ = e2e::XServer::Start(&why);
    ASSERT_TRUE(x_) << why;
    client_ = std::make_unique<e2e::XClient>(x_->display_name());
    const std::string binary = GURIVO_BINARY;
    const std::string folder = binary.substr(0, binary.rfind('/'));
    pictures_ = std::make_unique<e2e::PanelPictures>(NamedPictures(folder));
    // The program reads its pictures from its current folder: start it beside them.
    ASSERT_EQ(chdir(folder.c_str()), 0);
    e2e::SpawnOptions options;
    options.argv = {binary, kGuestFtdi};
    options.env = {"DISPLAY=" + x_->display_name(), "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin",
                   "HOME=/root"};
    options.stderr_path = "/tmp/gurivo.stderr";
    pid_ = e2e::Spawn(options);
    // Under emulation the window takes tens of seconds to appear.
    ASSERT_TRUE(Wire::WaitFor(
        [&] {
          const auto found = client_->WindowsTitled(kTitle);
          if (!found.empty()) window_ = found.front();
          return !found.empty();
        },
        90s))
        << "no window titled " << kTitle;
    Move({150, 20});
  }
  void TearDown() override {
    if (pid_ > 0) e2e::Stop(pid_, 5s);
    if (!Present()) PlugBack();
  }
  void Move(Point p) { client_->MovePointer(window_, p.x, p.y); }
  void ClickAt(Point p) {
    Move(p);
    client_->Click();
  }
  static bool PortFree() {
    const HANDLE h = CreateFileA(kGuestFtdi, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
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
    ASSERT_TRUE(Shows(pictures_->Open())) << "the window does not show " << kGuestFtdi
                                          << " open; the program said: " << ErrorOutput();
    EXPECT_FALSE(PortFree()) << "the open port must be held";
    EXPECT_TRUE(wire_.WaitLevels(false, false, kLevels));
  }
  bool Shows(const e2e::Image& frame, std::chrono::milliseconds timeout = 20s) {
    return Wire::WaitFor([&] { return client_->Capture(window_) == frame; }, timeout);
  }
  // QEMU takes the adapter back only once the guest has let go of the old one, so the plug is
  // tried again every few seconds. True once an adapter is there, under any name.
  void PlugBack() {
    const auto deadline = std::chrono::steady_clock::now() + kReplug;
    auto any = [] { return Present() || access("/dev/ttyUSB1", F_OK) == 0; };
    while (!any() && std::chrono::steady_clock::now() < deadline) {
      wire_.Monitor("device_add usb-serial,id=usbser0,chardev=u0");
      Wire::WaitFor(any, 3s);
    }
  }

  Wire wire_;
  std::unique_ptr<e2e::XServer> x_;
  std::unique_ptr<e2e::XClient> client_;
  std::unique_ptr<e2e::PanelPictures> pictures_;
  e2e::WindowId window_ = 0;
  pid_t pid_ = -1;
};

TEST_F(AdapterPanel, CommandsDriveTheLinesAndCloseDropsThemAndFreesThePort) {
  ASSERT_TRUE(PortFree()) << "nothing holds the adapter before OPEN";
  Open();
  const struct {
    const char* name;
    Point at;
    bool dtr, rts;
  } steps[] = {{"Up", Centre(panel::kUpArrow), true, true},
               {"Left", Centre(panel::kLeftArrow), true, false},
               {"Right", Centre(panel::kRightArrow), false, true},
               {"off the arrows (Stop)", {40, 60}, false, false},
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

TEST_F(AdapterPanel, ClosingTheWindowWhileDrivingDropsTheLines) {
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

// The adapter is pulled while Up drives it: the lamp blinks, the program does not spin. Plugged
// back in before anything is clicked, it returns under its own name, and CLOSE, OPEN and Left
// drive it.
TEST_F(AdapterPanel, PulledWhileDrivingThenPluggedBackCloseOpenAndLeftDriveIt) {
  Open();
  Move(Centre(panel::kUpArrow));
  ASSERT_TRUE(wire_.WaitLevels(true, true, kLevels));

  wire_.Monitor("device_del usbser0");
  ASSERT_TRUE(Wire::WaitFor([] { return !Present(); }, kReplug)) << wire_.MonitorLog();
  EXPECT_TRUE(Shows(pictures_->WithError(pictures_->Open({panel::kUpArrow}))))
      << "the failing Up command should show its arrow and the error lamp, no DTR lamp";
  const double cpu_before = CpuSeconds(pid_);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const double share = (CpuSeconds(pid_) - cpu_before) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("the program's CPU share while its adapter is gone: %.1f %%\n", share * 100);
  EXPECT_LT(share, 0.5) << "the program spins while its adapter is gone";

  PlugBack();
  ASSERT_TRUE(Present()) << "the adapter did not come back as " << kGuestFtdi
                         << (access("/dev/ttyUSB1", F_OK) == 0 ? " but as /dev/ttyUSB1" : "");
  Move({40, 60});
  ClickAt(Centre(panel::kCloseButton));
  ASSERT_TRUE(Wire::WaitFor(&PortFree, 20s)) << "the port is not free after CLOSE";
  Open();
  Move(Centre(panel::kLeftArrow));
  EXPECT_TRUE(wire_.WaitLevels(true, false, kLevels)) << "Left does not drive the new adapter";
}

}  // namespace
