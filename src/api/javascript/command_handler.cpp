/*
 * Routes the page's named commands to the authentication and organization handlers and turns their
 * results into JSON answers. handle_command answers unknown names at once. Otherwise it runs the
 * command on a detached thread that hands the reply either the answer or an error; exceptions from
 * a handler become error answers. The save_structure_and_team argument is decoded from either an
 * object or a two-element array.
 */
#include "api/javascript/command_handler.h"

#include <algorithm>
#include <thread>

#include "api/javascript/organization_handler.h"
#include "backends/corvane.h"
#include "base/page_call.h"

namespace pelto::api::javascript {
namespace {

using json = nlohmann::json;

constexpr std::string_view API_KEY = "apiKey";
constexpr std::string_view SAVE_REQUEST = "saveStructureAndTeamRequest";
// The type name quoted in decoding errors.
constexpr const char* REQUEST_STRUCT = "struct SaveStructureAndTeamRequest";

// The JSON type's name, such as "number" or "null", for error texts.
std::string got(const json& value) { return std::string(value.type_name()); }

// A number given for structure fails as "field `structure`: expected a string, got number".
Result<std::string> request_field(const json& value, std::string_view name) {
  if (!value.is_string()) return fail("field `" + std::string(name) + "`: expected a string, got " + got(value));
  return value.get<std::string>();
}

// An error passes through unchanged, a void success becomes JSON null, and any other value is
// converted to JSON.
template <class T>
CommandAnswer answer(Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json(nullptr);
  } else {
    return json(std::move(*result));
  }
}

CommandAnswer dispatch(const Arguments& call, const CommandState& state) {
  const std::string& name = call.command();
  const auto& sources = state.sources;
  if (name == "get_auth_current_state") return json(auth_state_name(get_auth_current_state(sources)));
  if (name == "get_organization") {
    auto organization = get_organization(sources, *state.context);
    if (!organization) return fail(std::move(organization.error()));
    // The organization handler's error passes through as it came.
    return backends::corvane::organization_to_json(*organization);
  }
  if (name == "get_structure_and_team") {
    auto saved = get_structure_and_team(sources);
    if (!saved) return fail(std::move(saved.error()));
    return to_json(*saved);
  }
  if (name == "is_configuration_managed") return to_json(is_configuration_managed(sources));
  if (name == "reset_configuration") return answer(reset_configuration(sources));

  // Arguments are read only by the commands that take them; a missing or wrong apiKey fails before
  // any backend call.
  if (name == "test_and_save_api_key") {
    auto api_key = call.string(API_KEY);
    if (!api_key) return fail(std::move(api_key.error()));
    return answer(test_and_save_api_key(std::move(*api_key), sources, *state.context));
  }
  if (name == "save_structure_and_team") {
    auto value = call.value(SAVE_REQUEST);
    if (!value) return fail(std::move(value.error()));
    auto request = decode_save_structure_and_team_request(*value);
    // call.error adds the argument's name to the decoding message.
    if (!request) return fail(call.error(SAVE_REQUEST, request.error()));
    return answer(save_structure_and_team(std::move(*request), sources));
  }
  // Reached only by a name listed in COMMAND_NAMES but handled nowhere above, since handle_command
  // filters out unknown names first.
  return fail(command_not_found(name));
}

bool is_command(std::string_view name) {
  return std::find(COMMAND_NAMES.begin(), COMMAND_NAMES.end(), name) != COMMAND_NAMES.end();
}

CommandAnswer run_command(const Arguments& call, const CommandState& state) {
  // Runs on a detached thread, where an escaping exception would call std::terminate; here it
  // becomes an error answer naming the command.
  try {
    return dispatch(call, state);
  } catch (const std::exception& e) {
    return fail("command " + call.command() + " failed: " + e.what());
  } catch (...) {
    return fail("command " + call.command() + " failed");
  }
}

}  // namespace

Result<SaveStructureAndTeamRequest> decode_save_structure_and_team_request(const json& value) {
  if (value.is_object()) {
    // Both fields must be present before either type is checked, so {"team": 1} fails with missing
    // `structure`.
    const auto structure = value.find("structure");
    if (structure == value.end()) return fail("missing field `structure`");
    const auto team = value.find("team");
    if (team == value.end()) return fail("missing field `team`");
    auto structure_id = request_field(*structure, "structure");
    if (!structure_id) return fail(structure_id.error());
    auto team_id = request_field(*team, "team");
    if (!team_id) return fail(team_id.error());
    return SaveStructureAndTeamRequest{std::move(*structure_id), std::move(*team_id)};
  }
  // Positional form: ["s1", "t1"] gives structure "s1" and team "t1".
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + REQUEST_STRUCT +
                  " with 2 elements");
    }
    if (!value[0].is_string() || !value[1].is_string()) {
      // Names the first element that is not a string: [1, "t"] and [1, 2] both report number from
      // element 0.
      const json& wrong = value[0].is_string() ? value[1] : value[0];
      return fail("invalid type: " + got(wrong) + ", expected a string");
    }
    return SaveStructureAndTeamRequest{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  // Any other JSON type, for example a string, fails as "invalid type: string, expected struct
  // SaveStructureAndTeamRequest".
  return fail("invalid type: " + got(value) + ", expected " + REQUEST_STRUCT);
}

void handle_command(Arguments call, std::shared_ptr<const CommandState> state, CommandReply reply) {
  // Unknown names are answered on the calling thread, with no thread started.
  if (!is_command(call.command())) {
    reply(fail(command_not_found(call.command())));
    return;
  }
  // Sharing the reply keeps it callable in the catch block even though a copy of the pointer moves
  // into the thread's lambda.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  // The name is copied before call moves into the lambda, so the start-failure text can still use
  // it.
  const std::string name = call.command();
  try {
    // handle_command returns at once; the reply then runs on the worker thread, so it must be
    // callable from any thread.
    std::thread([call = std::move(call), state = std::move(state), shared_reply] {
      (*shared_reply)(run_command(call, *state));
    }).detach();
  } catch (const std::system_error& e) {
    (*shared_reply)(fail("command " + name + " could not start: " + e.what()));
  }
}

}  // namespace pelto::api::javascript
