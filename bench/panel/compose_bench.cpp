// Cost of composing and showing one frame of the panel, with the real artwork, on the off-screen
// window backend: port closed, and port open on a simulated COM1 with the pointer on the Up arrow
// (two line calls and six region copies a frame), with the pixels each frame compares and writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/win32/tick.h"
#include "src/Unit1.h"
#include "testing/guard.h"
#include "testing/sim_port.h"

namespace {

DWORD g_now = 1'000'000;

// Every idle call finds a frame due: the clock moves on by more than a frame period each read pair.
DWORD AdvancingClock() {
  return g_now += 101;
}

struct Panel {
  Panel() {
    setenv("GURIVO_SCREEN", "offscreen", 1);
    unsetenv("DISPLAY");
    gurivo::test::InstallDeviceGuard();
    std::filesystem::current_path(GURIVO_ART_DIR);
    win32::SetTickSource(&AdvancingClock);
    vcl::Application->Initialize();
    port = gurivo::test::SimPort::Register("COM1");
    vcl::Application->CreateForm(form);
  }
  std::shared_ptr<gurivo::test::SimPort> port;
  TForm1* form = nullptr;
};

Panel& ThePanel() {
  static Panel panel;
  return panel;
}

void Compose(benchmark::State& state, bool open) {
  Panel& p = ThePanel();
  if (open != Unit1::PortOpened) {
    p.form->PaintBox1->OnMouseMove(p.form, 0, 200, open ? 360 : 400);
    p.form->PaintBox1->OnClick(p.form);
  }
  p.form->PaintBox1->OnMouseMove(p.form, 0, 150, 225);  // the Up arrow
  bool done = true;
  vcl::Application->OnIdle(vcl::Application, done);  // the first frame of this state
  vcl::TCanvasStatistics& touched = vcl::CanvasStatistics();
  touched = {};
  for (auto _ : state) {
    done = true;
    vcl::Application->OnIdle(vcl::Application, done);
    p.port->ClearHistory();
  }
  // Pixels compared and written a frame: an unchanged frame touches none.
  const auto frames = static_cast<double>(state.iterations());
  state.counters["pixels_compared"] = static_cast<double>(touched.pixels_compared) / frames;
  state.counters["pixels_written"] = static_cast<double>(touched.pixels_written) / frames;
}

void BM_ComposeFramePortClosed(benchmark::State& state) {
  Compose(state, false);
}
void BM_ComposeFramePortOpenUp(benchmark::State& state) {
  Compose(state, true);
}

}  // namespace

BENCHMARK(BM_ComposeFramePortClosed);
BENCHMARK(BM_ComposeFramePortOpenUp);
BENCHMARK_MAIN();
