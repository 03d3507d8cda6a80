#include <benchmark/benchmark.h>

#include "services/system_service.h"
#include "support/temp_dir.h"

namespace {

// One identity computation with the machine's own readers, in a temporary home that already holds its
// agent id: the user database listing, the effective user's name, the machine id and "agent-id.json".
void BM_GetSystemIds(benchmark::State& state) {
  pelto::testing::TempDir home;
  const pelto::services::SystemService service(pelto::Paths{.home = home.path()});
  (void)service.get_system_ids();
  for (auto _ : state) benchmark::DoNotOptimize(service.get_system_ids());
}
BENCHMARK(BM_GetSystemIds)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetUserId(benchmark::State& state) {
  pelto::testing::TempDir home;
  const pelto::services::SystemService service(pelto::Paths{.home = home.path()});
  for (auto _ : state) benchmark::DoNotOptimize(service.get_user_id());
}
BENCHMARK(BM_GetUserId)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
