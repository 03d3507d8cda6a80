/*
 * Supplies the agent's settings source and builds the start-up client by reading the
 * configuration, building the settings, connecting and then authenticating.
 */
#include "api/javascript/context.h"

namespace pelto::context {

AgentSources AgentSources::of(Paths paths) {
  AgentSources sources{.paths = paths, .settings = {}};
  // The lambda owns its own copy of the paths, so later edits to sources.paths never reach the
  // settings.
  sources.settings = [paths = std::move(paths)] { return PeltoSettings::build(paths); };
  return sources;
}

std::optional<CorvaneClient> connect_configured_client(const AgentSources& sources) {
  auto configuration = sources.configuration().read_configuration();
  if (!configuration) return std::nullopt;
  const PeltoSettings settings = sources.settings();
  auto client = CorvaneClient::create(configuration->api_key, settings);
  if (!client) return std::nullopt;
  return client->authenticate(settings);
}

}  // namespace pelto::context
