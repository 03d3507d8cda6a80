#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelto::services::linux {

// The vendor and model that an ARM processor's implementer and part codes (its MIDR fields, as
// /proc/cpuinfo shows them) stand for.
struct ArmProcessorName {
  std::string vendor;
  std::optional<std::string> model;  // absent for a part the table does not know
};

// Absent for an implementer the table does not know.
std::optional<ArmProcessorName> arm_processor_name(std::uint64_t implementer, std::uint64_t part);

}  // namespace pelto::services::linux
