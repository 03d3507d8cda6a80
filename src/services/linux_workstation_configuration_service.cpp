/*
 * Assembles the Linux WorkstationConfiguration record from the injected readers, the system
 * service, the settings and the configuration. build refreshes the system facts first and keeps
 * them in system_, then reads batteries, hardware profile and displays from their readers and
 * copies identities, user, system, memory and processor facts into the record. Fields that have no
 * source here are set explicitly to empty or none, and a reader that gives nothing leaves its
 * fields at their defaults.
 */
#include "services/linux_workstation_configuration_service.h"

#include "base/agent_version.h"
#include "base/logging.h"
#include "base/unix_time.h"
#include "base/utf8.h"

namespace pelto::services {
namespace {

constexpr const char* TARGET = "pelto::services::linux::linux_workstation_configuration_service";

// The record's timestamp is unsigned, so a clock set before 1970 is logged and gives 0 instead of
// wrapping around.
std::uint64_t unsigned_unix_seconds_now() {
  const auto seconds = unix_seconds_now();
  if (seconds < 0) {
    log::error(TARGET, "The system clock is before the Unix epoch.");
    return 0;
  }
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

LinuxWorkstationConfigurationService::LinuxWorkstationConfigurationService(PeltoSettings settings,
                                                                           Configuration configuration,
                                                                           SystemService system_service,
                                                                           WorkstationReaders readers)
    : settings_(std::move(settings)),
      configuration_(std::move(configuration)),
      system_service_(std::move(system_service)),
      readers_(std::move(readers)) {}

WorkstationConfiguration LinuxWorkstationConfigurationService::build() {
  // Stored in the member rather than a local; the processor, memory, uptime and host fields
  // further down are all read from system_.
  system_ = readers_.system_facts->refresh();
  const auto computer = readers_.hardware_profile->read_hardware_profile();

  WorkstationConfiguration record;
  record.installed_applications = {};
  const System system = system_service_.get_system_infos();

  for (const auto& battery : readers_.batteries->read_batteries()) {
    record.batteries.push_back(make_workstation_battery(battery));
  }
  // Any battery at all marks the workstation as a laptop.
  record.is_laptop = !record.batteries.empty();

  // Only the first processor's vendor and brand are kept; with no processors both fields stay at
  // their defaults.
  if (!system_.processors.empty()) {
    record.cpu_manufacturer = system_.processors.front().vendor;
    record.cpu_model = system_.processors.front().brand;
  }

  // Each display from the reader becomes one screen, in the reader's order.
  for (const auto& display : readers_.displays->list_displays()) {
    record.screens.push_back(make_workstation_screen(display));
  }

  record.timestamp = unsigned_unix_seconds_now();

  // The record id and the workstation id both take the workstation id from the settings.
  record.id = settings_.system_id.workstation_id;
  record.workstation_id = settings_.system_id.workstation_id;
  record.user_id = settings_.system_id.user_id;
  record.user_local_id = settings_.system_id.user_local_id;
  record.agent_version = AGENT_VERSION;
  // A missing structure or team gives an empty string.
  record.structure_id = configuration_.structure.value_or("");
  record.team_id = configuration_.team.value_or("");

  const auto full_name = readers_.user_facts->full_name();
  // A full name that is missing or not valid UTF-8 gives an empty string.
  record.user_realname = full_name && is_utf8(*full_name) ? *full_name : std::string();

  record.user_account = system.user_username;
  record.device_name = system.device_name;
  record.model = system.device_platform;
  record.os_name = system.device_distro;
  record.arch = system.device_arch;

  record.uptime = system_.uptime;
  record.os_version = system_.os_version.value_or("");
  record.hostname = system_.host_name.value_or("");
  record.total_memory = system_.total_memory;
  record.used_memory = system_.used_memory;
  record.load_average = system_.load_average;
  // The processor count is the number of processors in the refreshed facts.
  record.cpu_count = system_.processors.size();
  record.cpu_used = system_.cpu_usage;
  record.cpu_arch = system_.cpu_arch.value_or("");

  // Without a hardware profile the manufacturer, model and serial fields keep their defaults.
  if (computer) {
    record.manufacturer_name = computer->manufacturer;
    record.manufacturer_model = computer->hardware_model;
    record.serial_number = computer->machine_serial;
  }

  // These fields have no source on this platform and are set to none explicitly.
  record.os_caption = std::nullopt;
  record.domain = std::nullopt;
  record.system_startup_delay = std::nullopt;
  return record;
}

}  // namespace pelto::services
