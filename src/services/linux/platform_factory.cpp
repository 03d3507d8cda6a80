#include "services/linux/platform_factory.h"

#include "services/linux/desktop_entry_lister.h"
#include "services/linux/dmi_hardware_profile_reader.h"
#include "services/linux/machine_id_reader.h"
#include "services/linux/passwd_user_directory.h"
#include "services/linux/power_supply_battery_reader.h"
#include "services/linux/proc_system_facts_reader.h"
#include "services/linux/user_facts_reader.h"
#include "services/linux/xrandr_display_reader.h"

namespace pelto::services::linux {

std::shared_ptr<const UserFactsReader> make_user_facts_reader() { return std::make_shared<LinuxUserFactsReader>(); }

std::shared_ptr<const PlatformIdentifierReader> make_platform_identifier_reader() {
  return std::make_shared<MachineIdReader>();
}

std::shared_ptr<const UserDirectory> make_user_directory() { return std::make_shared<PasswdUserDirectory>(); }

std::unique_ptr<InstalledApplicationsLister> make_installed_applications_lister() {
  return std::make_unique<DesktopEntryLister>();
}

std::unique_ptr<SystemFactsReader> make_system_facts_reader() { return std::make_unique<ProcSystemFactsReader>(); }

std::unique_ptr<BatteryReader> make_battery_reader() { return std::make_unique<PowerSupplyBatteryReader>(); }

std::unique_ptr<DisplayReader> make_display_reader() { return std::make_unique<XrandrDisplayReader>(); }

std::unique_ptr<HardwareProfileReader> make_hardware_profile_reader() {
  return std::make_unique<DmiHardwareProfileReader>();
}

}  // namespace pelto::services::linux
