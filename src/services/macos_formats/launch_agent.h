#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/result.h"
#include "base/start_at_login.h"

namespace pelto::services::macos {

// The launch-agent property list that runs the program with the arguments at login.
std::string launch_agent_plist(std::string_view label, const std::vector<std::string>& program_arguments);

// Writes the registration file for the executable; fails when the path is not an existing absolute
// path in UTF-8, when check_executable_owners does, or when the folder or file cannot be made.
[[nodiscard]] Result<void> register_launch_agent(const Paths& paths, const std::filesystem::path& executable);

// Registers the executable to start at the user's next login; logs, never fails. An executable that
// check_executable_owners refuses is not registered, with one Warn line saying why.
void setup_autostart(const Paths& paths, Result<std::filesystem::path> executable = current_executable_path());

}  // namespace pelto::services::macos
