/*
 * Polls a condition until a deadline on the steady clock, sleeping or running the caller's action
 * between checks.
 */
#include "support/polling.h"

#include <algorithm>
#include <thread>

namespace pelto::testing {

bool poll_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration timeout,
                std::chrono::steady_clock::duration interval) {
  return poll_until(condition, timeout, interval,
                    [](std::chrono::steady_clock::duration wait) { std::this_thread::sleep_for(wait); });
}

bool poll_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration timeout,
                std::chrono::steady_clock::duration interval, const BetweenChecks& between) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // The condition is checked before the deadline, so a zero timeout still checks once. With
    // timeout 50 ms and interval 20 ms, checks fall at 0, 20, 40 and 50 ms, and the last wait is
    // cut to 10.
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    between(std::min(interval, left));
  }
  return true;
}

}  // namespace pelto::testing
