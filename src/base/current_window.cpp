#include "base/current_window.h"

#include "base/debug_text.h"

namespace pelto {

std::string CurrentWindow::debug_text() const {
  return DebugText("CurrentWindow")
      .integer("timestamp", timestamp)
      .text("app_name", app_name)
      .path("app_path", app_path.native())
      .str();
}

}  // namespace pelto
