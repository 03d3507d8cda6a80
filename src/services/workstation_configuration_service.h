#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "services/application_service.h"
#include "services/configuration_service.h"
#include "services/platform.h"
#include "services/system_service.h"
#include "services/settings.h"

namespace pelto::services {

// One active display; positions and sizes in points.
struct WorkstationScreen {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float rotation = 0;  // degrees
  float scale_factor = 1;
  float frequency = 0;  // hertz
  bool is_primary = false;

  bool operator==(const WorkstationScreen&) const = default;
  std::string debug_text() const;
};

// One battery; health and charge in percent, energies in joules, power in watts.
struct WorkstationBattery {
  float state_of_health = 0;
  float state_of_charge = 0;
  float energy = 0;
  float energy_full = 0;
  float energy_full_design = 0;
  float energy_rate = 0;
  std::string state;
  float voltage = 0;                 // volts
  std::optional<float> temperature;  // kelvin
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serial_number;
  std::string technology;
  std::optional<std::uint32_t> cycle_count;
  std::optional<float> time_to_full;   // seconds
  std::optional<float> time_to_empty;  // seconds

  bool operator==(const WorkstationBattery&) const = default;
  std::string debug_text() const;
};

// What the agent reports about the workstation at one moment.
struct WorkstationConfiguration {
  std::uint64_t timestamp = 0;
  std::string id;
  std::string agent_version;
  std::string workstation_id;
  std::string user_id;
  std::string user_local_id;
  std::string structure_id;
  std::string team_id;
  std::string user_realname;
  std::string user_account;
  std::string device_name;
  std::string model;
  std::uint64_t uptime = 0;  // seconds
  std::string os_name;
  std::string arch;
  std::string os_version;
  std::string hostname;
  std::uint64_t total_memory = 0;  // bytes
  std::uint64_t used_memory = 0;   // bytes
  double load_average = 0;
  std::size_t cpu_count = 0;
  float cpu_used = 0;  // percent
  std::string cpu_manufacturer;
  std::string cpu_model;
  std::string cpu_arch;
  std::vector<application_service::Application> installed_applications;
  std::vector<WorkstationBattery> batteries;
  std::vector<WorkstationScreen> screens;
  std::string manufacturer_name;
  std::string manufacturer_model;
  std::string serial_number;
  std::optional<std::string> os_caption;
  std::optional<std::string> domain;
  bool is_laptop = false;
  std::optional<std::uint16_t> system_startup_delay;

  bool operator==(const WorkstationConfiguration&) const = default;
  std::string debug_text() const;
};

// The battery as reported: the reader's ratios turned into percent, the rest as read.
WorkstationBattery make_workstation_battery(const BatteryReading& reading);

// The screen as reported: named after its id, bounds as whole numbers saturating at their types' limits.
WorkstationScreen make_workstation_screen(const DisplayReading& reading);

// Describes the workstation, reading the machine anew at every build.
class OsWorkstationConfigurationService {
 public:
  virtual ~OsWorkstationConfigurationService() = default;
  // Blocks while the machine is read. Every failure of a reader leaves its fields empty; a record is
  // always built.
  virtual WorkstationConfiguration build() = 0;
};

// The platform readers that a workstation build reads through.
struct WorkstationReaders {
  std::unique_ptr<SystemFactsReader> system_facts;
  std::shared_ptr<const UserFactsReader> user_facts;
  std::unique_ptr<BatteryReader> batteries;
  std::unique_ptr<DisplayReader> displays;
  std::unique_ptr<HardwareProfileReader> hardware_profile;
};

// The platform's readers of the machine itself.
WorkstationReaders platform_workstation_readers();

// Picks this platform's workstation-configuration service.
class WorkstationConfigurationService {
 public:
  // The configuration must name a structure and a team. Does no input or output.
  static std::unique_ptr<OsWorkstationConfigurationService> create(PeltoSettings settings,
                                                                   Configuration configuration,
                                                                   SystemService system_service,
                                                                   WorkstationReaders readers);
  // With the machine's own readers; `paths` serves the system facts.
  static std::unique_ptr<OsWorkstationConfigurationService> create(const Paths& paths, PeltoSettings settings,
                                                                   Configuration configuration);
};

}  // namespace pelto::services
