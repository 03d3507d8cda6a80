/*
 * Parses the input as the hardware profiler's JSON and skips it if that fails. For each hardware
 * entry it builds a computer whose manufacturer, model and serial must be UTF-8.
 */
#include "fuzz_support.h"
#include "services/macos_formats/system_profiler_service.h"

// The hardware profiler's JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto::services::macos;
  const auto output = parse_system_profiler_output(pelto::fuzz::text_of(data, size));
  if (!output) return 0;
  for (const auto& entry : output->sp_hardware_data_type) {
    const auto computer = make_computer_system(entry);
    pelto::fuzz::require_utf8(computer.manufacturer + computer.hardware_model + computer.machine_serial,
                              "the computer's texts are UTF-8");
  }
  return 0;
}
