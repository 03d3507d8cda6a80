#pragma once

#include "api/javascript/context.h"
#include "corvane.pb.h"
#include "base/result.h"

namespace pelto::api::javascript {

inline constexpr const char* FAILED_TO_GET_CLIENT_ORGANIZATION = "Failed to get client organization";

// The organisation through the shared client, holding its lock for the whole call, which has a deadline. When
// the shared client is missing or has no token, one is first made as start-up makes it and kept when it has a
// token; a shared client that needs renewal counts as none.
[[nodiscard]] Result<::corvane::Organization> get_organization(const context::AgentSources& sources,
                                                               context::PeltoContext& context);

}  // namespace pelto::api::javascript
