#include "services/window_service.h"

#include "base/debug_text.h"
#include "base/unix_time.h"

namespace pelto::services {

std::optional<CurrentWindow> WindowService::get_window(FrontWindowReader& reader) {
  auto front = reader.front_window();
  if (!front) return std::nullopt;
  return CurrentWindow{unix_seconds_now(), std::move(front->app_name), std::move(front->app_path)};
}

}  // namespace pelto::services
