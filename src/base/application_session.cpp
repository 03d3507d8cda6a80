#include "base/application_session.h"

#include "base/debug_text.h"

namespace pelto {

std::string ApplicationSession::debug_text() const {
  return DebugText("ApplicationSession")
      .text("application_id", application_id)
      .raw("current_window", current_window.debug_text())
      .integer("session_duration", session_duration)
      .str();
}

}  // namespace pelto
