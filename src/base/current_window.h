#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelto {

// One sample of the front application.
struct CurrentWindow {
  std::int64_t timestamp = 0;  // Unix seconds
  std::string app_name;
  std::filesystem::path app_path;

  bool operator==(const CurrentWindow&) const = default;
  std::string debug_text() const;
};

}  // namespace pelto
