#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/folders.h"
#include "support/agent_paths.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/main_loop.h"
#include "support/polling.h"
#include "support/stand_in_watcher.h"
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
  std::unique_ptr<AgentProcess> start(const std::string& run,
                                      const std::filesystem::path& program = binary_dir() / "corvane-agent",
                                      const std::map<std::string, std::string>& extra = {}) {
    auto environment = this->environment();
    for (const auto& [name, value] : extra) environment[name] = value;
    return std::make_unique<AgentProcess>(program, environment, output.path() / run);
  }
  std::map<std::string, std::string> environment() const {
    return DesktopSession::get().environment_for(home.path());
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

// The agent's program under its own name in the folder, as a user may have it installed there.
std::filesystem::path placed_agent(const std::filesystem::path& folder) {
  const auto placed = folder / "corvane-agent";
  std::error_code ec;
  std::filesystem::create_hard_link(binary_dir() / "corvane-agent", placed, ec);
  if (ec) std::filesystem::copy_file(binary_dir() / "corvane-agent", placed);
  return placed;
}

TEST_F(AgentStartup, FirstStartCreatesItsFilesInTheBaseDirectoriesAndLogsSystemThenIds) {
  // Installed where only the user and root can change it, so that it is registered to start at login.
  const TempDir installed(private_base());
  const auto program = placed_agent(installed.path());
  // The configuration folder where the environment names one; a relative state folder is no base directory.
  auto agent = start("first", program,
                     {{"XDG_CONFIG_HOME", (home.path() / "settings").string()}, {"XDG_STATE_HOME", "relative/state"}});
  ASSERT_TRUE(agent->wait_for_output("Installing auto start for app", 20s)) << agent->standard_error();
  // The autostart entry comes after the line, and the empty configuration with the window shell's build.
  const auto entry = home.path() / "settings/autostart/Corvane.desktop";
  const auto configuration = home.path() / "settings/Corvane/configuration.json";
  poll_until([&] { return std::filesystem::exists(entry) && std::filesystem::exists(configuration); }, 10s, 20ms);

  const auto lines = lines_of(read_file(log_file()));
  ASSERT_GE(lines.size(), 3u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp));
  EXPECT_EQ(lines[0].substr(19, 20), " INFO pelto System {");
  EXPECT_EQ(lines[1].substr(19, 22), " INFO pelto SystemId {");
  EXPECT_NE(lines[2].find("INFO pelto Installing auto start for app \"" + program.string() + "\""), std::string::npos);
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
  EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" + program.string() + "\n");
  // Nothing else (the runtime folder aside): no launch agent, nothing under ~/Library.
  EXPECT_EQ(files_under(home.path()),
            (std::vector<std::string>{".local/state/Corvane/logs", "settings/Corvane/agent-id.json",
                                      "settings/Corvane/configuration.json", "settings/autostart/Corvane.desktop"}));
  // Start-up ends in the event loop: the process keeps running.
  EXPECT_TRUE(agent->running());
}

// Another user who can put a program of theirs at the agent's path would have it run at this user's next
// login.
TEST_F(AgentStartup, AnAgentInAFolderOpenToEveryoneIsNotRegisteredAndStartsAllTheSame) {
  const TempDir place;
  const auto shared = place / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms(0777));
  const auto program = placed_agent(shared);
  StandInWatcher watcher{DesktopSession::get().bus_address()};
  auto agent = start("shared", program);
  ASSERT_TRUE(agent->wait_for_output("WARN pelto Not registering the executable to start at login: \"" +
                                         shared.string() + "\" can be written by group or others (mode 0777).",
                                     20s))
      << agent->standard_output();
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s))
      << agent->standard_output() << agent->standard_error();
  EXPECT_TRUE(agent->running());
  const Paths paths = paths_seen_with(environment());
  EXPECT_FALSE(std::filesystem::exists(paths.autostart_file()));
  EXPECT_FALSE(std::filesystem::exists(paths.launch_agent_file()));
}

