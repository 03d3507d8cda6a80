#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "services/platform.h"

namespace pelto::services {

// One sample of the front application.
struct CurrentWindow {
  std::int64_t timestamp = 0;  // Unix seconds
  std::string app_name;
  std::filesystem::path app_path;

  bool operator==(const CurrentWindow&) const = default;
  std::string debug_text() const;
};

// Samples the front application through the platform's front-window reader.
class WindowService {
 public:
  static std::optional<CurrentWindow> get_window(FrontWindowReader& reader);
};

}  // namespace pelto::services
