// The port's name drawn on the panel's own pictures at start.
#include "src/port_label.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Pictures {
  vcl::TBitmap back, part;
  Pictures() {
    back.LoadFromFile(std::string(ART_DIR) + "/back.bmp");
    part.LoadFromFile(std::string(ART_DIR) + "/backpart.bmp");
  }
};

std::uint32_t At(vcl::TBitmap& b, int x, int y) {
  return b.Canvas()->Pixel(x, y);
}

bool InPlaces(int x, int y) {
  const vcl::TRect places[] = {{70, 87, 152, 103}, {27, 373, 153, 396}, {25, 443, 129, 456}};
  for (const auto& r : places) {
    if (x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom) return true;
  }
  return false;
}

TEST(PortLabelTest, NameIsDrawnOnlyInThePortsPlacesOfBothPictures) {
  Pictures art, drawn;
  ASSERT_TRUE(Unit1::DrawPortName(drawn.back, drawn.part, "/dev/ttyUSB0"));
  int changed_back = 0, changed_part = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 300; ++x) {
      const bool b = At(art.back, x, y) != At(drawn.back, x, y);
      const bool p = At(art.part, x, y) != At(drawn.part, x, y);
      if (!InPlaces(x, y)) {
        ASSERT_FALSE(b || p) << "changed outside the port's places at " << x << "," << y;
      }
      changed_back += b;
      changed_part += p;
    }
  }
  EXPECT_GT(changed_back, 300);
  EXPECT_GT(changed_part, 300);
}

// The run-time drawing of the art's own name against the art as the renderer drew it: the same
// to the eye (a few levels on average, where the glyphs fall a fraction of a pixel apart).
TEST(PortLabelTest, ArtsOwnNameDrawnAtRunTimeLooksAsTheRendererDrewIt) {
  Pictures art, drawn;
  ASSERT_TRUE(Unit1::DrawPortName(drawn.back, drawn.part, "COM1"));
  for (auto [a, d] : {std::pair{&art.back, &drawn.back}, std::pair{&art.part, &drawn.part}}) {
    long total = 0, pixels = 0;
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 300; ++x) {
        if (!InPlaces(x, y)) continue;
        const std::uint32_t p = At(*a, x, y), q = At(*d, x, y);
        for (int s = 0; s <= 16; s += 8) {
          total += std::abs(static_cast<int>((p >> s) & 0xFF) - static_cast<int>((q >> s) & 0xFF));
        }
        ++pixels;
      }
    }
    EXPECT_LT(static_cast<double>(total) / (3.0 * pixels), 3.0);
  }
}

TEST(PortLabelTest, PicturesOfOnesOwnAreLeftAlone) {
  Pictures drawn;
  vcl::TBitmap plain;
  plain.SetHeight(480);
  plain.SetWidth(300);  // white
  EXPECT_FALSE(Unit1::DrawPortName(plain, drawn.part, "/dev/ttyUSB0"));
  EXPECT_EQ(At(plain, 100, 95), 0x00FFFFFFu);
  Pictures art;
  for (int x = 25; x < 129; ++x) ASSERT_EQ(At(art.part, x, 450), At(drawn.part, x, 450));
}

TEST(PortLabelTest, LongNamesShrinkThenLoseTheirMiddleWithinTheirPlaces) {
  Pictures art, drawn;
  ASSERT_TRUE(Unit1::DrawPortName(drawn.back, drawn.part,
                                  "rfc2217://a-rather-long-host-name.example.org:20001"));
  // Nothing of the name spills out of its places (checked above for every pixel); the name well
  // is drawn on from near its start to near its end.
  int first = 300, last = -1;
  for (int x = 27; x < 153; ++x) {
    for (int y = 373; y < 396; ++y) {
      if (At(art.back, x, y) != At(drawn.back, x, y)) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
  }
  EXPECT_LE(first, 37);
  EXPECT_GE(last, 130);
  EXPECT_LE(last, 148);
}

TEST(PortLabelTest, StableNamesShowTheirDevicePart) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
       "FTDI_FT232R_USB_UART_A50285BI"},
      {"/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735-if00",
       "Arduino__www.arduino.cc__0043_75735"},
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "usb-0:2:1.0"},
      {"/dev/serial/by-path/platform-3f980000.usb-usb-0:1.3:1.0-port0",
       "platform-3f980000.usb-usb-0:1.3:1.0"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"COM3", "COM3"},
      {"/dev/serial/by-id/", "/dev/serial/by-id/"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(Unit1::PanelPortName(name), shown) << name;
}

}  // namespace
