#include "services/linux/compositor_window.h"

#include <utility>

#include "services/linux/x11_front_window_reader.h"

namespace pelto::services::linux {

std::optional<FrontWindow> focused_window_front(const FocusedWindow& focused, const std::filesystem::path& proc_root) {
  if (focused.pid <= 0 || focused.width < MIN_FRONT_WINDOW_SIZE || focused.height < MIN_FRONT_WINDOW_SIZE)
    return std::nullopt;
  FrontWindow front;
  front.process_id = focused.pid;
  front.width = focused.width;
  front.height = focused.height;
  auto application = read_process_application(proc_root, focused.pid);
  front.app_name = std::move(application.name);
  front.app_path = std::move(application.path);
  return front;
}

}  // namespace pelto::services::linux
