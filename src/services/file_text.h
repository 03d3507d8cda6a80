#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace pelto::services {

// The whole content of an open file descriptor; fails on a read error.
[[nodiscard]] Result<std::string> read_all(int fd);

// The whole content of a file; fails when it cannot be opened or read.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& file);

// Replaces the file's whole content in one step: a temporary file beside it, renamed over it.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& file, std::string_view content);

}  // namespace pelto::services
