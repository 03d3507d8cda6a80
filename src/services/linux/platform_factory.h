#pragma once

#include <memory>

#include "services/platform.h"

namespace pelto::services::linux {

// The Linux readers of the platform interfaces, reading the machine's own files.
std::shared_ptr<const UserFactsReader> make_user_facts_reader();
std::shared_ptr<const PlatformIdentifierReader> make_platform_identifier_reader();
std::shared_ptr<const UserDirectory> make_user_directory();
std::unique_ptr<InstalledApplicationsLister> make_installed_applications_lister();
std::unique_ptr<SystemFactsReader> make_system_facts_reader();
std::unique_ptr<BatteryReader> make_battery_reader();
std::unique_ptr<DisplayReader> make_display_reader();
std::unique_ptr<HardwareProfileReader> make_hardware_profile_reader();

}  // namespace pelto::services::linux
