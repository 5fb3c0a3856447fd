// A control window in-process: the off-screen window backend, a clock set by hand, a simulated COM1
// and generated pictures in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/Unit1.h"
#include "testing/sim_port.h"

namespace panel_test {

// Colours of the generated pictures: the base is dark, the overlay bright, and both carry the
// coordinates, so one pixel tells whether its region was lit and that nothing was shifted.
vcl::TColor BaseColour(int x, int y);
vcl::TColor LitColour(int x, int y);

// Writes a 24-bit BMP whose pixels come from `colour`.
void WriteBmp(const std::filesystem::path& path, int width, int height,
              vcl::TColor (*colour)(int, int));

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the window in the scratch folder (after the test has placed or spoilt the pictures).
  void CreateWindow();
  // The idle call `ms` later; true when it composed and showed a frame.
  bool Frame(std::uint32_t ms = 101);
  // Idle calls at the current time only.
  bool Idle();
  // Whether the last idle call let the loop wait for input (Done left true).
  bool Rests() const { return rests_; }

  void MoveTo(int x, int y, vcl::TShiftState shift = 0);
  void ClickAt(int x, int y);
  void Key(std::uint16_t key);

  // The colour shown at (x, y) of the window.
  vcl::TColor Shown(int x, int y) const;
  // True when every pixel of `r` shows the overlay, false when every one shows the base; fails the
  // test on a mixture.
  bool Lit(const Unit1::Region& r) const;
  // The lit elements among the panel's regions, by name, in table order.
  std::vector<std::string> LitRegions() const;

  static std::uint32_t now_;
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  std::shared_ptr<gurivo::test::SimPort> port_;
  TForm1* form_ = nullptr;
  std::vector<std::string> error_boxes_;
  static constexpr vcl::TColor kSentinel = 0x00FF00FF;
  vcl::TBitmap sentinel_;
  bool rests_ = false;
};

}  // namespace panel_test
