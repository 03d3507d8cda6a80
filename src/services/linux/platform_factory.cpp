#include "services/linux/platform_factory.h"

#include <cstdlib>
#include <string_view>

#include "base/folders.h"
#include "base/logging.h"
#include "services/linux/desktop_entry_lister.h"
#include "services/linux/dmi_hardware_profile_reader.h"
#include "services/linux/front_window.h"
#include "services/linux/gnome_shell_extension.h"
#include "services/linux/gnome_shell_front_window_reader.h"
#include "services/linux/kwin_front_window_reader.h"
#include "services/linux/machine_id_reader.h"
#include "services/linux/passwd_user_directory.h"
#include "services/linux/power_supply_battery_reader.h"
#include "services/linux/proc_system_facts_reader.h"
#include "services/linux/session_lock_watcher.h"
#include "services/linux/sway_front_window_reader.h"
#include "services/linux/sway_placement.h"
#include "services/linux/user_facts_reader.h"
#include "services/linux/x11_front_window_reader.h"
#include "services/linux/xdg_autostart.h"
#include "services/linux/xrandr_display_reader.h"

namespace pelto::services::linux {
namespace {

constexpr const char* TARGET = "pelto::services::linux::platform_factory";

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The extension takes effect when the Shell loads it: at once where the Shell sees it already, else (on
// Wayland, where the Shell cannot restart) at the next login. Until then the X server's reader serves.
FrontWindowSource gnome_shell_source(SessionBus bus, bool wayland) {
  auto reader = std::make_unique<GnomeShellFrontWindowReader>(
      std::move(bus), std::make_unique<X11FrontWindowReader>(std::string(), "/proc", wayland));
  if (reader->ask_extension()) {
    log::info(TARGET, "Front window read through the GNOME Shell extension {}.", GNOME_EXTENSION_UUID);
    return {std::move(reader), true};
  }
  // The user may have turned it off in the Extensions application; that choice is theirs.
  if (const auto allowed = gnome_extension_allowed(); allowed && !*allowed) {
    log::warn(TARGET,
              "The GNOME Shell extension {} is turned off in the Shell's settings: windows of Wayland-native "
              "applications are not seen, only those of X11 applications (through XWayland).",
              GNOME_EXTENSION_UUID);
    return {std::move(reader), false, true};
  }
  if (gnome_extension_installed(xdg_data_folders())) {
    log::warn(TARGET, "The GNOME Shell extension {} is installed and enabled; it takes effect at the next login.",
              GNOME_EXTENSION_UUID);
  }
  return {std::move(reader), false};
}

}  // namespace

FrontWindowSource choose_front_window_source() {
  if (const auto sway = environment("SWAYSOCK"); !sway.empty()) {
    if (auto probe = SwayIpc::connect(std::string(sway))) {
      log::info(TARGET, "Front window read through the compositor's IPC.");
      return {std::make_unique<SwayFrontWindowReader>(std::string(sway)), true};
    }
    log::warn(TARGET, "The compositor's IPC socket in SWAYSOCK does not answer.");
  }
  const bool wayland = in_wayland_session();
  if (wayland) {
    if (auto bus = SessionBus::open()) {
      if (bus->owner_of("org.kde.KWin")) {
        if (auto reader = KWinFrontWindowReader::start(std::move(*bus))) {
          log::info(TARGET, "Front window read through a KWin script.");
          return {std::move(*reader), true};
        } else {
          log::warn(TARGET, "Cannot read the front window through KWin: {}", reader.error());
        }
      } else if (gnome_shell_serves(*bus)) {
        return gnome_shell_source(std::move(*bus), wayland);
      }
    }
  }
  return {std::make_unique<X11FrontWindowReader>(std::string(), "/proc", wayland), false};
}

}  // namespace pelto::services::linux

namespace pelto::services {

std::shared_ptr<const UserFactsReader> make_user_facts_reader() {
  return std::make_shared<linux::LinuxUserFactsReader>();
}

std::shared_ptr<const PlatformIdentifierReader> make_platform_identifier_reader() {
  return std::make_shared<linux::MachineIdReader>();
}

std::shared_ptr<const UserDirectory> make_user_directory() { return std::make_shared<linux::PasswdUserDirectory>(); }

std::unique_ptr<InstalledApplicationsLister> make_installed_applications_lister() {
  return std::make_unique<linux::DesktopEntryLister>();
}

std::unique_ptr<SystemFactsReader> make_system_facts_reader() {
  return std::make_unique<linux::ProcSystemFactsReader>();
}

std::unique_ptr<BatteryReader> make_battery_reader() { return std::make_unique<linux::PowerSupplyBatteryReader>(); }

std::unique_ptr<DisplayReader> make_display_reader() { return std::make_unique<linux::XrandrDisplayReader>(); }

std::unique_ptr<HardwareProfileReader> make_hardware_profile_reader() {
  return std::make_unique<linux::DmiHardwareProfileReader>();
}

FrontWindowSource make_front_window_reader() {
  auto source = linux::choose_front_window_source();
  if (!source.wayland && !source.explained && linux::in_wayland_session()) {
    log::warn(linux::TARGET,
              "This is a Wayland session: windows of Wayland-native applications are not seen, only those of "
              "X11 applications (through XWayland).");
  }
  return source;
}

std::unique_ptr<SessionPresenceReader> make_session_presence_reader() { return linux::SessionLockWatcher::start(); }

CompositorPlacement* compositor_placement() {
  static const std::unique_ptr<CompositorPlacement> session = []() -> std::unique_ptr<CompositorPlacement> {
    const auto socket = linux::environment("SWAYSOCK");
    if (socket.empty()) return nullptr;
    return std::make_unique<linux::SwayPlacement>(socket);
  }();
  return session.get();
}

void setup_autostart(const Paths& paths) { linux::setup_autostart(paths); }

void prepare_front_window_source(const Paths& paths) { linux::setup_gnome_extension(paths); }

}  // namespace pelto::services
