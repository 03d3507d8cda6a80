#pragma once

#include <string_view>

namespace pelto::shell {

// Whether the page may open this link in the default browser: a mailto, tel, http or https text whose
// first character after the scheme's colon (after "//" for http and https) is a letter, a digit or an
// underscore, followed by at least one more character.
bool is_link_in_scope(std::string_view url);

}  // namespace pelto::shell
