#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace pelto {

// Every location the agent uses, built from one home folder, the machine-level managed list
// and the folder of the extension socket, so that tests can move them all.
struct Paths {
  std::filesystem::path home;
  std::filesystem::path config_home = {};  // the XDG configuration folder; empty means ~/.config
  std::filesystem::path machine_managed_list = CORVANE_MANAGED_LIST;
  std::filesystem::path proxy_folder = "/tmp/corvane";

  std::filesystem::path agent_folder() const;        // ~/Library/Application Support/Corvane
  std::filesystem::path configuration_file() const;  // .../Corvane/configuration.json
  std::filesystem::path agent_id_file() const;       // .../Corvane/agent-id.json
  std::filesystem::path log_folder() const;          // ~/Library/Logs/Corvane
  std::filesystem::path log_file() const;            // ~/Library/Logs/Corvane/logs
  std::filesystem::path user_managed_list() const;   // ~/Library/Preferences/io.corvane.agent.plist
  std::filesystem::path launch_agents_folder() const;  // ~/Library/LaunchAgents
  std::filesystem::path launch_agent_file() const;     // ~/Library/LaunchAgents/Corvane.plist
  std::filesystem::path proxy_socket() const;          // /tmp/corvane/proxy
  std::filesystem::path autostart_folder() const;      // $XDG_CONFIG_HOME/autostart
  std::filesystem::path autostart_file() const;        // $XDG_CONFIG_HOME/autostart/Corvane.desktop

  // The home folder from $HOME, else the user database; the configuration folder from an absolute
  // $XDG_CONFIG_HOME.
  [[nodiscard]] static Result<Paths> from_environment();
};

inline constexpr const char* NO_HOME_FOLDER = "Cannot determine the home folder.";

}  // namespace pelto
