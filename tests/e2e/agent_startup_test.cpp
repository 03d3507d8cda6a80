#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class AgentStartup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DesktopSession::get(); }

  // On a desktop of its own, since start-up ends in the window shell's event loop.
  std::unique_ptr<AgentProcess> start(const std::string& run, const std::map<std::string, std::string>& extra = {}) {
    auto environment = DesktopSession::get().environment_for(home.path());
    for (const auto& [name, value] : extra) environment[name] = value;
    return std::make_unique<AgentProcess>(binary_dir() / "corvane-agent", environment, output.path() / run);
  }
  std::filesystem::path log_file() const { return home.path() / ".local/state/Corvane/logs"; }

  TempDir home;
  TempDir output;
};

// The files of the home, relative to it, those of the runtime folder left out.
std::vector<std::string> files_under(const std::filesystem::path& home) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    const auto name = std::filesystem::relative(entry.path(), home).string();
    if (entry.is_regular_file() && !name.starts_with("runtime/")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AgentStartup, FirstStartCreatesItsFilesInTheBaseDirectoriesAndLogsSystemThenIds) {
  // The configuration folder where the environment names one; a relative state folder is no base directory.
  auto agent = start("first", {{"XDG_CONFIG_HOME", (home.path() / "settings").string()},
                               {"XDG_STATE_HOME", "relative/state"}});
  ASSERT_TRUE(agent->wait_for_output("Installing auto start for app", 20s)) << agent->standard_error();
  // The autostart entry comes after the line, and the empty configuration with the window shell's build.
  const auto entry = home.path() / "settings/autostart/Corvane.desktop";
  const auto configuration = home.path() / "settings/Corvane/configuration.json";
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !(std::filesystem::exists(entry) && std::filesystem::exists(configuration)) &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }

  const auto lines = lines_of(read_file(log_file()));
  ASSERT_GE(lines.size(), 3u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp));
  EXPECT_EQ(lines[0].substr(19, 20), " INFO pelto System {");
  EXPECT_EQ(lines[1].substr(19, 22), " INFO pelto SystemId {");
  EXPECT_NE(lines[2].find("INFO pelto Installing auto start for app \"" + (binary_dir() / "corvane-agent").string() + "\""),
            std::string::npos);
  // One registration, so one line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("Installing auto start") != std::string::npos; }),
            1);
  // The console channel carries the same lines.
  EXPECT_EQ(lines_of(agent->standard_output()), lines);

  const std::string agent_id_json = read_file(home.path() / "settings/Corvane/agent-id.json");
  EXPECT_TRUE(std::regex_match(agent_id_json, std::regex(R"(\{"AgentId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})")))
      << agent_id_json;
  EXPECT_NE(lines[1].find(agent_id_json.substr(12, 36)), std::string::npos);
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" + (binary_dir() / "corvane-agent").string() + "\n");
  // Nothing else (the runtime folder aside): no launch agent, nothing under ~/Library.
  EXPECT_EQ(files_under(home.path()),
            (std::vector<std::string>{".local/state/Corvane/logs", "settings/Corvane/agent-id.json",
                                      "settings/Corvane/configuration.json", "settings/autostart/Corvane.desktop"}));
  // Start-up ends in the event loop: the process keeps running.
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentStartup, SecondStartAppendsToTheSameLog) {
  {
    auto first = start("first");
    ASSERT_TRUE(first->wait_for_output("Installing auto start for app", 20s));
  }
  const auto before = lines_of(read_file(log_file()));
  auto second = start("second");
  ASSERT_TRUE(second->wait_for_output("Installing auto start for app", 20s));
  const auto after = lines_of(read_file(log_file()));
  ASSERT_GE(after.size(), before.size() + 3);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  // The agent id made by the first start is kept.
  EXPECT_EQ(before[1].substr(19), after[before.size() + 1].substr(19));
}

TEST_F(AgentStartup, StopsWhenTheLogFolderCannotBeCreated) {
  write_file(home.path() / ".local/state/Corvane", "a file where the folder should be");
  auto agent = start("blocked");
  const auto code = agent->wait_for_exit(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(agent->standard_error().rfind("Failed to create log directory: ", 0), 0u) << agent->standard_error();
  EXPECT_EQ(agent->standard_output(), "");
}

TEST_F(AgentStartup, StopsWhenTheLogFileCannotBeCreated) {
  // A dangling link in the log file's place cannot be opened for reading, nor created exclusively.
  std::filesystem::create_directories(log_file().parent_path());
  std::filesystem::create_symlink(home.path() / "nowhere", log_file());
  auto agent = start("blocked");
  const auto code = agent->wait_for_exit(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(agent->standard_error().rfind("Cannot create agent log file.: ", 0), 0u) << agent->standard_error();
}

TEST_F(AgentStartup, StopsWhenTheLogFileCannotBeOpenedForAppending) {
  std::filesystem::create_directories(log_file());
  auto agent = start("folder");
  const auto code = agent->wait_for_exit(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(agent->standard_error().rfind("Cannot open agent log file: ", 0), 0u) << agent->standard_error();
}

TEST_F(AgentStartup, StopsWhenTheWindowShellCannotBeBuilt) {
  AgentProcess agent(binary_dir() / "corvane-agent", {{"HOME", home.path().string()}}, output.path() / "no-display");
  const auto code = agent.wait_for_exit(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(agent.standard_error().rfind("error while building application: ", 0), 0u) << agent.standard_error();
  EXPECT_NE(agent.standard_output().find("Installing auto start for app"), std::string::npos)
      << "the steps before the window shell ran";
}

}  // namespace
}  // namespace pelto::testing
