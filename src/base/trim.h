#pragma once

#include <string_view>

namespace pelto {

// The text without leading and trailing white space.
std::string_view trim(std::string_view text);

}  // namespace pelto
