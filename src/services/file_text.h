#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace pelto::services {

// The whole content of an open file descriptor; fails on a read error.
[[nodiscard]] Result<std::string> read_all(int fd);

// The whole content of a file; the error names the file and the reason.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& file);

// Creates the file (0666 less the file-creation mask) or empties it, then writes the content.
[[nodiscard]] Result<void> write_text_file(const std::filesystem::path& file, std::string_view content);

// Replaces the file's whole content in one step: a temporary file beside it (mode 0600), renamed over it,
// so a concurrent reader sees the old content or the new one, never a part of either.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& file, std::string_view content);

}  // namespace pelto::services
