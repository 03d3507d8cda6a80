#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/result.h"
#include "services/linux/session_bus.h"

namespace pelto::services::linux {

// The agent's own GNOME Shell extension, which publishes the focused window on the Shell's connection.
inline constexpr const char* GNOME_EXTENSION_UUID = "front-window@corvane.io";
// The first Shell version that loads extensions as ES modules.
inline constexpr int GNOME_MODULE_EXTENSIONS_VERSION = 45;

// The major number of a Shell version text such as "43.9" or "46.beta"; nothing when there is none.
std::optional<int> parse_shell_major_version(std::string_view version);

// The extension's files for a Shell of that major version, by file name.
std::map<std::string, std::string> gnome_extension_files(int shell_major_version);

// Where the Shell finds the extension: in a system data folder, as the package installs it, or in the
// user's own.
enum class GnomeExtensionCopy { System, User };

// Puts the extension where the Shell looks for it: nothing where one of the system data folders (all but
// the first of `data_folders`, the user's) holds its files as this Shell version needs them; else its files
// in <data_folders[0]>/gnome-shell/extensions/<uuid>/, each written whole where it differs.
[[nodiscard]] Result<GnomeExtensionCopy> install_gnome_extension(const std::vector<std::filesystem::path>& data_folders,
                                                                 int shell_major_version);

// Whether any of the data folders holds the extension.
bool gnome_extension_installed(const std::vector<std::filesystem::path>& data_folders);

// Adds the extension to the Shell's enabled-extensions, unless the user has disabled it (it is in
// disabled-extensions, which is never changed). Fails when the Shell's settings schema is not installed.
[[nodiscard]] Result<void> enable_gnome_extension();

// Whether the Shell's settings let the extension run: in enabled-extensions, not in disabled-extensions,
// and user extensions not turned off (disable-user-extensions). Fails as enable_gnome_extension does.
[[nodiscard]] Result<bool> gnome_extension_allowed();


// In the log folder: the agent has enabled its GNOME Shell extension for this user once.
inline constexpr const char* GNOME_EXTENSION_ENABLED_FILE = "gnome-extension-enabled";

// Whether the GNOME Shell of a Wayland session, where KWin is not the compositor, is on the bus: the agent's
// extension is the session's source of the front window.
bool gnome_shell_serves(const SessionBus& bus);

// At the agent's start, in a GNOME Shell Wayland session: the agent's extension put in place (a system copy
// serves, else the user's is written whole where it differs) and, the first time only, enabled; a record of
// that in the log folder. Logs what fails, never fails.
void setup_gnome_extension(const Paths& paths);

}  // namespace pelto::services::linux
