#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "sync/timed_cache.h"

namespace pelto::testing {

// A steady clock that moves only when the test moves it; copies of clock() follow the same time.
class ManualClock {
 public:
  void advance(std::chrono::nanoseconds step) { *now_ += step.count(); }

  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_->load()));
  }

  sync::SteadyClock clock() const {
    return [now = now_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load())); };
  }

 private:
  // Starts far from zero so that a step back stays a valid time point.
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::hours(24 * 365)).count());
};

}  // namespace pelto::testing
