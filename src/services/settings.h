#pragma once

#include <string>

#include "base/paths.h"

namespace pelto {

// The agent's identity towards the backend.
struct SystemId {
  std::string user_id;
  std::string user_local_id;
  std::string agent_id;
  std::string workstation_id;

  bool operator==(const SystemId&) const = default;
  std::string debug_text() const;
};

// What every component needs to talk to the backend on the agent's behalf.
struct PeltoSettings {
  SystemId system_id;
  std::string api_url;

  bool operator==(const PeltoSettings&) const = default;

  // Recomputes the identity every time; the endpoint is the one compiled in.
  static PeltoSettings build(const Paths& paths);
};

// The backend endpoint, fixed when the executable is built (CMake cache variable CORVANE_API_URL).
extern const char* const API_URL;

}  // namespace pelto
