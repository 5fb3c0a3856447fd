/*
 * Runs the control window in-process and reads its frames back pixel by pixel. SetUp resets the
 * panel's globals, installs a hand-set clock and an error-box recorder, and fills a scratch folder
 * with generated pictures; CreateWindow must follow before any helper that uses form_. Input
 * helpers call the window's event handlers directly, Frame moves the clock and runs the idle
 * handler, and Shown, Lit and LitRegions judge the result by which picture each pixel came from.
 */
#include "tests/panel/panel_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/win32/tick.h"

namespace panel_test {

// Static because the tick source is a lambda without captures and cannot reach a fixture object.
std::uint32_t PanelTest::now_ = 0;

// Blue is fixed at 0x20 here and at 0xE0 in LitColour, which tells the pictures apart; green and
// red hold y and x modulo 256. At (299, 479) green is 223 and red is 43.
vcl::TColor BaseColour(int x, int y) {
  return 0x200000u | static_cast<vcl::TColor>((y & 0xFF) << 8) | static_cast<vcl::TColor>(x & 0xFF);
}

vcl::TColor LitColour(int x, int y) {
  return 0xE00000u | static_cast<vcl::TColor>((y & 0xFF) << 8) | static_cast<vcl::TColor>(x & 0xFF);
}

void WriteBmp(const std::filesystem::path& path, int width, int height,
              vcl::TColor (*colour)(int, int)) {
  // Rows are padded to a multiple of four bytes: width 1 needs 3 and gets 4, width 300 needs
  // exactly 900.
  const int stride = (width * 3 + 3) & ~3;
  const std::uint32_t data_size = static_cast<std::uint32_t>(stride * height);
  std::vector<unsigned char> file(54 + data_size, 0);
  auto put32 = [&](size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<std::uint32_t>(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));  // bottom-up rows
  file[26] = 1;
  file[28] = 24;
  put32(34, data_size);
  for (int y = 0; y < height; ++y) {
    unsigned char* row = &file[54 + static_cast<size_t>(stride) * (height - 1 - y)];
    for (int x = 0; x < width; ++x) {
      const vcl::TColor c = colour(x, y);
      row[3 * x + 0] = static_cast<unsigned char>(c >> 16);  // blue
      row[3 * x + 1] = static_cast<unsigned char>(c >> 8);   // green
      row[3 * x + 2] = static_cast<unsigned char>(c);        // red
    }
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

void PanelTest::SetUp() {
  // A fresh process: the panel state is all zero, the tick count well above 100 ms.
  Unit1::PortOpened = Unit1::FrameReady = Unit1::ErrorActive = Unit1::BlinkPhase = false;
  Unit1::BlinkFrames = Unit1::BlinkToggles = 0;
  Unit1::LastFrameTick = 0;
  Unit1::MouseX = Unit1::MouseY = 0;
  Unit1::LastKey = 0;
  now_ = 5'000'000;
  win32::SetTickSource([]() -> DWORD { return now_; });
  vcl::SetErrorBoxHandler([this](const std::string& m) { error_boxes_.push_back(m); });
  vcl::Application->Initialize();

  char tmpl[] = "/tmp/gurivo-panel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  old_cwd_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  WriteBmp(dir_ / "back.bmp", 300, 480, &BaseColour);
  WriteBmp(dir_ / "backpart.bmp", 300, 480, &LitColour);
  WriteBmp(dir_ / "sentinel.bmp", 1, 1, [](int, int) { return kSentinel; });
  sentinel_.LoadFromFile((dir_ / "sentinel.bmp").string());
  // A test that resets port_ takes COM1 away, so opening then fails.
  port_ = gurivo::test::SimPort::Register("COM1");
}

void PanelTest::TearDown() {
  // The window goes before the port because its destruction closes a port still open.
  delete form_;
  form_ = nullptr;
  port_.reset();
  vcl::Application->OnIdle = nullptr;
  vcl::SetErrorBoxHandler(nullptr);
  win32::SetTickSource(nullptr);
  // Leave the scratch folder before deleting it.
  std::filesystem::current_path(old_cwd_);
  std::filesystem::remove_all(dir_);
}

void PanelTest::CreateWindow() {
  vcl::Application->CreateForm(form_);
}

bool PanelTest::Idle() {
  // A one-pixel sentinel in a colour neither picture has tells whether a frame was drawn over it.
  form_->PaintBox1->Canvas()->Draw(0, 0, &sentinel_);
  // With no handler, rests_ keeps its earlier value.
  if (!vcl::Application->OnIdle) return false;
  bool done = true;
  vcl::Application->OnIdle(vcl::Application, done);
  const bool drawn = Shown(0, 0) != kSentinel;
  EXPECT_FALSE(done && drawn) << "a call that draws a frame keeps the loop going";
  rests_ = done;
  return drawn;
}

// Exactly 100 ms gives no frame, 101 does. After a drawn frame Rests() reports the second Idle
// call, not the one that drew.
bool PanelTest::Frame(std::uint32_t ms) {
  now_ += ms;
  const bool drawn = Idle();
  // As in the running loop, the next idle call comes at once and restarts the reference time.
  if (drawn) Idle();
  return drawn;
}

void PanelTest::MoveTo(int x, int y, vcl::TShiftState shift) {
  form_->PaintBox1->OnMouseMove(form_->PaintBox1, shift, x, y);
}

void PanelTest::ClickAt(int x, int y) {
  // OnClick carries no coordinates, so the move must come first.
  MoveTo(x, y);
  form_->PaintBox1->OnClick(form_->PaintBox1);
}

void PanelTest::Key(std::uint16_t key) {
  form_->OnKeyDown(form_, key, 0);
}

vcl::TColor PanelTest::Shown(int x, int y) const {
  return form_->PaintBox1->Canvas()->Pixel(x, y);
}

// Right and Bottom are exclusive. A region without pixels counts as unlit.
bool PanelTest::Lit(const Unit1::Region& r) const {
  int lit = 0, base = 0, other = 0;
  for (int y = r.Top; y < r.Bottom; ++y) {
    for (int x = r.Left; x < r.Right; ++x) {
      const vcl::TColor c = Shown(x, y);
      if (c == LitColour(x, y)) {
        ++lit;
      } else if (c == BaseColour(x, y)) {
        ++base;
      } else {
        ++other;
      }
    }
  }
  EXPECT_EQ(other, 0) << "pixels from neither picture in " << r.Left << "," << r.Top;
  EXPECT_TRUE(lit == 0 || base == 0) << "region " << r.Left << "," << r.Top << " half lit";
  return lit > 0;
}

std::vector<std::string> PanelTest::LitRegions() const {
  using namespace Unit1;
  // Column 154 has its own entry because the tests expect it lit with Up but not with Right, while
  // RtsLamp is lit for both.
  static const std::pair<const char*, Region> kRegions[] = {
      {"OpenButton", OpenButton}, {"CloseButton", CloseButton},
      {"PortLamp", PortLamp},     {"PortBadge", PortBadge},
      {"LeftArrow", LeftArrow},   {"UpArrow", UpArrow},
      {"RightArrow", RightArrow}, {"DtrLamp", DtrLamp},
      {"RtsLamp", RtsLamp},       {"RtsLamp@154", Region{154, 109, 155, 129}},
      {"ErrorLamp", ErrorLamp},
  };
  std::vector<std::string> lit;
  for (const auto& [name, region] : kRegions) {
    if (Lit(region)) lit.emplace_back(name);
  }
  return lit;
}

}  // namespace panel_test
