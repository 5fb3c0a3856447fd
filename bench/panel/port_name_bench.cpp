// Cost of drawing another port's name on the panel at start (once per run, before the first
// frame): the first call also reads the embedded glyphs and patches; then a short name, and a
// long stable name that is shrunk and shortened in the middle.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "src/port_label.h"

namespace {

struct Pictures {
  vcl::TBitmap back, part;
  Pictures() {
    back.LoadFromFile(std::string(GURIVO_ART_DIR) + "/back.bmp");
    part.LoadFromFile(std::string(GURIVO_ART_DIR) + "/backpart.bmp");
  }
};

void DrawName(benchmark::State& state, const char* name) {
  for (auto _ : state) {
    state.PauseTiming();
    Pictures p;
    state.ResumeTiming();
    benchmark::DoNotOptimize(Unit1::DrawPortName(p.back, p.part, Unit1::PanelPortName(name)));
  }
}

void BM_ShortName(benchmark::State& state) {
  DrawName(state, "/dev/ttyUSB0");
}
void BM_LongStableName(benchmark::State& state) {
  DrawName(state, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
}
BENCHMARK(BM_ShortName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LongStableName)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The first drawing of the run, which reads the embedded glyphs and patches, timed alone.
  {
    Pictures p;
    const auto start = std::chrono::steady_clock::now();
    Unit1::DrawPortName(p.back, p.part, "/dev/ttyUSB0");
    const auto us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
    std::printf("first drawing of a port's name in a run (glyphs read): %.0f us\n", us.count());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
