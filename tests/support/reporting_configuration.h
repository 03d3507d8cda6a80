#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pelto::testing {

// The fixed port that corvane-agent-test is built to talk to.
inline constexpr const char* BACKEND_PORT = "47443";

// A complete configuration.json of the agent's folder.
inline std::string configuration(const std::string& team) {
  return nlohmann::json{{"ApiKey", "key-1"}, {"Structure", "s-1"}, {"Team", team}}.dump();
}

}  // namespace pelto::testing
