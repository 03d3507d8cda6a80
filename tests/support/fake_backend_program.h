#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/reporting_configuration.h"
#include "support/temp_dir.h"

namespace pelto::testing {

// The fake-backend program on the port that the agent's test build talks to. Its certificates, its answers
// and its journal of calls are in a folder that outlives a stop and a new start.
class FakeBackendProgram {
 public:
  // Starts it (again) with its output in `output`; false when it does not listen within 20 s.
  bool start(const std::filesystem::path& output) {
    process_ = std::make_unique<AgentProcess>(binary_dir() / "tests" / "fake-backend",
                                              std::map<std::string, std::string>{
                                                  {"FAKE_BACKEND_PORT", BACKEND_PORT},
                                                  {"FAKE_BACKEND_FOLDER", folder_.path().string()},
                                                  {"GRPC_VERBOSITY", "NONE"}},
                                              output);
    return process_->wait_for_output("listening", std::chrono::seconds(20));
  }
  // It goes away: its port refuses every connection.
  void stop() { process_.reset(); }
  std::string error_output() const { return process_ ? process_->standard_error() : std::string(); }

  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  void write_answers(const nlohmann::json& answers) const { write_file(folder_ / "answers.json", answers.dump()); }

  // Every call it has received, in order.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  TempDir folder_;
  std::unique_ptr<AgentProcess> process_;
};

}  // namespace pelto::testing
