/*
 * Times reads of the configuration store when the user's managed list holds one of several crafted
 * plists, binary or XML: three plain keys, deep nesting, shared objects, repeated entities or a
 * long run of empty elements. It also reports the process's peak resident size after each case.
 */
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "services/configuration_service.h"
#include "support/managed_lists.h"
#include "support/temp_dir.h"

namespace {

using namespace pelto::testing::managed_lists;

// The header with its three keys is 144 bytes and each <a/> adds 4, so the loop stops at exactly
// 256000 bytes, after 63964 empty elements.
std::string empty_elements_list() {
  std::string list = "<plist><dict><key>ApiKey</key><string>k</string><key>StructureId</key><string>s</string>"
                     "<key>TeamId</key><string>t</string><key>Pad</key><array>";
  while (list.size() < 250 * 1024) list += "<a/>";
  return list + "</array></dict></plist>";
}

// One read of the store with the list in the Preferences folder; peak_rss_mb is the process's so far,
// so run one case at a time (--benchmark_filter) to read it for that case.
void read_list(benchmark::State& state, const std::string& list) {
  pelto::testing::TempDir home;
  pelto::Paths paths;
  paths.home = home.path();
  // The machine list path points into the temporary home, and nothing here writes to it.
  paths.machine_managed_list = home / "machine.plist";
  pelto::testing::write_file(paths.user_managed_list(), list);
  const pelto::services::ConfigurationService service(paths);
  for (auto _ : state) benchmark::DoNotOptimize(service.read_configuration());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes.
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

BENCHMARK_CAPTURE(read_list, binary_three_keys,
                  assemble_binary_list(managed_objects(1, {ascii_object("k"), ascii_object("s"), ascii_object("t")}), 1))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_list, binary_nested_20000_deep, deep_binary_list(20000, 2))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_list, binary_shared_2_to_the_20, shared_objects_list(20))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_list, xml_entity_4kb_1000_times, entity_list(4000, 1000))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_list, xml_entity_20kb_6000_times, entity_list(20000, 6000))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_list, xml_250kb_of_empty_elements, empty_elements_list())->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
