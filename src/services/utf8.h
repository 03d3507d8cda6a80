#pragma once

#include <string>
#include <string_view>

namespace pelto::services {

bool is_utf8(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string make_utf8(std::string_view text);

}  // namespace pelto::services
