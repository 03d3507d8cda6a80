#include <vector>

#include <benchmark/benchmark.h>

#include "services/linux/x11_front_window_reader.h"
#include "services/window_service.h"
#include "support/x11_desk.h"
#include "support/xvfb.h"

namespace {

using pelto::testing::X11Desk;
using pelto::testing::X11Peer;

// One sample on a kept connection: ten windows of two processes, interleaved front to back, where the
// active process's first window is too narrow and its second one decides.
void BM_GetWindowSample(benchmark::State& state) {
  pelto::testing::Xvfb xvfb;
  X11Desk desk(xvfb.display());
  X11Peer other(xvfb.display());
  std::vector<unsigned long> front_to_back;
  for (int i = 0; i < 5; ++i) {
    front_to_back.push_back(desk.add_window({.width = 640, .height = 480, .creator = &other}));
    front_to_back.push_back(desk.add_window({.width = i == 0 ? 40u : 800u, .height = 600}));
  }
  desk.set_stacking(front_to_back);
  desk.set_active(front_to_back.back());

  pelto::services::linux::X11FrontWindowReader reader(xvfb.display());
  if (!pelto::services::WindowService::get_window(reader)) {
    state.SkipWithError("no front window");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pelto::services::WindowService::get_window(reader));
}
BENCHMARK(BM_GetWindowSample)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
