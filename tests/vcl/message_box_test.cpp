// The error box's face: its layout with any font, its text drawn with the outline font fontconfig
// finds, and no outline font (so the core-font path) when a library or every font is missing.
#include "platform/vcl/message_box.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vcl::screen {
namespace {

// Every character 7 px wide: positions in a test are counts of characters.
class EvenFont final : public TextMetrics {
 public:
  std::int32_t Ascent() const override { return 10; }
  std::int32_t Descent() const override { return 3; }
  std::int32_t Width(std::string_view utf8) const override {
    return 7 * static_cast<std::int32_t>(DecodeUtf8(utf8).size());
  }
};

TEST(DecodeUtf8, TakesValidTextAndMarksEachBrokenSequence) {
  struct Case {
    std::string bytes;
    std::u32string chars;
  } cases[] = {
      {"a\xC3\xA9\xE3\x81\x9F\xF0\x9F\x98\x80", U"a\u00E9\u305F\U0001F600"},
      {"a\xE9z", U"a\uFFFDz"},        // a Latin-1 file name: one lone byte
      {"\xE3\x81z", U"\uFFFDz"},      // cut short: the next character survives
      {"\xC0\xAF", U"\uFFFD\uFFFD"},  // an overlong '/'
      {"\xED\xA0\x80", U"\uFFFD"},    // a surrogate
      {"\xE3\x81", U"\uFFFD"},        // cut at the end
  };
  for (const Case& c : cases) {
    const std::vector<char32_t> got = DecodeUtf8(c.bytes);
    EXPECT_EQ(std::u32string(got.begin(), got.end()), c.chars) << c.bytes;
  }
}

TEST(BoxLayout, WrapsAtSpacesThenInsideWordsKeepingCharactersWhole) {
  const EvenFont font;
  struct Case {
    std::string text;
    std::int32_t max_width;
    std::vector<std::string> lines;
  } cases[] = {
      {"short", 200, {"short"}},
      {"one two\nthree", 200, {"one two", "three"}},
      {"aaaa bbbb cccc", 70, {"aaaa bbbb", "cccc"}},
      {"open \"/a/b/c/d/e/f\": gone", 70, {"open", "\"/a/b/c/d/", "e/f\": gone"}},
      {"たろうたろうたろう", 21, {"たろう", "たろう", "たろう"}},
      {"x", 3, {"x"}},  // narrower than one character: the character still goes on a line
  };
  for (const Case& c : cases) {
    const BoxLayout box = LayOutBox(font, c.text, c.max_width);
    EXPECT_EQ(box.lines, c.lines) << c.text;
  }
}

TEST(BoxLayout, SizesTheBoxAroundTheTextAndCentresOkUnderIt) {
  const EvenFont font;
  for (const std::string& text : {std::string("x"), std::string(60, 'w'), std::string("a\nb\nc")}) {
    const BoxLayout box = LayOutBox(font, text, 280);
    std::int32_t widest = 0;
    for (const std::string& l : box.lines) widest = std::max(widest, font.Width(l));
    EXPECT_LE(box.text_left + widest, box.width - box.text_left) << text;
    const std::int32_t last_baseline =
        box.first_baseline + (static_cast<std::int32_t>(box.lines.size()) - 1) * box.line_height;
    EXPECT_LT(last_baseline + font.Descent(), box.button.Top) << "the text runs into OK: " << text;
    EXPECT_LE(box.button.Bottom, box.height) << text;
    EXPECT_LE(std::abs(box.button.Left - (box.width - box.button.Right)), 1) << text;
    const std::int32_t ok_right = box.ok_x + font.Width("OK");
    EXPECT_LE(std::abs((box.ok_x - box.button.Left) - (box.button.Right - ok_right)), 1) << text;
  }
}

// Text that would make a box taller than allowed keeps the lines that fit, and says it goes on.
TEST(BoxLayout, TooTallTextKeepsTheLinesThatFitEndingInAnEllipsis) {
  const EvenFont font;
  const std::string text = std::string(4000, 'p');  // a deep folder's path: no spaces
  const BoxLayout whole = LayOutBox(font, text, 700);
  ASSERT_GT(whole.height, 400);
  const std::int32_t one_line = LayOutBox(font, "x", 700).height;
  for (const std::int32_t max_height : {400, 120, 10}) {
    const BoxLayout box = LayOutBox(font, text, 700, max_height);
    // At least one line always stays.
    EXPECT_LE(box.height, std::max(max_height, one_line)) << max_height;
    ASSERT_FALSE(box.lines.empty());
    EXPECT_LT(box.lines.size(), whole.lines.size());
    EXPECT_EQ(box.lines.back().substr(box.lines.back().size() - 3), "...");
    EXPECT_LE(font.Width(box.lines.back()), 700);
    EXPECT_LE(box.button.Bottom, box.height);
  }
  EXPECT_EQ(LayOutBox(font, text, 700, whole.height).lines, whole.lines) << "it fitted already";
}

// The pixels of `text` drawn alone on the box's face.
std::vector<std::uint32_t> Drawn(const OutlineFont& font, const std::string& text) {
  const std::int32_t w = font.Width(text) + 4, h = font.Ascent() + font.Descent() + 4;
  std::vector<std::uint32_t> memory(static_cast<std::size_t>(w) * h, kBoxFace);
  TPixels image{memory.data(), w, h, w};
  font.Draw(image, 2, 2 + font.Ascent(), text, kBoxInk);
  return memory;
}

bool HasFontFor(const char* language) {
  const std::string command = std::string("fc-list :lang=") + language + " file 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  const bool any = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  return any;
}

TEST(OutlineFont, DrawsInkForLatinAccentedAndJapaneseTextInsideTheBox) {
  struct Case {
    const char* script;
    std::string text;
    std::vector<std::string>
        distinct;  // characters whose glyphs must differ (no missing-glyph boxes)
  } cases[] = {
      {"latin", "Cannot open file \"/home/user/back.bmp\"", {"C", "o", "k"}},
      {"accented", "Cannot open file \"/home/José/Bücher/back.bmp\"", {"é", "ü", "e"}},
      {"ja", "Cannot open file \"/home/たろう/back.bmp\": No such file", {"た", "ろ", "う"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    if (std::string(c.script) == "ja" && !HasFontFor("ja")) {
      std::printf("note: no Japanese font installed; the Japanese case is left out\n");
      continue;
    }
    const auto font = LoadOutlineFont(c.text);
    ASSERT_NE(font, nullptr) << "no outline font found";
    const BoxLayout layout = LayOutBox(*font, c.text, 400);
    std::vector<std::uint32_t> memory(static_cast<std::size_t>(layout.width) * layout.height, 0);
    TPixels image{memory.data(), layout.width, layout.height, layout.width};
    DrawBox(image, layout, *font);

    // Ink on the message's line, some of it antialiased grey, none outside the box's text rows
    // and button.
    int ink = 0, grey = 0;
    const std::int32_t top = layout.first_baseline - font->Ascent();
    const std::int32_t bottom = layout.first_baseline + font->Descent();
    for (std::int32_t y = top; y < bottom; ++y) {
      for (std::int32_t x = 0; x < image.width; ++x) {
        const std::uint32_t px = image.Row(y)[x];
        if (px != kBoxFace) ++ink;
        if (px != kBoxFace && px != kBoxInk) ++grey;
      }
    }
    EXPECT_GT(ink, 100);
    EXPECT_GT(grey, 0) << "no antialiasing";
    EXPECT_EQ(image.Row(1)[1], kBoxFace);
    EXPECT_EQ(image.Row(layout.button.Top)[layout.button.Left + 5], kBoxInk) << "no OK frame";
    for (std::size_t i = 1; i < c.distinct.size(); ++i) {
      EXPECT_NE(Drawn(*font, c.distinct[0]), Drawn(*font, c.distinct[i]))
          << c.distinct[0] << " and " << c.distinct[i] << " look the same";
    }
  }
}

TEST(OutlineFont, IsNoneWhenALibraryOrEveryFontIsMissing) {
  FontLibraries no_fontconfig;
  no_fontconfig.fontconfig = "libgurivo-absent-fontconfig.so.1";
  EXPECT_EQ(LoadOutlineFont("text", 13, no_fontconfig), nullptr);
  FontLibraries no_freetype;
  no_freetype.freetype = "libgurivo-absent-freetype.so.6";
  EXPECT_EQ(LoadOutlineFont("text", 13, no_freetype), nullptr);

  // A configuration that names one empty font folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("box-fonts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "fonts");
  std::ofstream(dir / "fonts.conf")
      << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << (dir / "fonts").string()
      << "</dir><cachedir>" << (dir / "cache").string() << "</cachedir></fontconfig>\n";
  ::setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
  EXPECT_EQ(LoadOutlineFont("text"), nullptr);
  ::unsetenv("FONTCONFIG_FILE");
  std::filesystem::remove_all(dir);
  EXPECT_NE(LoadOutlineFont("text"), nullptr) << "fonts are found again with the usual setup";
}

}  // namespace
}  // namespace vcl::screen
