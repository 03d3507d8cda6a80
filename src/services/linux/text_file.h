#pragma once

#include <string_view>

namespace pelto::services::linux {

// The text without leading and trailing white space.
std::string_view trim(std::string_view text);

}  // namespace pelto::services::linux
