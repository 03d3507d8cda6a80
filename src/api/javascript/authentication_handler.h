#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/javascript/context.h"
#include "base/result.h"

namespace pelto::api::javascript {

// The connection state that the page shows.
enum class AuthState { Connected, NoApiKey, NoTeam, AuthError, NetworkError };

// "Connected", "NoApiKey", ...: also the JSON form.
std::string_view auth_state_name(AuthState state);

// The saved structure and team, as "get_structure_and_team" answers them.
struct GetStructureAndTeamRequest {
  std::string structure;
  std::string team;
};

// The structure and team that "save_structure_and_team" stores.
struct SaveStructureAndTeamRequest {
  std::string structure;
  std::string team;
  bool operator==(const SaveStructureAndTeamRequest&) const = default;
};

// The answer of "is_configuration_managed".
struct IsConfigurationManagedResponse {
  bool is_managed = false;
};

nlohmann::json to_json(const GetStructureAndTeamRequest& answer);
nlohmann::json to_json(const IsConfigurationManagedResponse& answer);

inline constexpr const char* AUTHENTICATED = "Authenticated";
inline constexpr const char* FAILED_TO_CONTACT_API = "Failed to contact Corvane API.";
inline constexpr const char* FAILED_TO_AUTHENTICATE = "Failed to authenticate with the given api key.";
inline constexpr const char* FAILED_TO_SAVE_API_KEY = "Failed to save the given api key.";
inline constexpr const char* CANNOT_READ_CONFIGURATION = "Cannot read the configuration: ";
inline constexpr const char* NO_STRUCTURE_AND_TEAM = "The configuration names no structure and team.";

// Never fails: every outcome is a state.
AuthState get_auth_current_state(const context::AgentSources& sources);

// Tests the key against the backend, then saves it without structure and team and shares the client.
[[nodiscard]] Result<std::string> test_and_save_api_key(std::string api_key, const context::AgentSources& sources,
                                                        context::PeltoContext& context);

[[nodiscard]] Result<GetStructureAndTeamRequest> get_structure_and_team(const context::AgentSources& sources);

// Keeps the saved API key; the ids are stored as sent.
[[nodiscard]] Result<void> save_structure_and_team(SaveStructureAndTeamRequest request,
                                                   const context::AgentSources& sources);

IsConfigurationManagedResponse is_configuration_managed(const context::AgentSources& sources);

// Removes "configuration.json"; the shared client is kept.
[[nodiscard]] Result<void> reset_configuration(const context::AgentSources& sources);

}  // namespace pelto::api::javascript
