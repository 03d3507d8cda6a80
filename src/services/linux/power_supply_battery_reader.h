#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/result.h"
#include "services/platform.h"

namespace pelto::services::linux {

// The attribute files of one power supply: file name to trimmed content.
using PowerSupplyAttributes = std::map<std::string, std::string, std::less<>>;

// A power supply that is a battery of the workstation itself (not of a mouse or a keyboard).
bool is_system_battery(const PowerSupplyAttributes& attributes);

// One battery from its sysfs attributes: energies from energy_* (µWh) or, when only charge_* (µAh) exist,
// from the charge and the voltage. Fails when a figure the battery gives is not a number.
[[nodiscard]] Result<BatteryReading> parse_power_supply(const PowerSupplyAttributes& attributes);

// The attribute files of a power-supply folder that a battery reading uses; missing files are left out.
// Fails when the folder's type cannot be read.
[[nodiscard]] Result<PowerSupplyAttributes> read_power_supply_folder(const std::filesystem::path& folder);

// Batteries from /sys/class/power_supply under the given root, in the order of their names.
class PowerSupplyBatteryReader : public BatteryReader {
 public:
  explicit PowerSupplyBatteryReader(std::filesystem::path root = "/");
  std::vector<BatteryReading> read_batteries() override;

 private:
  std::filesystem::path root_;
};

}  // namespace pelto::services::linux
