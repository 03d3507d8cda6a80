#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace pelto::services::linux {

// The whole content of a file; the error names the file and the reason.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& file);

// The text without leading and trailing white space.
std::string_view trim(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string make_valid_utf8(std::string_view text);

}  // namespace pelto::services::linux
