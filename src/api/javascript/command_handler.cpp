#include "api/javascript/command_handler.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "api/javascript/organization_handler.h"
#include "backends/corvane.h"
#include "base/page_call.h"

namespace pelto::api::javascript {
namespace {

using json = nlohmann::json;

constexpr std::string_view API_KEY = "apiKey";
constexpr std::string_view SAVE_REQUEST = "saveStructureAndTeamRequest";
constexpr const char* REQUEST_STRUCT = "struct SaveStructureAndTeamRequest";

std::string got(const json& value) { return std::string(value.type_name()); }

// A key given twice at the top level of the arguments, or twice in an object given as an argument.
struct Duplicate {
  std::string argument;
  std::optional<std::string> field;
};

// One open object or array while the argument text is read.
struct Level {
  bool object = false;
  std::vector<std::string> keys;
  std::string last_key;
};

void note_key(std::vector<Level>& open, std::string key, std::optional<Duplicate>& duplicate) {
  Level& level = open.back();
  if (!duplicate && std::find(level.keys.begin(), level.keys.end(), key) != level.keys.end()) {
    if (open.size() == 1) duplicate = Duplicate{key, std::nullopt};
    if (open.size() == 2 && open[0].object) duplicate = Duplicate{open[0].last_key, key};
  }
  level.keys.push_back(key);
  level.last_key = std::move(key);
}

// The argument object of a call, read from its JSON text with an eye on keys given twice, which a parsed
// value no longer shows.
Result<Arguments> parse_arguments(std::string_view command, std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Arguments(std::string(command), json::object());
  }
  std::vector<Level> open;
  std::optional<Duplicate> duplicate;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.push_back(Level{.object = true, .keys = {}, .last_key = {}}); break;
      case json::parse_event_t::array_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: open.pop_back(); break;
      case json::parse_event_t::key: note_key(open, parsed.get<std::string>(), duplicate); break;
      case json::parse_event_t::value: break;
    }
    return true;
  };
  json values = json::parse(text.begin(), text.end(), watch, false);
  if (values.is_discarded()) return fail("invalid arguments of command `" + std::string(command) + "`: not JSON");
  Arguments arguments(std::string(command), std::move(values));
  if (duplicate) {
    return fail(arguments.error(duplicate->argument, duplicate->field ? "duplicate field `" + *duplicate->field + "`"
                                                                      : std::string("given twice")));
  }
  return arguments;
}

Result<std::string> request_field(const json& value, std::string_view name) {
  if (!value.is_string()) return fail("field `" + std::string(name) + "`: expected a string, got " + got(value));
  return value.get<std::string>();
}

template <class T>
CommandAnswer answer(Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json(nullptr);
  } else {
    return json(std::move(*result));
  }
}

CommandAnswer dispatch(std::string_view name, std::string_view text, const CommandState& state) {
  const auto& sources = state.sources;
  if (name == "get_auth_current_state") return json(auth_state_name(get_auth_current_state(sources)));
  if (name == "get_organization") {
    auto organization = get_organization(sources, *state.context);
    if (!organization) return fail(std::move(organization.error()));
    return backends::corvane::organization_to_json(*organization);
  }
  if (name == "get_structure_and_team") {
    auto saved = get_structure_and_team(sources);
    if (!saved) return fail(std::move(saved.error()));
    return to_json(*saved);
  }
  if (name == "is_configuration_managed") return to_json(is_configuration_managed(sources));
  if (name == "reset_configuration") return answer(reset_configuration(sources));

  auto arguments = parse_arguments(name, text);
  if (!arguments) return fail(std::move(arguments.error()));
  if (name == "test_and_save_api_key") {
    auto api_key = arguments->string(API_KEY);
    if (!api_key) return fail(std::move(api_key.error()));
    return answer(test_and_save_api_key(std::move(*api_key), sources, *state.context));
  }
  if (name == "save_structure_and_team") {
    auto value = arguments->value(SAVE_REQUEST);
    if (!value) return fail(std::move(value.error()));
    auto request = decode_save_structure_and_team_request(*value);
    if (!request) return fail(arguments->error(SAVE_REQUEST, request.error()));
    return answer(save_structure_and_team(std::move(*request), sources));
  }
  return fail(command_not_found(name));
}

bool is_command(std::string_view name) {
  return std::find(COMMAND_NAMES.begin(), COMMAND_NAMES.end(), name) != COMMAND_NAMES.end();
}

}  // namespace

Result<SaveStructureAndTeamRequest> decode_save_structure_and_team_request(const json& value) {
  if (value.is_object()) {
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
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + REQUEST_STRUCT +
                  " with 2 elements");
    }
    if (!value[0].is_string() || !value[1].is_string()) {
      const json& wrong = value[0].is_string() ? value[1] : value[0];
      return fail("invalid type: " + got(wrong) + ", expected a string");
    }
    return SaveStructureAndTeamRequest{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  return fail("invalid type: " + got(value) + ", expected " + REQUEST_STRUCT);
}

CommandAnswer run_command(std::string_view name, std::string_view arguments, const CommandState& state) {
  if (!is_command(name)) return fail(command_not_found(name));
  try {
    return dispatch(name, arguments, state);
  } catch (const std::exception& e) {
    return fail("command " + std::string(name) + " failed: " + e.what());
  }
}

void handle_command(std::string name, std::string arguments, std::shared_ptr<const CommandState> state,
                    CommandReply reply) {
  if (!is_command(name)) {
    reply(fail(command_not_found(name)));
    return;
  }
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  try {
    std::thread([name, arguments = std::move(arguments), state = std::move(state), shared_reply] {
      (*shared_reply)(run_command(name, arguments, *state));
    }).detach();
  } catch (const std::system_error& e) {
    (*shared_reply)(fail("command " + name + " could not start: " + e.what()));
  }
}

}  // namespace pelto::api::javascript
