#pragma once

#include <chrono>
#include <cstdint>

namespace pelto {

// Whole seconds since the Unix epoch by the system clock: the time every record carries.
inline std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace pelto
