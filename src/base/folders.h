#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelto {

// Folders the agent makes are its user's alone: they hold the API key and the agent id.
inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;

// Creates the folder with exactly `mode`, whatever the file-creation mask; one that exists as a folder
// (or a link to one) is left as it is. The error is the operating system's.
[[nodiscard]] Result<void> create_folder(const std::filesystem::path& folder, mode_t mode = PRIVATE_FOLDER_MODE);

// The same for the folder and each of its missing parents.
[[nodiscard]] Result<void> create_folders(const std::filesystem::path& folder, mode_t mode = PRIVATE_FOLDER_MODE);

// An account as the agent's messages name it: "bob (uid 1001)", or "uid 1001" when it has no name.
std::string describe_user(uid_t uid);

// Fails, naming the folder and its owner, when the folder (a link is followed) is a directory that another
// user could change: it belongs to someone else, or group or others may write to it. A folder that is
// missing, or that is no directory at all, is left to the caller.
[[nodiscard]] Result<void> check_own_folder(const std::filesystem::path& folder);

// check_own_folder, with a refusal logged at Error under `target` when it is first found, and again only
// once the folder was found right in between, however often the folder is looked at.
[[nodiscard]] Result<void> use_own_folder(const std::filesystem::path& folder, std::string_view target);

}  // namespace pelto
