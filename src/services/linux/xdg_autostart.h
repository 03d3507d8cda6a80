#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/result.h"
#include "base/start_at_login.h"

namespace pelto::services::linux {

// One argument of a desktop entry's Exec line: quoted where it holds a reserved character, with "%"
// doubled, as the desktop-entry format wants it before the key file's own escapes.
std::string exec_argument(std::string_view argument);

// The XDG autostart entry that runs the program with the arguments at login.
std::string autostart_desktop_entry(std::string_view name, const std::vector<std::string>& program_arguments);

// Writes the autostart entry for the executable whole (a temporary file renamed over the old one);
// fails when the path is not an existing absolute path in UTF-8, or the folder or file cannot be made.
[[nodiscard]] Result<void> register_xdg_autostart(const Paths& paths, const std::filesystem::path& executable);

// Registers the executable with the desktop session to start at the user's next login; logs as the
// launch agent does, never fails.
void setup_autostart(const Paths& paths, Result<std::filesystem::path> executable = current_executable_path());

}  // namespace pelto::services::linux
