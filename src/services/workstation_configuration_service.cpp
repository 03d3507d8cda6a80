#include "services/workstation_configuration_service.h"

#include <cmath>
#include <limits>

#include "base/debug_text.h"
#include "services/linux_workstation_configuration_service.h"

namespace pelto::services {
namespace {

// Whole part of a bound, saturating at the type's limits; not-a-number gives 0.
template <class Int>
Int saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

std::optional<std::string> debug_float(const std::optional<float>& value) {
  return value ? std::optional<std::string>(debug_number(*value)) : std::nullopt;
}

template <class Record>
std::string debug_records(const std::vector<Record>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const auto& record : records) texts.push_back(record.debug_text());
  return debug_list(texts);
}

}  // namespace

std::string WorkstationScreen::debug_text() const {
  return DebugText("WorkstationScreen")
      .unsigned_integer("id", id)
      .text("name", name)
      .integer("x", x)
      .integer("y", y)
      .unsigned_integer("width", width)
      .unsigned_integer("height", height)
      .number("rotation", rotation)
      .number("scale_factor", scale_factor)
      .number("frequency", frequency)
      .boolean("is_primary", is_primary)
      .str();
}

std::string WorkstationBattery::debug_text() const {
  return DebugText("WorkstationBattery")
      .number("state_of_health", state_of_health)
      .number("state_of_charge", state_of_charge)
      .number("energy", energy)
      .number("energy_full", energy_full)
      .number("energy_full_design", energy_full_design)
      .number("energy_rate", energy_rate)
      .text("state", state)
      .number("voltage", voltage)
      .optional_raw("temperature", debug_float(temperature))
      .optional_text("vendor", vendor)
      .optional_text("model", model)
      .optional_text("serial_number", serial_number)
      .text("technology", technology)
      .optional_raw("cycle_count", cycle_count ? std::optional<std::string>(std::to_string(*cycle_count)) : std::nullopt)
      .optional_raw("time_to_full", debug_float(time_to_full))
      .optional_raw("time_to_empty", debug_float(time_to_empty))
      .str();
}

std::string WorkstationConfiguration::debug_text() const {
  return DebugText("WorkstationConfiguration")
      .unsigned_integer("timestamp", timestamp)
      .text("id", id)
      .text("agent_version", agent_version)
      .text("workstation_id", workstation_id)
      .text("user_id", user_id)
      .text("user_local_id", user_local_id)
      .text("structure_id", structure_id)
      .text("team_id", team_id)
      .text("user_realname", user_realname)
      .text("user_account", user_account)
      .text("device_name", device_name)
      .text("model", model)
      .unsigned_integer("uptime", uptime)
      .text("os_name", os_name)
      .text("arch", arch)
      .text("os_version", os_version)
      .text("hostname", hostname)
      .unsigned_integer("total_memory", total_memory)
      .unsigned_integer("used_memory", used_memory)
      .number("load_average", load_average)
      .unsigned_integer("cpu_count", cpu_count)
      .number("cpu_used", cpu_used)
      .text("cpu_manufacturer", cpu_manufacturer)
      .text("cpu_model", cpu_model)
      .text("cpu_arch", cpu_arch)
      .raw("installed_applications", debug_records(installed_applications))
      .raw("batteries", debug_records(batteries))
      .raw("screens", debug_records(screens))
      .text("manufacturer_name", manufacturer_name)
      .text("manufacturer_model", manufacturer_model)
      .text("serial_number", serial_number)
      .optional_text("os_caption", os_caption)
      .optional_text("domain", domain)
      .boolean("is_laptop", is_laptop)
      .optional_raw("system_startup_delay", system_startup_delay
                                                ? std::optional<std::string>(std::to_string(*system_startup_delay))
                                                : std::nullopt)
      .str();
}

WorkstationBattery make_workstation_battery(const BatteryReading& reading) {
  return WorkstationBattery{
      .state_of_health = reading.state_of_health * 100,
      .state_of_charge = reading.state_of_charge * 100,
      .energy = reading.energy,
      .energy_full = reading.energy_full,
      .energy_full_design = reading.energy_full_design,
      .energy_rate = reading.energy_rate,
      .state = reading.state,
      .voltage = reading.voltage,
      .temperature = reading.temperature,
      .vendor = reading.vendor,
      .model = reading.model,
      .serial_number = reading.serial_number,
      .technology = reading.technology,
      .cycle_count = reading.cycle_count,
      .time_to_full = reading.time_to_full,
      .time_to_empty = reading.time_to_empty,
  };
}

WorkstationScreen make_workstation_screen(const DisplayReading& reading) {
  WorkstationScreen screen{
      .id = reading.id,
      .name = "Display " + std::to_string(reading.id),
      .x = saturate<std::int32_t>(reading.x),
      .y = saturate<std::int32_t>(reading.y),
      .width = saturate<std::uint32_t>(reading.width),
      .height = saturate<std::uint32_t>(reading.height),
      .rotation = reading.rotation,
      .is_primary = reading.is_primary,
  };
  if (reading.mode) {
    // Bounds without width would give an infinite scale; keep the neutral one.
    if (reading.width > 0) screen.scale_factor = static_cast<float>(reading.mode->pixel_width / reading.width);
    screen.frequency = static_cast<float>(reading.mode->refresh_rate);
  }
  return screen;
}

WorkstationReaders platform_workstation_readers() {
  return {make_system_facts_reader(), make_user_facts_reader(), make_battery_reader(),
          make_display_reader(), make_hardware_profile_reader()};
}

std::unique_ptr<OsWorkstationConfigurationService> WorkstationConfigurationService::create(
    PeltoSettings settings, Configuration configuration, SystemService system_service, WorkstationReaders readers) {
  return std::make_unique<LinuxWorkstationConfigurationService>(
      std::move(settings), std::move(configuration), std::move(system_service), std::move(readers));
}

std::unique_ptr<OsWorkstationConfigurationService> WorkstationConfigurationService::create(
    const Paths& paths, PeltoSettings settings, Configuration configuration) {
  auto readers = platform_workstation_readers();
  auto identity = platform_identity_readers();
  identity.user_facts = readers.user_facts;
  return create(std::move(settings), std::move(configuration), SystemService(paths, std::move(identity)),
                std::move(readers));
}

}  // namespace pelto::services
