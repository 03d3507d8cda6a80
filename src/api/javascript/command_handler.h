#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/javascript/authentication_handler.h"
#include "api/javascript/context.h"
#include "base/result.h"

namespace pelto::api::javascript {

// What the page commands work with: where configuration and settings come from, and the shared client.
struct CommandState {
  context::AgentSources sources;
  std::shared_ptr<context::PeltoContext> context;
};

// One JSON value, or an error text that the page receives as the rejection of its call.
using CommandAnswer = Result<nlohmann::json>;
using CommandReply = std::function<void(CommandAnswer)>;

inline constexpr std::array<std::string_view, 7> COMMAND_NAMES = {
    "get_auth_current_state", "test_and_save_api_key",    "get_organization",  "get_structure_and_team",
    "save_structure_and_team", "is_configuration_managed", "reset_configuration",
};

// Matches the name exactly and returns at once. A known command decodes its arguments (the JSON text of an
// object) and runs on a detached thread of its own, then replies once from there; an unknown name is
// answered at once, on the calling thread, with "command NAME not found".
void handle_command(std::string name, std::string arguments, std::shared_ptr<const CommandState> state,
                    CommandReply reply);

// Decodes the arguments and runs the command on the calling thread; the argument errors are the shell's.
[[nodiscard]] CommandAnswer run_command(std::string_view name, std::string_view arguments, const CommandState& state);

// "saveStructureAndTeamRequest": an object with string "structure" and "team", or an array of exactly two strings.
[[nodiscard]] Result<SaveStructureAndTeamRequest> decode_save_structure_and_team_request(const nlohmann::json& value);

}  // namespace pelto::api::javascript
