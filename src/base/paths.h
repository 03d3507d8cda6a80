#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace pelto {

// Every location the agent uses, built from one home folder, the XDG base directories, the machine-level
// managed list and the folder of the extension socket, so that tests can move them all.
struct Paths {
  std::filesystem::path home;
  std::filesystem::path config_home = {};  // the XDG configuration folder; empty means ~/.config
  std::filesystem::path state_home = {};   // the XDG state folder; empty means ~/.local/state
  std::filesystem::path machine_managed_list = CORVANE_MANAGED_LIST;
  std::filesystem::path proxy_folder = "/tmp/corvane";

  std::filesystem::path config_folder() const;       // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path state_folder() const;        // $XDG_STATE_HOME, else ~/.local/state
  std::filesystem::path agent_folder() const;        // $XDG_CONFIG_HOME/Corvane
  std::filesystem::path configuration_file() const;  // .../Corvane/configuration.json
  std::filesystem::path agent_id_file() const;       // .../Corvane/agent-id.json
  std::filesystem::path log_folder() const;          // $XDG_STATE_HOME/Corvane
  std::filesystem::path log_file() const;            // $XDG_STATE_HOME/Corvane/logs
  std::filesystem::path user_managed_list() const;   // $XDG_CONFIG_HOME/io.corvane.agent.plist
  std::filesystem::path launch_agents_folder() const;  // ~/Library/LaunchAgents, read on macOS only
  std::filesystem::path launch_agent_file() const;     // ~/Library/LaunchAgents/Corvane.plist
  std::filesystem::path proxy_socket() const;          // /tmp/corvane/proxy
  std::filesystem::path autostart_folder() const;      // $XDG_CONFIG_HOME/autostart
  std::filesystem::path autostart_file() const;        // $XDG_CONFIG_HOME/autostart/Corvane.desktop

  // The home folder from $HOME, else the user database; the base directories from absolute values of
  // $XDG_CONFIG_HOME and $XDG_STATE_HOME (an empty or relative value is ignored).
  [[nodiscard]] static Result<Paths> from_environment();
};

inline constexpr const char* NO_HOME_FOLDER = "Cannot determine the home folder.";

}  // namespace pelto
