#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "services/platform.h"

namespace pelto::services::macos {

using services::ComputerSystem;

// One hardware entry of the profiler's output.
struct SPHardwareDataType {
  std::string chip_type;
  std::string machine_model;
  std::string machine_name;
  std::string serial_number;

  bool operator==(const SPHardwareDataType&) const = default;
};

// The profiler's output: the entries under "SPHardwareDataType".
struct SystemProfilerComputerOutput {
  std::vector<SPHardwareDataType> sp_hardware_data_type;
};

inline constexpr const char* COMPUTER_MANUFACTURER = "Apple Inc.";

// Reads the whole text as one SystemProfilerComputerOutput: each of the four keys of an entry and the key
// "SPHardwareDataType" present once, other keys ignored, nothing but white space after the value.
// The error is the reader's error in debug form: Error("text", line: L, column: C).
[[nodiscard]] Result<SystemProfilerComputerOutput> parse_system_profiler_output(std::string_view text);

// The computer described by one hardware entry.
ComputerSystem make_computer_system(const SPHardwareDataType& entry);

// The hardware profile from "system_profiler SPHardwareDataType -json", found on the search path;
// every failure is logged at Error and gives no profile.
class SystemProfilerService : public HardwareProfileReader {
 public:
  std::optional<ComputerSystem> read_hardware_profile() override;
};

}  // namespace pelto::services::macos
