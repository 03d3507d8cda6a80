/*
 * Checks that Paths::from_environment puts the configuration-side files under XDG_CONFIG_HOME and
 * the logs under XDG_STATE_HOME when those hold absolute paths. When a variable is empty or
 * relative, the matching folder falls back to .config or .local/state under HOME. The proxy socket
 * stays at one fixed path under /tmp whatever the environment holds.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/scoped_env.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// One table row: the two XDG values to set, and the folders that the config-side and state-side
// files are then expected under.
struct BaseDirectoryCase {
  const char* name;
  std::string config_home;
  std::string state_home;
  fs::path config_folder;
  fs::path state_folder;
};

TEST(Paths, TheAgentsFilesAreInTheXdgBaseDirectoriesAndAnEmptyOrRelativeValueIsIgnored) {
  const fs::path home = "/home/ann";
  const std::vector<BaseDirectoryCase> cases = {
      {"absolute", "/data/ann/config", "/data/ann/state", "/data/ann/config", "/data/ann/state"},
      {"relative", "ann/config", "./state", home / ".config", home / ".local/state"},
      {"empty", "", "", home / ".config", home / ".local/state"},
      {"one of each", "/data/config", "state", "/data/config", home / ".local/state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME is set again in every row, so both fallback folders are always known.
    const ScopedEnv home_env("HOME", home.string());
    const ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    const ScopedEnv state("XDG_STATE_HOME", c.state_home);
    const auto paths = Paths::from_environment();
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->home, home);
    EXPECT_EQ(paths->configuration_file(), c.config_folder / "Corvane/configuration.json");
    EXPECT_EQ(paths->agent_id_file(), c.config_folder / "Corvane/agent-id.json");
    EXPECT_EQ(paths->user_managed_list(), c.config_folder / "io.corvane.agent.plist");
    EXPECT_EQ(paths->autostart_file(), c.config_folder / "autostart/Corvane.desktop");
    // Logs follow the state folder alone: in the one-of-each row they land under
    // home/.local/state, while the config files stay under /data/config.
    EXPECT_EQ(paths->log_file(), c.state_folder / "Corvane/logs");
    EXPECT_EQ(paths->proxy_socket(), "/tmp/corvane/proxy");
  }
}

}  // namespace
}  // namespace pelto
