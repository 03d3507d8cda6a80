#include "api/javascript/organization_handler.h"

namespace pelto::api::javascript {

Result<::corvane::Organization> get_organization(const context::AgentSources& sources,
                                                 context::PeltoContext& context) {
  auto held = context.client.lock();
  // One that stopped answering or whose token was refused would fail every later call too.
  if (*held && (*held)->needs_renewal()) held->reset();
  // A client made when the network was down, or with a key refused then, would fail for the life of the process.
  std::optional<context::CorvaneClient> fresh;
  if (!*held || !(*held)->jwt) {
    fresh = context::connect_configured_client(sources);
    if (fresh && fresh->jwt) *held = std::move(fresh);
  }
  const context::CorvaneClient* client = *held ? &**held : (fresh ? &*fresh : nullptr);
  if (!client) return fail(FAILED_TO_GET_CLIENT_ORGANIZATION);
  return client->get_organization();
}

}  // namespace pelto::api::javascript
