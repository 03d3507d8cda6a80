#pragma once

#include <sys/types.h>

#include <filesystem>

#include "result.h"

namespace pelto {

// Folders the agent makes are its user's alone: they hold the API key and the agent id.
inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;

// Creates the folder with exactly `mode`, whatever the file-creation mask; one that exists as a folder
// (or a link to one) is left as it is. The error is the operating system's.
[[nodiscard]] Result<void> create_folder(const std::filesystem::path& folder, mode_t mode = PRIVATE_FOLDER_MODE);

// The same for the folder and each of its missing parents.
[[nodiscard]] Result<void> create_folders(const std::filesystem::path& folder, mode_t mode = PRIVATE_FOLDER_MODE);

}  // namespace pelto
