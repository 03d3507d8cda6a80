/*
 * Times one read by each of this host's inventory readers. Each reader is constructed once outside
 * the loop, so only the reading call is timed, and its result goes through DoNotOptimize so the
 * call is not optimized away.
 */
#include <benchmark/benchmark.h>

#include "services/linux/desktop_entry_lister.h"
#include "services/linux/dmi_hardware_profile_reader.h"
#include "services/linux/power_supply_battery_reader.h"
#include "services/linux/proc_system_facts_reader.h"
#include "services/linux/xrandr_display_reader.h"
#include "support/xvfb.h"

namespace {

using namespace pelto::services::linux;

void BM_SystemFacts(benchmark::State& state) {
  ProcSystemFactsReader reader;
  for (auto _ : state) benchmark::DoNotOptimize(reader.refresh());
}
// Reported in milliseconds, with a single repetition and no aggregates.
BENCHMARK(BM_SystemFacts)->Unit(benchmark::kMillisecond);

void BM_Batteries(benchmark::State& state) {
  PowerSupplyBatteryReader reader;
  for (auto _ : state) benchmark::DoNotOptimize(reader.read_batteries());
}
BENCHMARK(BM_Batteries)->Unit(benchmark::kMillisecond);

void BM_HardwareProfile(benchmark::State& state) {
  DmiHardwareProfileReader reader;
  for (auto _ : state) benchmark::DoNotOptimize(reader.read_hardware_profile());
}
BENCHMARK(BM_HardwareProfile)->Unit(benchmark::kMillisecond);

void BM_Displays(benchmark::State& state) {
  // The Xvfb server lives for the whole benchmark, and its display is exported before the reader
  // is constructed.
  pelto::testing::Xvfb x;
  x.export_display();
  XrandrDisplayReader reader;
  for (auto _ : state) benchmark::DoNotOptimize(reader.list_displays());
}
BENCHMARK(BM_Displays)->Unit(benchmark::kMillisecond);

void BM_InstalledApplications(benchmark::State& state) {
  DesktopEntryLister lister;
  for (auto _ : state) benchmark::DoNotOptimize(lister.list_applications());
}
BENCHMARK(BM_InstalledApplications)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
