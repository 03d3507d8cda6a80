#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelto::services::linux {

// The variables of a file of shell-like assignments (os-release(5), machine-info(5)); lines that are no
// valid assignment are skipped and a later assignment wins.
std::map<std::string, std::string> parse_env_file(std::string_view text);

// The parsed file, or nothing when it cannot be read.
std::optional<std::map<std::string, std::string>> read_env_file(const std::filesystem::path& file);

}  // namespace pelto::services::linux
