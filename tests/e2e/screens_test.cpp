// The panel on the screens users have beyond a local 24-bit one: other depths and pixel orders,
// monitors side by side, a window manager's frame, and a display reached over a network link.
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "testing/e2e/relay.h"
#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

// Whether `actual` shows `expected` as well as channels of `bits` can: each channel within one
// step of its exact value at that precision (so truncating and rounding both pass); channels wider
// than 8 bits within one step of 8 bits, as the capture holds them.
::testing::AssertionResult SameAtPrecision(const Image& expected, const Image& actual,
                                           XClient::Channels bits) {
  if (expected.width() != actual.width() || expected.height() != actual.height())
    return ::testing::AssertionFailure()
           << "sizes differ: " << actual.width() << "x" << actual.height();
  const int shifts[3] = {16, 8, 0};
  const int widths[3] = {bits.red, bits.green, bits.blue};
  long wrong = 0;
  std::ostringstream first;
  for (int y = 0; y < expected.height(); ++y)
    for (int x = 0; x < expected.width(); ++x)
      for (int c = 0; c < 3; ++c) {
        if (widths[c] <= 0) return ::testing::AssertionFailure() << "the visual has no channel";
        // The capture holds 8 bits a channel, rounded down from wider ones.
        const int precision = std::min(widths[c], 8);
        const double max = double((1 << precision) - 1);
        const double want = double((expected.at(x, y) >> shifts[c]) & 0xFF) * max / 255.0;
        const double got = std::round(double((actual.at(x, y) >> shifts[c]) & 0xFF) * max / 255.0);
        if (std::abs(got - want) >= (widths[c] > 8 ? 1.5 : 1.0)) {
          if (wrong++ == 0)
            first << std::hex << "first at (" << std::dec << x << ", " << y << "): expected 0x"
                  << std::hex << expected.at(x, y) << ", shown 0x" << actual.at(x, y);
          break;
        }
      }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " pixels differ, " << first.str();
}

// Red and blue exchanged: what a screen with the other channel order shows when nobody converts.
Image Swapped(const Image& image) {
  Image out(image.width(), image.height());
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const std::uint32_t p = image.at(x, y);
      out.set(x, y, (p & 0xFF) << 16 | (p & 0xFF00) | (p >> 16 & 0xFF));
    }
  return out;
}

class ScreenTest : public PanelTest {
 protected:
  // Waits until the window shows `expected` at its visual's precision.
  ::testing::AssertionResult ShowsInItsColours(const Image& expected) {
    const XClient::Channels bits = x_->ChannelBits(window_);
    Image actual;
    ::testing::AssertionResult same = ::testing::AssertionFailure();
    if (WaitUntil([&] {
          return bool(same = SameAtPrecision(expected, actual = x_->Capture(window_), bits));
        }))
      return same;
    folder_.Keep();
    SaveBmp(actual, folder_ / "actual.bmp");
    SaveBmp(expected, folder_ / "expected.bmp");
    if (SameAtPrecision(Swapped(expected), actual, bits)) same << "; red and blue are swapped";
    return same << " (" << bits.red << "/" << bits.green << "/" << bits.blue
                << " bits; pictures in " << folder_.path() << ")";
  }
};

struct ScreenKind {
  const char* name;
  int depth;
  const char* pixel_format;  // "": Xvfb; else Xvnc with this framebuffer format
};
void PrintTo(const ScreenKind& k, std::ostream* out) {
  *out << k.name;
}

class PanelOnScreen : public ScreenTest, public ::testing::WithParamInterface<ScreenKind> {
 protected:
  XServerOptions ServerOptions() const override {
    XServerOptions options;
    options.depth = GetParam().depth;
    options.pixel_format = GetParam().pixel_format;
    return options;
  }
};

