#include "services/linux/power_supply_battery_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/debug_text.h"
#include "base/logging.h"
#include "base/file_io.h"
#include "base/trim.h"
#include "base/utf8.h"

namespace pelto::services::linux {
namespace {

constexpr const char* TARGET = "pelto::services::linux::power_supply_battery_reader";

constexpr std::array<const char*, 24> ATTRIBUTES = {
    "type",          "scope",         "present",           "status",           "capacity",
    "energy_now",    "energy_full",   "energy_full_design", "charge_now",       "charge_full",
    "charge_full_design", "voltage_now", "voltage_min_design", "voltage_max_design", "power_now",
    "current_now",   "temp",          "manufacturer",      "model_name",       "serial_number",
    "technology",    "cycle_count",   "time_to_full_now",  "time_to_empty_now"};

// sysfs gives energies in µWh, charges in µAh, voltages in µV, power in µW, currents in µA.
constexpr double MICRO = 1e-6;
constexpr double JOULES_PER_WATT_HOUR = 3600.0;
constexpr double ZERO_CELSIUS_IN_KELVIN = 273.15;

const std::string* find(const PowerSupplyAttributes& attributes, std::string_view name) {
  const auto it = attributes.find(name);
  return it == attributes.end() || it->second.empty() ? nullptr : &it->second;
}

// Reads the numeric attributes and remembers the first one that is not a number.
class Numbers {
 public:
  explicit Numbers(const PowerSupplyAttributes& attributes) : attributes_(attributes) {}

  std::optional<double> get(std::string_view name) {
    const auto* text = find(attributes_, name);
    if (text == nullptr) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) {
      if (error_.empty()) error_ = "The battery's " + std::string(name) + " is not a number: " + quote_text(*text);
      return std::nullopt;
    }
    return static_cast<double>(value);
  }

  const std::string& error() const { return error_; }

 private:
  const PowerSupplyAttributes& attributes_;
  std::string error_;
};

std::optional<std::string> optional_text(const PowerSupplyAttributes& attributes, std::string_view name) {
  const auto* text = find(attributes, name);
  return text == nullptr ? std::nullopt : std::optional(make_utf8(*text));
}

}  // namespace

bool is_system_battery(const PowerSupplyAttributes& attributes) {
  const auto* type = find(attributes, "type");
  const auto* scope = find(attributes, "scope");
  const auto* present = find(attributes, "present");
  return type != nullptr && *type == "Battery" && (scope == nullptr || *scope != "Device") &&
         (present == nullptr || *present != "0");
}

