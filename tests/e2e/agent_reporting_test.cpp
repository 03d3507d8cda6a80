#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "folders.h"
#include "support/agent_paths.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"
#include "support/wayland_session.h"
#include "support/x11_desk.h"
#include "support/xvfb.h"

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The fixed port that corvane-agent-test is built to talk to.
constexpr const char* BACKEND_PORT = "47443";
// The first flush of a sender comes 10 s after the tasks start, plus a cycle; start-up and the first
// configuration poll come before.
constexpr auto REPORT_TIMEOUT = 20s;

std::string configuration(const std::string& team) {
  return json{{"ApiKey", "key-1"}, {"Structure", "s-1"}, {"Team", team}}.dump();
}

// The test build of the agent in a home, on an X server and a session bus of its own, and the fake-backend
// program on the agent's fixed port.
class ReportingAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<AgentProcess>(
        binary_dir() / "tests" / "fake-backend",
        std::map<std::string, std::string>{{"FAKE_BACKEND_PORT", BACKEND_PORT},
                                           {"FAKE_BACKEND_FOLDER", backend_folder_.path().string()},
                                           {"GRPC_VERBOSITY", "NONE"}},
        output_ / "backend");
    ASSERT_TRUE(backend_->wait_for_output("listening", 20s)) << backend_->standard_error();
  }

  void write_configuration(const std::string& team) {
    const auto folder = home_ / ".config/Corvane";
    std::filesystem::create_directories(folder);
    write_file(folder / "configuration.json", configuration(team));
  }

  void write_answers(const json& answers) { write_file(backend_folder_ / "answers.json", answers.dump()); }

  // A desktop entry in the agent's own data folder, so that the installed applications are never empty.
  void install_desktop_entry(const std::string& name) {
    const auto folder = home_ / ".local/share/applications";
    std::filesystem::create_directories(folder);
    write_file(folder / (name + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=sh -c true\n");
  }

  // `extra` adds to the agent's environment or replaces what it would have.
  void start_agent(const std::map<std::string, std::string>& extra = {}) {
    agent_ = std::make_unique<AgentProcess>(binary_dir() / "corvane-agent-test", agent_environment(extra),
                                            output_ / "agent");
  }

  std::map<std::string, std::string> agent_environment(const std::map<std::string, std::string>& extra = {}) const {
    const auto runtime = home_ / "runtime";
    std::filesystem::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    std::filesystem::create_directories(home_ / "no-data");
    std::map<std::string, std::string> environment{
        {"HOME", home_.path().string()},
        {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (backend_folder_ / "ca.pem").string()},
        {"GRPC_VERBOSITY", "NONE"},
        {"NO_AT_BRIDGE", "1"},
        {"XDG_DATA_HOME", (home_ / ".local/share").string()},
        {"XDG_DATA_DIRS", (home_ / "no-data").string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_CACHE_HOME", (home_ / ".cache").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"DISPLAY", xvfb_.display()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
    };
    for (const auto& [name, value] : extra) environment[name] = value;
    return environment;
  }

  // Every call the backend has received, in order.
  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(backend_folder_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  // The request of the first call of that name that fits.
  std::optional<json> wait_for_request(const std::string& call, const std::function<bool(const json&)>& fits,
                                       std::chrono::milliseconds timeout = REPORT_TIMEOUT) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& recorded : calls()) {
        if (recorded["call"] == call && fits(recorded["request"])) return recorded["request"];
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(200ms);
    }
  }

  // Every usage entry the backend has received so far, in order.
  std::vector<json> usage_entries() const {
    std::vector<json> entries;
    for (const auto& recorded : calls()) {
      if (recorded["call"] != "AddDesktopApplicationUsage") continue;
      for (const auto& entry : recorded["request"]["applications"]) entries.push_back(entry);
    }
    return entries;
  }

  std::string agent_output() const { return agent_ ? agent_->standard_output() + agent_->standard_error() : ""; }

  // No window manager: the usage test sets the root properties itself, as one would.
  Xvfb xvfb_;
  DbusSession bus_;
  TempDir home_;
  TempDir backend_folder_;
  TempDir output_;
  std::unique_ptr<AgentProcess> backend_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ReportingAgent, CompleteConfigurationReportsTheWorkstationAndItsApplications) {
  write_configuration("t-1");
  install_desktop_entry("corvane-test-editor");
  start_agent();

  const auto workstation = wait_for_request("AddWorkstationConfiguration", [](const json&) { return true; });
  ASSERT_TRUE(workstation.has_value()) << agent_output();
  ASSERT_EQ((*workstation)["workstation_configurations"].size(), 1u);
  const auto& record = (*workstation)["workstation_configurations"][0];
  EXPECT_EQ(record["structure_id"], "s-1");
  EXPECT_EQ(record["team_id"], "t-1");
  EXPECT_EQ(record["agent_version"], "1.0.3");

  const auto applications = wait_for_request("AddWorkstationInstalledApplications", [](const json&) { return true; });
  ASSERT_TRUE(applications.has_value()) << agent_output();
  EXPECT_EQ((*applications)["team_id"], "t-1");
  EXPECT_EQ((*applications)["installed_applications"][0]["name"], "corvane-test-editor");
  EXPECT_EQ((*applications)["installed_applications"][0]["path"], "/usr/bin/sh");
}

// Another user who can change the agent folder chooses the key and team that this user's usage is reported
// under.
TEST_F(ReportingAgent, AConfigurationInAFolderOfAnotherUserIsNotUsed) {
  const Paths paths = paths_seen_with(agent_environment());
  std::filesystem::create_directories(paths.agent_folder());
  write_file(paths.configuration_file(), json{{"ApiKey", "their-key"}, {"Structure", "s-1"}, {"Team", "t-1"}}.dump());
  std::string owner = describe_user(geteuid());
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(paths.agent_folder().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    owner = describe_user(nobody->pw_uid);
  }
  std::filesystem::permissions(paths.agent_folder(), std::filesystem::perms(0777));
  start_agent();
  const std::string refusal = "The folder \"" + paths.agent_folder().string() + "\"";
  ASSERT_TRUE(agent_->wait_for_output(refusal, 20s)) << agent_output();
  // Well past start-up and the task manager's first polls.
  std::this_thread::sleep_for(8s);
  const auto output = agent_->standard_output();
  std::size_t errors = 0;
  for (auto at = output.find(refusal); at != std::string::npos; at = output.find(refusal, at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << output;
  EXPECT_NE(output.find("ERROR pelto::services::"), std::string::npos) << output;
  EXPECT_NE(output.find(owner), std::string::npos) << output;
  EXPECT_EQ(output.find("Starting tasks."), std::string::npos) << output;
  EXPECT_TRUE(calls().empty()) << calls().front().dump();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths.agent_folder()),
                          std::filesystem::directory_iterator()),
            1)
      << "nothing is written into it";
  EXPECT_TRUE(agent_->running());
}

