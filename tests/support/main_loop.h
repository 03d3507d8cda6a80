#pragma once

#include <chrono>
#include <functional>

namespace pelto::testing {

// Iterates the default main context until the condition holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Iterates the default main context for that long.
void pump_for(std::chrono::milliseconds duration);

}  // namespace pelto::testing
