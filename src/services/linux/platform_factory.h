#pragma once

#include <memory>
#include <string_view>

#include "base/paths.h"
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

// The front-window reader of the session, picked from its environment: the i3-compatible IPC where
// SWAYSOCK names a socket that answers; in a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE
// "wayland") KWin's scripting where KWin is on the session bus, the agent's GNOME Shell extension where
// GNOME Shell is; else the X server's reader, which sees X11 and XWayland windows only.
FrontWindowSource choose_front_window_source();

}  // namespace pelto::services::linux