TEST_F(ReportingAgent, ChangingTheTeamRestartsTheTasksAndLaterReportsCarryTheNewTeam) {
  write_configuration("t-1");
  install_desktop_entry("corvane-test-editor");
  start_agent();
  ASSERT_TRUE(agent_->wait_for_output("Starting tasks.", 15s)) << agent_output();

  write_configuration("t-2");
  ASSERT_TRUE(agent_->wait_for_output("Stopping tasks.", 10s)) << agent_output();
  const auto output = agent_->standard_output();
  const auto stopping = output.find("INFO pelto::tasks::task_manager Stopping tasks.");
  ASSERT_NE(stopping, std::string::npos);
  EXPECT_NE(output.find("INFO pelto::tasks::task_manager Starting tasks.", stopping), std::string::npos) << output;

  const auto in_team = [](const std::string& team) {
    return [team](const json& request) {
      const auto& records = request["workstation_configurations"];
      return !records.empty() && records[0]["team_id"] == team;
    };
  };
  EXPECT_TRUE(wait_for_request("AddWorkstationConfiguration", in_team("t-2")).has_value()) << agent_output();
  EXPECT_TRUE(wait_for_request("AddWorkstationInstalledApplications",
                               [](const json& request) { return request["team_id"] == "t-2"; })
                  .has_value());
}

