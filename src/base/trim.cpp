/*
 * Trims ASCII white space from both ends, returning a view of the input.
 */
#include "base/trim.h"

namespace pelto {

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(SPACE);
  // Empty or all-space input gives an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

}  // namespace pelto