// The closed panel, then the red error lamp that a failed open lights (no port here), each in
// the panel's own colours as far as the screen's channels hold them. An 8-bit screen has a
// 3-3-2 TrueColor visual beside its colormapped root, which the panel takes.
TEST_P(PanelOnScreen, ShowsThePanelAndTheErrorLampInTheirColours) {
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(ShowsInItsColours(pictures_->Closed()));
  ClickAt(panel::kOnOpen);
  EXPECT_TRUE(ShowsInItsColours(pictures_->WithError(pictures_->Closed())))
      << "the error lamp did not light in red";
  const auto status = Terminate();
  if (!status) FAIL() << "gurivo did not end";
  EXPECT_EQ(*status, 0) << Describe(*status);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PanelOnScreen,
    ::testing::Values(ScreenKind{"Depth8", 8, ""}, ScreenKind{"Depth16", 16, ""},
                      ScreenKind{"Depth15", 15, ""}, ScreenKind{"Depth30", 30, ""},
                      ScreenKind{"VncBgr888", 24, "bgr888"}, ScreenKind{"VncRgb565", 16, "rgb565"},
                      ScreenKind{"VncBgr565", 16, "bgr565"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the panel opens on a desktop of monitors side by side.
struct Layout {
  const char* name;
  int width, height;  // the root window
  std::vector<Monitor> monitors;
  panel::Point pointer;  // where the pointer rests on the root when gurivo starts
  int expected;          // the monitor the panel must be centred on
  bool framed;           // under a window manager that frames windows
};
void PrintTo(const Layout& l, std::ostream* out) {
  *out << l.name;
}

// A wide monitor on the left and a smaller one on the right, their tops level.
const std::vector<Monitor> kTwo = {{0, 0, 1280, 1024, false}, {1280, 0, 1024, 768, false}};
std::vector<Monitor> WithPrimary(std::vector<Monitor> monitors, std::size_t primary) {
  monitors[primary].primary = true;
  return monitors;
}

class PanelOnMonitors : public PanelTest, public ::testing::WithParamInterface<Layout> {
 protected:
  XServerOptions ServerOptions() const override {
    XServerOptions options;
    options.width = GetParam().width;
    options.height = GetParam().height;
    return options;
  }
};

// Centred on the primary monitor, else on the one holding the pointer; with a frame, the frame
// is what is centred. Never across the seam.
TEST_P(PanelOnMonitors, OpensCentredOnOneMonitor) {
  const Layout& l = GetParam();
  std::string why;
  if (l.monitors.size() > 1 && !server_->SetMonitors(l.monitors, &why)) GTEST_SKIP() << why;
  if (l.framed && !server_->StartWindowManager(&why)) GTEST_SKIP() << why;
  x_->MovePointer(x_->Root(), l.pointer.x, l.pointer.y);
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start());
  const Monitor& m = l.monitors[std::size_t(l.expected)];

  Geometry outer;
  const bool centred = WaitUntil([&] {
    outer = l.framed ? x_->FrameGeometry(window_) : x_->GetGeometry(window_);
    return std::abs(outer.x - (m.x + (m.width - outer.width) / 2)) <= 1 &&
           std::abs(outer.y - (m.y + (m.height - outer.height) / 2)) <= 1;
  });
  EXPECT_TRUE(centred) << (l.framed ? "the frame" : "the window") << " is " << outer.width << "x"
                       << outer.height << " at " << outer.x << "," << outer.y
                       << "; centred on the monitor at " << m.x << "," << m.y << " (" << m.width
                       << "x" << m.height << ") it would be at "
                       << m.x + (m.width - outer.width) / 2 << ","
                       << m.y + (m.height - outer.height) / 2;
  if (l.framed) {
    const Geometry inner = x_->GetGeometry(window_);
    EXPECT_GT(outer.height, inner.height) << "the window manager drew no frame";
  }
  EXPECT_TRUE(Shows(pictures_->Closed()));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PanelOnMonitors,
    ::testing::Values(
        Layout{"PrimaryOnTheRight", 2304, 1024, WithPrimary(kTwo, 1), {100, 100}, 1, false},
        Layout{"PrimaryOnTheLeft", 2304, 1024, WithPrimary(kTwo, 0), {1500, 100}, 0, false},
        Layout{"NoPrimaryPointerOnTheRight", 2304, 1024, kTwo, {1500, 300}, 1, false},
        Layout{"NoPrimaryPointerOnTheLeft", 2304, 1024, kTwo, {300, 300}, 0, false},
        Layout{"OneScreenFramed", 1024, 768, {{0, 0, 1024, 768, true}}, {10, 10}, 0, true},
        Layout{"PrimaryOnTheRightFramed", 2304, 1024, WithPrimary(kTwo, 1), {100, 100}, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A display reached over a network link: what the panel costs the link to start.
class RemoteDisplay : public ScreenTest {
 protected:
  std::string ProgramDisplay() const override { return relay_->display_name(); }
  std::unique_ptr<Relay> relay_;
};

// Every pixel of the 300 x 480 panel goes over the link once: its 4-byte pixels, 576,000 bytes,
// and little else, not a whole picture for each of the window's first paints.
TEST_F(RemoteDisplay, StartSendsEachPixelOnce) {
  std::string why;
  relay_ = Relay::Start(server_->display_name(), 0, &why);
  if (!relay_) GTEST_SKIP() << why;
  CopyPictures();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Shows(pictures_->Closed()));
  // Until the link has been quiet for a second: the start is over.
  std::int64_t sent = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::int64_t before = relay_->to_server();
        std::this_thread::sleep_for(1s);
        sent = relay_->to_server();
        return sent == before;
      },
      kPatience, 0ms));
  constexpr std::int64_t kPanelBytes = std::int64_t{panel::kWidth} * panel::kHeight * 4;
  EXPECT_LT(sent, kPanelBytes * 13 / 10)
      << "the start sent " << sent << " bytes for a panel of " << kPanelBytes;
  RecordProperty("start_bytes", std::to_string(sent));
  const auto status = Terminate();
  if (!status) FAIL() << "gurivo did not end";
  EXPECT_EQ(*status, 0) << Describe(*status);
}

}  // namespace
}  // namespace gurivo::e2e
