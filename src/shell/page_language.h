#pragma once

#include <string>

namespace pelto::shell {

// The language the page is given, from the user's locale: "fr-FR" for fr_FR.UTF-8, "en-US" for C or POSIX.
std::string page_language();

}  // namespace pelto::shell
