/*
 * Gives the Paths that Paths::from_environment computes under a chosen environment. It overwrites
 * or unsets the home and XDG base-directory variables in this process, computes, then puts each
 * variable back exactly as it was, set or unset. A failure is rethrown as runtime_error.
 */
#include "support/agent_paths.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace pelto::testing {

Paths paths_seen_with(const std::map<std::string, std::string>& environment) {
  static const char* const NAMES[] = {"HOME",          "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                      "XDG_DATA_HOME", "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : NAMES) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    const auto it = environment.find(name);
    if (it != environment.end()) {
      setenv(name, it->second.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  auto paths = Paths::from_environment();
  for (const auto& [name, old] : saved) {
    if (old) {
      setenv(name, old->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // The variables are already restored here, so a throw still leaves the process environment as it
  // was found.
  if (!paths) throw std::runtime_error(paths.error());
  return *paths;
}

}  // namespace pelto::testing
