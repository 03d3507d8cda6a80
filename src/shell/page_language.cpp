/*
 * Derives a hyphenated language tag from GLib's first language name.
 */
#include "shell/page_language.h"

#include <glib.h>

namespace pelto::shell {

std::string page_language() {
  const gchar* const* names = g_get_language_names();
  std::string name = names != nullptr && names[0] != nullptr ? names[0] : "C";
  // Drops the codeset and the modifier: "de_DE.UTF-8@euro" becomes "de_DE", and then "de-DE".
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "en-US";
  for (auto& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

}  // namespace pelto::shell
