#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace pelto {

// A-Z mapped to a-z; every other byte is left as it is, whatever the locale.
constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string to_ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = to_ascii_lower(c);
  return lower;
}

// Equal once A-Z are mapped to a-z; every other byte must match as it is.
inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return to_ascii_lower(x) == to_ascii_lower(y); });
}

}  // namespace pelto
