/*
 * Decides which links a page may hand to the browser, by their scheme prefix and the first
 * character after it.
 */
#include "shell/link_scope.h"

#include <array>

namespace pelto::shell {
namespace {

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool is_link_in_scope(std::string_view url) {
  constexpr std::array<std::string_view, 4> prefixes = {"mailto:", "tel:", "http://", "https://"};
  for (const auto prefix : prefixes) {
    if (!url.starts_with(prefix)) continue;
    const auto rest = url.substr(prefix.size());
    return rest.size() >= 2 && is_word_character(rest.front());
  }
  return false;
}

}  // namespace pelto::shell
