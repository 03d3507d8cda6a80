#pragma once

#include <cstdint>
#include <string>

#include "base/current_window.h"

namespace pelto {

// One finished stay of a monitored application in front.
struct ApplicationSession {
  std::string application_id;
  CurrentWindow current_window;        // the last sample that still showed the application
  std::int64_t session_duration = 0;       // whole seconds

  bool operator==(const ApplicationSession&) const = default;
  std::string debug_text() const;
};

}  // namespace pelto
