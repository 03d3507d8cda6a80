#pragma once

#include <string>
#include <string_view>

namespace pelto {

bool is_utf8(std::string_view text);

// Appends one code point, written in UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string make_utf8(std::string_view text);

}  // namespace pelto
