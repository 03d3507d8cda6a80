#pragma once

#include <chrono>
#include <functional>

namespace pelto::testing {

// What a poll does between two checks, for the time given: sleep, or turn a main loop.
using BetweenChecks = std::function<void(std::chrono::steady_clock::duration)>;

// Checks `condition` at once and then every `interval` until it holds; whether it did. The last wait ends
// at the deadline and the condition is checked once more there, so that what comes true just before it counts.
bool poll_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration timeout,
                std::chrono::steady_clock::duration interval);

// The same, doing `between` for the time to the next check in place of sleeping.
bool poll_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration timeout,
                std::chrono::steady_clock::duration interval, const BetweenChecks& between);

}  // namespace pelto::testing
