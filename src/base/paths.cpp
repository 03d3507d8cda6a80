/*
 * Derives each location the agent uses from one Paths value. Every getter builds on
 * `config_folder`, `state_folder` or `home`, so setting `home`, `config_home` and `state_home`
 * moves all of them except the managed list and the proxy folder. `from_environment` fills the two
 * base folders from the environment, and the home folder from $HOME or else the user database. It
 * fails with NO_HOME_FOLDER when neither gives one.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pelto {

namespace fs = std::filesystem;

namespace {

// An empty or relative value is invalid for a base directory and is ignored.
fs::path base_directory(const char* variable) {
  const char* value = std::getenv(variable);
  // An empty string is not absolute, so an empty value falls back in the same way as a relative
  // one.
  return value != nullptr && fs::path(value).is_absolute() ? fs::path(value) : fs::path();
}

}  // namespace

// Example: with config_home empty and home "/home/u", this gives "/home/u/.config", and
// agent_folder gives "/home/u/.config/Corvane".
fs::path Paths::config_folder() const { return config_home.empty() ? home / ".config" : config_home; }
fs::path Paths::state_folder() const { return state_home.empty() ? home / ".local" / "state" : state_home; }
fs::path Paths::agent_folder() const { return config_folder() / "Corvane"; }
fs::path Paths::configuration_file() const { return agent_folder() / "configuration.json"; }
fs::path Paths::agent_id_file() const { return agent_folder() / "agent-id.json"; }
fs::path Paths::log_folder() const { return state_folder() / "Corvane"; }
fs::path Paths::log_file() const { return log_folder() / "logs"; }
fs::path Paths::user_managed_list() const { return config_folder() / "io.corvane.agent.plist"; }
fs::path Paths::launch_agents_folder() const { return home / "Library" / "LaunchAgents"; }
fs::path Paths::launch_agent_file() const { return launch_agents_folder() / "Corvane.plist"; }
fs::path Paths::proxy_socket() const { return proxy_folder / "proxy"; }
fs::path Paths::autostart_folder() const { return config_folder() / "autostart"; }
fs::path Paths::autostart_file() const { return autostart_folder() / "Corvane.desktop"; }

Result<Paths> Paths::from_environment() {
  Paths paths;
  paths.config_home = base_directory("XDG_CONFIG_HOME");
  paths.state_home = base_directory("XDG_STATE_HOME");
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    paths.home = home;
    return paths;
  }
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // The entry is that of the real user id. A failed look-up, or an entry with an empty home
  // folder, falls through to the error.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    paths.home = found->pw_dir;
    return paths;
  }
  return fail(NO_HOME_FOLDER);
}

}  // namespace pelto
