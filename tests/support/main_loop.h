#pragma once

#include <chrono>
#include <functional>

namespace pelto::testing {

// Checks the condition every `interval` until it holds or the time is up, turning the default main context
// in between; whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds interval = std::chrono::milliseconds(2));

// Turns the default main context for that long: what is ready is dispatched, and when nothing is it sleeps
// a little.
void pump_for(std::chrono::milliseconds duration);

}  // namespace pelto::testing