// A FIFO held the main thread for good: no tray icon, no way in.
TEST_F(AgentStartup, AFifoInPlaceOfTheConfigurationStillGetsTheTrayIcon) {
  const Paths paths = paths_seen_with(environment());
  std::filesystem::create_directories(paths.agent_folder());
  ASSERT_EQ(mkfifo(paths.configuration_file().c_str(), 0600), 0);
  StandInWatcher watcher{DesktopSession::get().bus_address()};
  auto agent = start("fifo");
  EXPECT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s))
      << agent->standard_output() << agent->standard_error();
  EXPECT_FALSE(watcher.registrations.empty());
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(std::filesystem::symlink_status(paths.configuration_file()).type(), std::filesystem::file_type::fifo);
}

// The timer slack of each thread of the process (how late the kernel may end its timed waits), by name.
std::map<std::string, std::set<unsigned long>> timer_slack_by_thread(pid_t pid) {
  std::map<std::string, std::set<unsigned long>> slack;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread may end between the listing and the reads.
    std::string name;
    unsigned long value = 0;
    std::ifstream comm(task.path() / "comm");
    std::ifstream timer_slack("/proc/" + task.path().filename().string() + "/timerslack_ns");
    if (std::getline(comm, name) && timer_slack >> value) slack[name].insert(value);
  }
  return slack;
}

std::string names_of(const std::map<std::string, std::set<unsigned long>>& slack) {
  std::string names = "threads:";
  for (const auto& [name, values] : slack) names += " " + name;
  return names;
}

// gRPC's timer threads (its own and its event engine's) wake once a second for each timer shard unless the
// kernel may serve the shards together; the event loop, whose slack the page's processes inherit, and the
// collection tasks keep the default.
TEST_F(AgentStartup, GrpcsTimerThreadsTakeASlackThatTheEventLoopAndTheTasksDoNot) {
  StandInWatcher watcher{DesktopSession::get().bus_address()};
  auto agent = start("slack");
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s))
      << agent->standard_output() << agent->standard_error();
  // The event engine comes with the bridge's server, which may follow the tray icon. Agents of other tests
  // run as the same user at the same time and share the bridge's socket path: one that takes it over at the
  // moment this bridge starts makes it try again 30 s later.
  std::map<std::string, std::set<unsigned long>> slack;
  ASSERT_TRUE(pump_until(
      [&] {
        slack = timer_slack_by_thread(agent->pid());
        return slack.contains("grpc_global_tim") && slack.contains("timer_manager");
      },
      45s))
      << names_of(slack) << "\n" << agent->standard_output() << agent->standard_error();
  const auto event_loop = std::stoul(read_file("/proc/" + std::to_string(agent->pid()) + "/timerslack_ns"));
  std::ifstream own("/proc/self/timerslack_ns");
  unsigned long default_slack = 0;
  own >> default_slack;
  EXPECT_EQ(event_loop, default_slack);
  EXPECT_EQ(slack["task-manager"], std::set<unsigned long>{default_slack});
  for (const char* name : {"grpc_global_tim", "timer_manager"}) {
    for (const auto value : slack[name]) EXPECT_GT(value, default_slack) << name;
  }
}

// Another user who can change the log folder could read what it holds, or lead the file elsewhere.
TEST_F(AgentStartup, ALogFolderThatAnotherUserCanChangeLeavesTheLogToTheConsole) {
  const Paths paths = paths_seen_with(environment());
  std::filesystem::create_directories(paths.log_folder());
  std::string owner = describe_user(geteuid());
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(paths.log_folder().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    owner = describe_user(nobody->pw_uid);
  }
  std::filesystem::permissions(paths.log_folder(), std::filesystem::perms(0777));
  auto agent = start("foreign-log");
  ASSERT_TRUE(agent->wait_for_output("Installing auto start for app", 20s)) << agent->standard_error();
  const auto lines = lines_of(agent->standard_output());
  ASSERT_GE(lines.size(), 3u);
  const std::string refusal = "ERROR pelto The folder \"" + paths.log_folder().string() + "\"";
  EXPECT_EQ(lines[0].substr(20, refusal.size()), refusal) << lines[0];
  EXPECT_NE(lines[0].find(owner), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].substr(19, 20), " INFO pelto System {");
  EXPECT_TRUE(std::filesystem::is_empty(paths.log_folder()));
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
