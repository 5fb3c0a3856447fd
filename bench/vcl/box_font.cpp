// What the error box costs before it can be shown: loading fontconfig and FreeType, matching and
// opening a font for the message, laying the box out and drawing it into its image; and the same
// steps once the font is open. Latin and Japanese messages.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/vcl/message_box.h"

namespace {

const std::string kLatin =
    "Cannot open file \"/home/José/Bücher/gurivo/back.bmp\": No such file or directory";
const std::string kJapanese =
    "Cannot open file \"/home/たろう/ピクチャ/back.bmp\": No such file or directory";

void Draw(const vcl::screen::OutlineFont& font, const std::string& text) {
  const vcl::screen::BoxLayout layout = vcl::screen::LayOutBox(font, text, 682);
  std::vector<std::uint32_t> memory(static_cast<std::size_t>(layout.width) * layout.height);
  vcl::TPixels image{memory.data(), layout.width, layout.height, layout.width};
  vcl::screen::DrawBox(image, layout, font);
  benchmark::DoNotOptimize(memory.data());
}

// Everything a box takes, from no library loaded to its pixels.
void BM_BoxFromNothing(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    const auto font = vcl::screen::LoadOutlineFont(*text);
    if (!font) {
      state.SkipWithError("no outline font");
      return;
    }
    Draw(*font, *text);
  }
}
BENCHMARK_CAPTURE(BM_BoxFromNothing, latin, &kLatin)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BoxFromNothing, japanese, &kJapanese)->Unit(benchmark::kMillisecond);

// Layout and drawing alone, with the font open and its glyphs already rendered once.
void BM_BoxWithFontOpen(benchmark::State& state, const std::string* text) {
  const auto font = vcl::screen::LoadOutlineFont(*text);
  if (!font) {
    state.SkipWithError("no outline font");
    return;
  }
  Draw(*font, *text);
  for (auto _ : state) Draw(*font, *text);
}
BENCHMARK_CAPTURE(BM_BoxWithFontOpen, latin, &kLatin)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BoxWithFontOpen, japanese, &kJapanese)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
