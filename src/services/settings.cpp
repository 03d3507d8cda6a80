#include "services/settings.h"

#include "base/debug_text.h"
#include "services/system_service.h"

namespace pelto {

std::string SystemId::debug_text() const {
  return DebugText("SystemId")
      .text("user_id", user_id)
      .text("user_local_id", user_local_id)
      .text("agent_id", agent_id)
      .text("workstation_id", workstation_id)
      .str();
}

PeltoSettings PeltoSettings::build(const Paths& paths) {
  return PeltoSettings{services::SystemService(paths).get_system_ids(), API_URL};
}

}  // namespace pelto
