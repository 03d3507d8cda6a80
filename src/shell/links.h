#pragma once

#include <string_view>

namespace pelto::shell {

// The links the page may open in the default browser; the application opens them for the page's
// "plugin:shell|open" and for a click that would take the page away (links.cpp).

// Whether the page may open this link in the default browser: a mailto, tel, http or https text whose
// first character after the scheme's colon (after "//" for http and https) is a letter, a digit or an
// underscore, followed by at least one more character.
bool is_link_in_scope(std::string_view url);

}  // namespace pelto::shell
