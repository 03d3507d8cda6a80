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

#include "base/agent_version.h"
#include "base/folders.h"
#include "support/agent_paths.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/polling.h"
#include "support/reporting_agent.h"
#include "support/temp_dir.h"
#include "support/wayland_session.h"
#include "support/x11_desk.h"
#include "support/xvfb.h"

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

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
  EXPECT_EQ(record["agent_version"], AGENT_VERSION);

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
  ASSERT_TRUE(poll_until(
      [&] {
        editor_entry = entry_of("app-editor");
        viewer_entry = entry_of("app-viewer");
        return editor_entry && viewer_entry;
      },
      REPORT_TIMEOUT, 50ms))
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
