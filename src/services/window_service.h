#pragma once

#include <optional>
#include <string>

#include "base/current_window.h"
#include "services/platform.h"

namespace pelto::services {

// Samples the front application through the platform's front-window reader.
class WindowService {
 public:
  static std::optional<CurrentWindow> get_window(FrontWindowReader& reader);
};

}  // namespace pelto::services
