// The error box's face: where its message lines, its OK button and the button's caption go, and
// drawing all of it into an image with an outline font. The X backend lays the box out the same way
// whichever font draws it (an outline font found through fontconfig, or the server's core fonts).
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/pixels.h"

namespace vcl::screen {

// The characters of UTF-8 text; a byte that starts no valid sequence counts as U+FFFD.
std::vector<char32_t> DecodeUtf8(std::string_view utf8);

// What laying out needs of a font: its line metrics and how wide a run of text is.
class TextMetrics {
 public:
  virtual ~TextMetrics() = default;
  virtual std::int32_t Ascent() const = 0;
  virtual std::int32_t Descent() const = 0;
  virtual std::int32_t Width(std::string_view utf8) const = 0;
};

inline constexpr std::uint32_t kBoxFace = 0xF0F0F0, kBoxInk = 0x000000;

struct BoxLayout {
  std::vector<std::string> lines;  // UTF-8, each no wider than the text area
  std::int32_t width = 0, height = 0;
  std::int32_t text_left = 0, first_baseline = 0, line_height = 0;
  TRect button;                            // the OK button's frame
  std::int32_t ok_x = 0, ok_baseline = 0;  // where its caption starts
};

// Breaks `text` at its line breaks, and where a line would be wider than `max_text_width` at its
// last space that fits (or, in a word wider than that alone, at the last character that fits);
// sizes the box around the lines and centres OK under them. A box that would be taller than
// `max_height` keeps the lines that fit, the last of them ending in "...".
BoxLayout LayOutBox(const TextMetrics& font, const std::string& text, std::int32_t max_text_width,
                    std::int32_t max_height = INT32_MAX);

// An outline font rendered with grey antialiasing.
class OutlineFont : public TextMetrics {
 public:
  // Draws `utf8` with its baseline at `baseline`, starting at `x`, blending `rgb` onto the pixels
  // already there; clipped to the image.
  virtual void Draw(TPixels& image, std::int32_t x, std::int32_t baseline, std::string_view utf8,
                    std::uint32_t rgb) const = 0;
};

// Paints the whole box into `image` (at least layout.width x layout.height): the face colour, the
// message, the button's frame and OK.
void DrawBox(TPixels& image, const BoxLayout& layout, const OutlineFont& font);

// Where the font libraries are looked for; tests name missing ones.
struct FontLibraries {
  const char* fontconfig = "libfontconfig.so.1";
  const char* freetype = "libfreetype.so.6";
};

// A sans-serif outline font that fontconfig chooses for `text`: one holding its characters,
// preferring Japanese when the text holds kana and Korean when it holds hangul (otherwise the
// user's locale), loaded through FreeType. The libraries are loaded only here, and unloaded when
// the font is destroyed. Null when a library or a font is missing.
std::unique_ptr<OutlineFont> LoadOutlineFont(std::string_view text, std::int32_t pixel_size = 13,
                                             const FontLibraries& libraries = {});

}  // namespace vcl::screen
