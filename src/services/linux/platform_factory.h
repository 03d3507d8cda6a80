#pragma once

#include <memory>
#include <string_view>

#include "base/paths.h"
#include "services/platform.h"

namespace pelto::services::linux {

// In the log folder: the agent has enabled its GNOME Shell extension for this user once.
inline constexpr const char* GNOME_EXTENSION_ENABLED_FILE = "gnome-extension-enabled";

// The Linux readers of the platform interfaces, reading the machine's own files.
std::shared_ptr<const UserFactsReader> make_user_facts_reader();
std::shared_ptr<const PlatformIdentifierReader> make_platform_identifier_reader();
std::shared_ptr<const UserDirectory> make_user_directory();
std::unique_ptr<InstalledApplicationsLister> make_installed_applications_lister();
std::unique_ptr<SystemFactsReader> make_system_facts_reader();
std::unique_ptr<BatteryReader> make_battery_reader();
std::unique_ptr<DisplayReader> make_display_reader();
std::unique_ptr<HardwareProfileReader> make_hardware_profile_reader();

// At the agent's start, in a GNOME Shell Wayland session: the agent's extension put in place (a system copy
// serves, else the user's is written whole where it differs) and, the first time only, enabled; a record of
// that in the log folder. Logs what fails, never fails.
void setup_gnome_extension(const Paths& paths);

// A Wayland session, from the values of WAYLAND_DISPLAY and XDG_SESSION_TYPE (empty when unset).
bool is_wayland_session(std::string_view wayland_display, std::string_view session_type);

// The front-window reader of the session, picked from its environment: the i3-compatible IPC where
// SWAYSOCK names a socket that answers; in a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE
// "wayland") KWin's scripting where KWin is on the session bus, the agent's GNOME Shell extension where
// GNOME Shell is; else the X server's reader, which sees X11 and XWayland windows only.
FrontWindowSource choose_front_window_source();

}  // namespace pelto::services::linux
