#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/javascript/authentication_handler.h"
#include "api/javascript/context.h"
#include "base/page_call.h"
#include "base/result.h"

namespace pelto::api::javascript {

// What the page commands work with: where configuration and settings come from, and the shared client.
struct CommandState {
  context::AgentSources sources;
  std::shared_ptr<context::PeltoContext> context;
};

inline constexpr std::array<std::string_view, 7> COMMAND_NAMES = {
    "get_auth_current_state", "test_and_save_api_key",    "get_organization",  "get_structure_and_team",
    "save_structure_and_team", "is_configuration_managed", "reset_configuration",
};

// The shell's handler of the page commands, each call with the command's name and its JSON object of
// arguments, on the main thread. Matches the name exactly and returns at once. A known command runs on a
// detached thread of its own, which reads its arguments (their errors are the shell's), runs the body and
// replies once from there; an unknown name is answered at once, on the calling thread, with
// "command NAME not found".
void handle_command(Arguments call, std::shared_ptr<const CommandState> state, CommandReply reply);

// "saveStructureAndTeamRequest": an object with string "structure" and "team", or an array of exactly two strings.
[[nodiscard]] Result<SaveStructureAndTeamRequest> decode_save_structure_and_team_request(const nlohmann::json& value);

}  // namespace pelto::api::javascript
