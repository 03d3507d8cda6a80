#include "services/window_service.h"

#include <chrono>

#include "debug_text.h"

namespace pelto::services {

std::string CurrentWindow::debug_text() const {
  return DebugText("CurrentWindow")
      .integer("timestamp", timestamp)
      .text("app_name", app_name)
      .path("app_path", app_path.native())
      .str();
}

std::optional<CurrentWindow> WindowService::get_window(FrontWindowReader& reader) {
  auto front = reader.front_window();
  if (!front) return std::nullopt;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return CurrentWindow{std::chrono::duration_cast<std::chrono::seconds>(now).count(), std::move(front->app_name),
                       std::move(front->app_path)};
}

}  // namespace pelto::services
