#include "services/window_service.h"

#include <chrono>

#include "base/debug_text.h"

namespace pelto::services {

std::optional<CurrentWindow> WindowService::get_window(FrontWindowReader& reader) {
  auto front = reader.front_window();
  if (!front) return std::nullopt;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return CurrentWindow{std::chrono::duration_cast<std::chrono::seconds>(now).count(), std::move(front->app_name),
                       std::move(front->app_path)};
}

}  // namespace pelto::services
