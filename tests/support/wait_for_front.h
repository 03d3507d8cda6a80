#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "services/platform.h"
#include "support/polling.h"

namespace pelto::testing {

// Reads until the front window is one of that process, or the time is up; the last sample read.
inline std::optional<services::FrontWindow> wait_for_front(services::FrontWindowReader& reader, pid_t pid,
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::optional<services::FrontWindow> front;
  poll_until(
      [&] {
        front = reader.front_window();
        return front && front->process_id == pid;
      },
      timeout, std::chrono::milliseconds(50));
  return front;
}

}  // namespace pelto::testing
