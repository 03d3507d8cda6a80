#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace pelto::services {

// The whole content of an open file descriptor; fails on a read error, and when there is more than
// `max_size` bytes, without reading further.
[[nodiscard]] Result<std::string> read_all(int fd, std::size_t max_size = std::string::npos);

// The whole content of a file; the error names the file and the reason.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& file);

// Creates the file (0666 less the file-creation mask) or empties it, then writes the content.
[[nodiscard]] Result<void> write_text_file(const std::filesystem::path& file, std::string_view content);

// Replaces the file's whole content in one step: a temporary file beside it (mode 0600), renamed over it,
// so a concurrent reader sees the old content or the new one, never a part of either. Temporary files
// that earlier replacements of the same file left behind are removed first.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& file, std::string_view content);

// Removes the temporary files of `file` that a replacement left when it was killed; those of a replacement
// still running are kept.
void remove_stale_temporaries(const std::filesystem::path& file);

}  // namespace pelto::services
