/*
 * Answers the page's authentication commands. It reads and rewrites the saved configuration
 * through the sources' configuration service and, where a key must be checked, creates a backend
 * client from the key and settings and authenticates. Every save writes a whole record marked not
 * managed: a new key clears structure and team, and new ids keep the stored key. Failures come
 * back as Result errors carrying the header's message constants.
 */
#include "api/javascript/authentication_handler.h"

#include "base/logging.h"

namespace pelto::api::javascript {
namespace {

constexpr const char* TARGET = "pelto::api::javascript::authentication_handler";

using backends::corvane::CorvaneClient;

}  // namespace

std::string_view auth_state_name(AuthState state) {
  switch (state) {
    case AuthState::Connected: return "Connected";
    case AuthState::NoApiKey: return "NoApiKey";
    case AuthState::NoTeam: return "NoTeam";
    case AuthState::AuthError: return "AuthError";
    case AuthState::NetworkError: return "NetworkError";
  }
  // A value outside the enumerators also reads as "NetworkError".
  return "NetworkError";
}

nlohmann::json to_json(const GetStructureAndTeamRequest& answer) {
  return {{"structure", answer.structure}, {"team", answer.team}};
}

nlohmann::json to_json(const IsConfigurationManagedResponse& answer) { return {{"is_managed", answer.is_managed}}; }

AuthState get_auth_current_state(const context::AgentSources& sources) {
  const auto configuration = sources.configuration().read_configuration();
  // Any read failure counts as no API key, whatever its cause.
  if (!configuration) return AuthState::NoApiKey;
  // A key without a structure is NoTeam; the team itself is not checked here.
  if (!configuration->structure) return AuthState::NoTeam;
  const PeltoSettings settings = sources.settings();
  const auto client = CorvaneClient::create(configuration->api_key, settings);
  if (!client) return AuthState::NetworkError;
  // Failing to create a client is NetworkError; a created client whose authentication yields no
  // JWT is AuthError.
  return client->authenticate(settings).jwt ? AuthState::Connected : AuthState::AuthError;
}

Result<std::string> test_and_save_api_key(std::string api_key, const context::AgentSources& sources,
                                          context::PeltoContext& context) {
  const PeltoSettings settings = sources.settings();
  const auto client = CorvaneClient::create(api_key, settings);
  if (!client) {
    log::error(TARGET, "{}", FAILED_TO_CONTACT_API);
    return fail(FAILED_TO_CONTACT_API);
  }
  auto authenticated = client->authenticate(settings);
  // Nothing is written unless the backend accepts the key.
  if (!authenticated.jwt) return fail(FAILED_TO_AUTHENTICATE);

  // A new key drops any stored structure and team, so they must be chosen again.
  const services::Configuration configuration{
      .api_key = std::move(api_key), .structure = std::nullopt, .team = std::nullopt, .managed = false};
  if (!sources.configuration().save_configuration(configuration)) return fail(FAILED_TO_SAVE_API_KEY);

  *context.client.lock() = std::move(authenticated);
  return std::string(AUTHENTICATED);
}

Result<GetStructureAndTeamRequest> get_structure_and_team(const context::AgentSources& sources) {
  auto configuration = sources.configuration().read_configuration();
  // The error is the prefix followed by the service's own error text.
  if (!configuration) return fail(CANNOT_READ_CONFIGURATION + configuration.error());
  // Both ids must be present; a record with only one of them fails.
  if (!configuration->structure || !configuration->team) return fail(NO_STRUCTURE_AND_TEAM);
  return GetStructureAndTeamRequest{std::move(*configuration->structure), std::move(*configuration->team)};
}

Result<void> save_structure_and_team(SaveStructureAndTeamRequest request, const context::AgentSources& sources) {
  const auto service = sources.configuration();
  auto configuration = service.read_configuration();
  if (!configuration) return fail(CANNOT_READ_CONFIGURATION + configuration.error());
  // Whatever managed flag was read, the record is written as not managed.
  const services::Configuration chosen{.api_key = std::move(configuration->api_key),
                                       .structure = std::move(request.structure),
                                       .team = std::move(request.team),
                                       .managed = false};
  // This failure reports the same message as a failed key save.
  if (!service.save_configuration(chosen)) return fail(FAILED_TO_SAVE_API_KEY);
  return {};
}

IsConfigurationManagedResponse is_configuration_managed(const context::AgentSources& sources) {
  return {sources.configuration().is_managed()};
}

Result<void> reset_configuration(const context::AgentSources& sources) {
  // The service's failure is reported as CONFIG_FOLDER_ERROR, not in its own words.
  if (!sources.configuration().delete_configuration()) return fail(services::CONFIG_FOLDER_ERROR);
  return {};
}

}  // namespace pelto::api::javascript
