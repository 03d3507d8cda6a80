#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace pelto {

// What every start-at-login registration shares, whichever file the platform reads at login.

// The registration's name: a launch agent's label and file stem, an autostart entry's name.
inline constexpr const char* START_AT_LOGIN_NAME = "Corvane";

// The running executable, from /proc/self/exe.
[[nodiscard]] Result<std::filesystem::path> current_executable_path();

// The executable's path as text, as a start-at-login registration names it; fails when it is not an
// existing absolute path in UTF-8.
[[nodiscard]] Result<std::string> registrable_executable(const std::filesystem::path& executable);

// Fails, saying why, when someone other than the user or root could replace the executable or, once it is
// gone, put a program of theirs at its path: the file or a folder above it belongs to another user, the
// file can be written by group or others, or so can a folder above it (a sticky one included, where anyone
// may create the name anew). Links on the way are judged, and so is the path they lead to.
[[nodiscard]] Result<void> check_executable_owners(const std::filesystem::path& executable);

// Logs the attempt to register the executable for start at login; false when its path could not be had.
bool log_autostart_attempt(const Result<std::filesystem::path>& executable);

// The executable's path when a registration may name it: registrable, and refused by check_executable_owners
// with a Warn line. Nothing is logged for a path that is not registrable.
[[nodiscard]] Result<std::string> executable_to_register(const std::filesystem::path& executable);

}  // namespace pelto
