#include <benchmark/benchmark.h>

#include "base/paths.h"
#include "services/workstation_configuration_service.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace pelto::services;

const pelto::PeltoSettings SETTINGS{{"user", "local", "agent", "workstation"}, "https://localhost:4443"};
const Configuration CONFIGURATION{"key", "structure", "team", false};

// Builds of the Linux service with the machine's own readers, as the collector makes them; the displays
// come from an X server of the benchmark's own.
void BM_WorkstationConfigurationBuild(benchmark::State& state) {
  pelto::testing::Xvfb x;
  x.export_display();
  pelto::testing::TempDir home;
  auto service = WorkstationConfigurationService::create(pelto::Paths{.home = home.path()}, SETTINGS, CONFIGURATION);
  for (auto _ : state) benchmark::DoNotOptimize(service->build());
}
BENCHMARK(BM_WorkstationConfigurationBuild)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly();

// A fresh service and one build, as an extension request makes them.
void BM_WorkstationConfigurationCreateAndBuild(benchmark::State& state) {
  pelto::testing::Xvfb x;
  x.export_display();
  pelto::testing::TempDir home;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        WorkstationConfigurationService::create(pelto::Paths{.home = home.path()}, SETTINGS, CONFIGURATION)->build());
  }
}
BENCHMARK(BM_WorkstationConfigurationCreateAndBuild)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