TEST_F(ReportingAgent, SwitchAwayFromAMonitoredApplicationIsReportedWithItsId) {
  const std::string own_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  write_answers({{"GetMonitoredApplications",
                  {{"response", {{"monitored_applications", {{{"id", "app-editor"}, {"executable_name", {own_name}}}}}}}}}});
  write_configuration("t-1");

  X11Desk desk(xvfb_.display());
  X11Peer another_application(xvfb_.display());
  const auto editor = desk.add_window({.width = 400, .height = 300});
  const auto other = desk.add_window({.width = 400, .height = 300, .creator = &another_application});
  desk.set_stacking({editor, other});
  desk.set_active(editor);

  start_agent();
  ASSERT_TRUE(agent_->wait_for_output("Starting tasks.", 15s)) << agent_output();
  std::this_thread::sleep_for(2s);
  desk.set_stacking({other, editor});
  desk.set_active(other);

  const auto usage = wait_for_request("AddDesktopApplicationUsage", [](const json&) { return true; });
  ASSERT_TRUE(usage.has_value()) << agent_output();
  EXPECT_EQ((*usage)["structure_id"], "s-1");
  EXPECT_EQ((*usage)["team_id"], "t-1");
  ASSERT_EQ((*usage)["applications"].size(), 1u) << usage->dump();
  const auto& entry = (*usage)["applications"][0];
  EXPECT_EQ(entry["application_id"], "app-editor");
  EXPECT_EQ(entry["app_name"], own_name);
  EXPECT_EQ(entry["app_path"], std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_GE(std::stoll(entry["session_duration"].get<std::string>()), 1);

  const auto lookup = wait_for_request("GetMonitoredApplications", [](const json&) { return true; }, 0ms);
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ((*lookup)["team_id"], "t-1");
}

TEST_F(ReportingAgent, SwitchesBetweenWaylandWindowsUnderSwayAreBilledToTheirProcesses) {
  write_answers({{"GetMonitoredApplications",
                  {{"response",
                    {{"monitored_applications",
                      {{{"id", "app-editor"}, {"executable_name", {"corvane-test-editor"}}},
                       {{"id", "app-viewer"}, {"executable_name", {"corvane-test-viewer"}}}}}}}}}});
  write_configuration("t-1");
  SwaySession sway;
  WaylandWindow editor(sway, "corvane-test-editor");

  start_agent({{"SWAYSOCK", sway.ipc_socket().string()}, {"WAYLAND_DISPLAY", sway.wayland_socket().string()}});
  ASSERT_TRUE(agent_->wait_for_output("Starting tasks.", 15s)) << agent_output();
  std::this_thread::sleep_for(3s);
  // A window that maps takes the focus; then the editor is brought back to the front.
  WaylandWindow viewer(sway, "corvane-test-viewer");
  std::this_thread::sleep_for(3s);
  sway.run_command("[pid=" + std::to_string(editor.pid()) + "] focus");

  const auto entry_of = [&](const std::string& id) -> std::optional<json> {
    for (const auto& entry : usage_entries()) {
      if (entry["application_id"] == id) return entry;
    }
    return std::nullopt;
  };
  std::optional<json> editor_entry;
  std::optional<json> viewer_entry;
  ASSERT_TRUE(wait_until(
      [&] {
        editor_entry = entry_of("app-editor");
        viewer_entry = entry_of("app-viewer");
        return editor_entry && viewer_entry;
      },
      REPORT_TIMEOUT))
      << agent_output() << sway.output();
  EXPECT_EQ((*editor_entry)["app_name"], "corvane-test-editor");
  EXPECT_EQ((*editor_entry)["app_path"], editor.path().string());
  EXPECT_GE(std::stoll((*editor_entry)["session_duration"].get<std::string>()), 2);
  EXPECT_EQ((*viewer_entry)["app_name"], "corvane-test-viewer");
  EXPECT_EQ((*viewer_entry)["app_path"], viewer.path().string());
  EXPECT_GE(std::stoll((*viewer_entry)["session_duration"].get<std::string>()), 2);
  // The editor's first stay is the only one that has ended.
  EXPECT_EQ(usage_entries().size(), 2u) << agent_output();
  EXPECT_NE(agent_->standard_output().find("Front window read through the compositor's IPC."), std::string::npos);
}

}  // namespace
}  // namespace pelto::testing
