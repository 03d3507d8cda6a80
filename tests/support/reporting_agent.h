#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/fake_backend_program.h"
#include "support/polling.h"
#include "support/reporting_configuration.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace pelto::testing {

// The first flush of a sender comes 10 s after the tasks start, plus a cycle; start-up and the first
// configuration poll come before.
inline constexpr std::chrono::seconds REPORT_TIMEOUT{20};

// The test build of the agent in a home, on an X server and a session bus of its own, and the fake-backend
// program on the agent's fixed port.
class ReportingAgent : public ::testing::Test {
 protected:
  void SetUp() override { start_backend(); }

  // The fake-backend program, again with the same certificates and journal after stop_backend().
  void start_backend() { ASSERT_TRUE(backend_.start(output_ / "backend")) << backend_.error_output(); }
  // The backend goes away: its port refuses every connection.
  void stop_backend() { backend_.stop(); }

  void write_configuration(const std::string& team) {
    const auto folder = home_ / ".config/Corvane";
    std::filesystem::create_directories(folder);
    write_file(folder / "configuration.json", configuration(team));
  }

  void write_answers(const nlohmann::json& answers) { backend_.write_answers(answers); }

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
        {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", backend_.ca_file().string()},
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
  std::vector<nlohmann::json> calls() const { return backend_.calls(); }

  // The request of the first call of that name that fits.
  std::optional<nlohmann::json> wait_for_request(const std::string& call,
                                                 const std::function<bool(const nlohmann::json&)>& fits,
                                                 std::chrono::milliseconds timeout = REPORT_TIMEOUT) const {
    std::optional<nlohmann::json> request;
    poll_until(
        [&] {
          for (const auto& recorded : calls()) {
            if (recorded["call"] == call && fits(recorded["request"])) {
              request = recorded["request"];
              return true;
            }
          }
          return false;
        },
        timeout, std::chrono::milliseconds(200));
    return request;
  }

  // Every usage entry the backend has received so far, in order.
  std::vector<nlohmann::json> usage_entries() const {
    std::vector<nlohmann::json> entries;
    for (const auto& recorded : calls()) {
      if (recorded["call"] != "AddDesktopApplicationUsage") continue;
      for (const auto& entry : recorded["request"]["applications"]) entries.push_back(entry);
    }
    return entries;
  }

  // Seconds of use received for each application id, summed over every entry.
  std::map<std::string, long long> seconds_by_application() const {
    std::map<std::string, long long> seconds;
    for (const auto& entry : usage_entries()) {
      seconds[entry["application_id"].get<std::string>()] += std::stoll(entry["session_duration"].get<std::string>());
    }
    return seconds;
  }

  // What the backend received, for failure messages and the record of a run: "id 5 s, id 3 s (2 entries)".
  std::string usage_summary() const {
    std::string text;
    for (const auto& [id, seconds] : seconds_by_application()) {
      text += (text.empty() ? "" : ", ") + id + " " + std::to_string(seconds) + " s";
    }
    return (text.empty() ? "nothing" : text) + " (" + std::to_string(usage_entries().size()) + " entries)";
  }

  std::string agent_output() const { return agent_ ? agent_->standard_output() + agent_->standard_error() : ""; }

  // No window manager: the usage test sets the root properties itself, as one would.
  Xvfb xvfb_;
  DbusSession bus_;
  TempDir home_;
  TempDir output_;
  FakeBackendProgram backend_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace pelto::testing