Result<BatteryReading> parse_power_supply(const PowerSupplyAttributes& attributes) {
  Numbers numbers(attributes);
  BatteryReading battery;

  const auto design_voltage_micro = numbers.get("voltage_min_design");
  auto voltage_micro = numbers.get("voltage_now");
  if (!voltage_micro) voltage_micro = design_voltage_micro;
  if (!voltage_micro) voltage_micro = numbers.get("voltage_max_design");
  const double volts = voltage_micro.value_or(0) * MICRO;
  battery.voltage = static_cast<float>(volts);

  // Joules from energy_<kind>, or from charge_<kind> times the design voltage, so that the design and
  // full energies stay put from reading to reading and the charge keeps its ratio; the present voltage
  // serves only a battery that gives no design voltage.
  const auto conversion_micro = design_voltage_micro ? design_voltage_micro : voltage_micro;
  auto energy = [&](const std::string& kind) -> std::optional<double> {
    if (auto micro_watt_hours = numbers.get("energy_" + kind)) {
      return *micro_watt_hours * MICRO * JOULES_PER_WATT_HOUR;
    }
    if (auto micro_amp_hours = numbers.get("charge_" + kind); micro_amp_hours && conversion_micro) {
      return *micro_amp_hours * MICRO * *conversion_micro * MICRO * JOULES_PER_WATT_HOUR;
    }
    return std::nullopt;
  };
  const auto now = energy("now");
  const auto full = energy("full");
  const auto design = energy("full_design");
  battery.energy = static_cast<float>(now.value_or(0));
  battery.energy_full = static_cast<float>(full.value_or(0));
  battery.energy_full_design = static_cast<float>(design.value_or(0));

  double watts = 0;
  if (auto power = numbers.get("power_now")) {
    watts = std::abs(*power) * MICRO;
  } else if (auto current = numbers.get("current_now"); current && voltage_micro) {
    watts = std::abs(*current) * MICRO * volts;
  }
  battery.energy_rate = static_cast<float>(watts);

  std::optional<double> charge;
  if (now && full.value_or(0) > 0) {
    charge = *now / *full;
  } else if (auto capacity = numbers.get("capacity")) {
    charge = *capacity / 100.0;
  }
  battery.state_of_charge = static_cast<float>(std::clamp(charge.value_or(0), 0.0, 1.0));
  if (full && design.value_or(0) > 0) battery.state_of_health = static_cast<float>(*full / *design);

  const auto* status = find(attributes, "status");
  const std::string_view status_text = status == nullptr ? std::string_view() : std::string_view(*status);
  if (status_text == "Charging") {
    battery.state = "charging";
  } else if (status_text == "Full") {
    battery.state = "full";
  } else if (status_text == "Discharging") {
    battery.state = charge && *charge <= 0 ? "empty" : "discharging";
  } else {
    battery.state = "unknown";
  }

  if (auto tenths_celsius = numbers.get("temp")) {
    battery.temperature = static_cast<float>(*tenths_celsius / 10.0 + ZERO_CELSIUS_IN_KELVIN);
  }
  if (auto cycles = numbers.get("cycle_count");
      cycles && *cycles >= 0 && *cycles <= std::numeric_limits<std::uint32_t>::max()) {
    battery.cycle_count = static_cast<std::uint32_t>(*cycles);
  }

  if (auto seconds = numbers.get("time_to_full_now")) {
    battery.time_to_full = static_cast<float>(*seconds);
  } else if (battery.state == "charging" && watts > 0 && now && full) {
    battery.time_to_full = static_cast<float>(std::max(0.0, *full - *now) / watts);
  }
  if (auto seconds = numbers.get("time_to_empty_now")) {
    battery.time_to_empty = static_cast<float>(*seconds);
  } else if (battery.state == "discharging" && watts > 0 && now) {
    battery.time_to_empty = static_cast<float>(*now / watts);
  }

  battery.vendor = optional_text(attributes, "manufacturer");
  battery.model = optional_text(attributes, "model_name");
  battery.serial_number = optional_text(attributes, "serial_number");
  if (auto technology = optional_text(attributes, "technology"); technology && *technology != "Unknown") {
    battery.technology = *technology;
  }

  if (!numbers.error().empty()) return fail(numbers.error());
  return battery;
}

Result<PowerSupplyAttributes> read_power_supply_folder(const std::filesystem::path& folder) {
  PowerSupplyAttributes attributes;
  for (const char* name : ATTRIBUTES) {
    auto content = read_text_file(folder / name);
    if (content) {
      attributes.emplace(name, std::string(trim(*content)));
    } else if (std::string_view(name) == "type") {
      return fail(content.error());
    }
  }
  return attributes;
}

PowerSupplyBatteryReader::PowerSupplyBatteryReader(std::filesystem::path root) : root_(std::move(root)) {}

std::vector<BatteryReading> PowerSupplyBatteryReader::read_batteries() {
  const auto folder = root_ / "sys/class/power_supply";
  std::vector<std::filesystem::path> supplies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    supplies.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::error(TARGET, "Failed to list the batteries. {}",
               quote_text("Cannot list " + quote_path(folder.native()) + ": " + ec.message()));
    return {};
  }
  std::sort(supplies.begin(), supplies.end());

  std::vector<BatteryReading> batteries;
  for (const auto& supply : supplies) {
    auto attributes = read_power_supply_folder(supply);
    if (!attributes) {
      log::error(TARGET, "Failed to read the power supply {}. {}", quote_path(supply.filename().native()),
                 quote_text(attributes.error()));
      continue;
    }
    if (!is_system_battery(*attributes)) continue;
    auto battery = parse_power_supply(*attributes);
    if (!battery) {
      log::error(TARGET, "Failed to read the battery {}. {}", quote_path(supply.filename().native()),
                 quote_text(battery.error()));
      continue;
    }
    batteries.push_back(std::move(*battery));
  }
  return batteries;
}

}  // namespace pelto::services::linux
